"""The value kinds of module members (references, variables, mocked functions,
`__all__`, imports, dictionaries and their items, lists, tuples, heavy
objects): which kind a member gets, what a new version yields, and the actions
on the running module (execute, then revert back to exactly what was there)."""
import collections
import json
import pickle
import shutil
import sys
import types
from pathlib import Path

import pytest

from kavesto.trellic import public
from kavesto.trellic.objects import base, module_members as mm
from members_testing import LiveModule, described, execute, kinds, live, revert  # noqa: F401
from objects_testing import record

VALUES = '''
import os
import json as fmt
import helper
o = os
FIRST = helper.X
from helper import X

class Point:
    def __init__(self, x):
        self.x = x

class Int(int):
    pass

A = [1]
B = A
N = 1
M = N
S = "s"
S2 = S
I = Int(3)
J = I

def f():
    return "f"

def g():
    return "g"

FG = [f, g]
D = {"k": [5]}
INNER = D["k"]
T = (1, 2)
__all__ = ["f"]
__version__ = "1"
'''


def test_kind_of_each_value(live):
    live.load("X = [0]\n", name="helper")
    node = live.load(VALUES)
    assert kinds(node) == {
        "os": "Import", "fmt": "Import", "helper": "Import", "o": "Import", "FIRST": "List", "X": "Reference",
        "Point": "Class", "Int": "Class", "A": "List", "B": "Reference", "N": "Variable", "M": "Variable",
        "S": "Variable", "S2": "Variable", "I": "Variable", "J": "Reference", "f": "Function", "g": "Function",
        "FG": "List", "D": "Dictionary", "INNER": "List", "T": "Tuple", "__all__": "All",
    }
    assert node["B"].target is node["A"] and node["J"].target is node["I"] and node["X"].target is node["FIRST"]
    assert [(c.name, type(c).__name__, c.target) for c in node["FG"].children.values()] == [
        ("0", "Reference", node["f"]), ("1", "Reference", node["g"])]
    assert kinds(node["D"]) == {"k": "List"} and kinds(node["T"]) == {"0": "Variable", "1": "Variable"}


@pytest.mark.parametrize("kind, sym, value, expected", [
    (mm.Variable, "x", object(), True), (mm.Variable, "__x", 1, True), (mm.Variable, "x__", 1, True),
    (mm.Variable, "__x__", 1, False), (mm.Variable, "__", 1, False), (mm.Variable, "___", 1, False),
    (mm.Variable, 3, 1, True),
    (mm.MockedFunction, "other", test_kind_of_each_value, True),
    (mm.MockedFunction, "test_kind_of_each_value", test_kind_of_each_value, False),
    (mm.MockedFunction, "f", lambda: 0, True), (mm.MockedFunction, "f", len, False),
    (mm.MockedFunction, "__x__", test_kind_of_each_value, True),
    (mm.All, "__all__", None, True), (mm.All, "all", ["a"], False),
    (mm.Import, "x", json, True), (mm.Import, "x", types.ModuleType("m"), True), (mm.Import, "json", "json", False),
    (mm.Dictionary, "x", collections.OrderedDict(), True), (mm.Dictionary, "x", [], False),
    (mm.List, "x", type("L", (list,), {})(), True), (mm.List, "x", (), False),
    (mm.Tuple, "x", collections.namedtuple("P", "a")(1), True), (mm.Tuple, "x", [], False),
    (mm.DictionaryItem, "__k__", 1, False), (mm.DictionaryItem, ("a", 1), 1, True),
    (mm.Reference, "x", [1], False),  # no container to search
])
def test_candidate_tests(kind, sym, value, expected):
    assert kind.is_candidate(sym=sym, py_obj=value) is expected


def test_references_skip_primitives_and_earlier_siblings_contents(live):
    node = live.load("class Text(str):\n    pass\n\nP = 2.5\nQ = P\nE = None\nF = E\nU = Text('u')\nV = U\n")
    assert kinds(node) == {"Text": "Class", "P": "Variable", "Q": "Variable", "E": "Variable", "F": "Variable",
                           "U": "Variable", "V": "Reference"}
    for value in (None, "s", True, 1, 1.0, str, bool, int, float):
        assert not mm.Reference.is_candidate(sym="v", py_obj=value, container=node)
    assert mm.Reference.is_candidate(sym="v", py_obj=node.py_obj.U, container=node)
    assert mm.Reference.is_candidate(sym="v", py_obj=node.py_obj, container=node)  # the container itself
    with pytest.raises(AssertionError):
        mm.Reference(module=node, py_obj=object(), sym="v", parent=node)
    with pytest.raises(AssertionError):
        mm.Reference(module=node, py_obj=node.py_obj.U, sym="v", parent=None)


def test_reference_targets_are_the_first_holders_in_a_large_module(live):
    # Many names hold the same objects: each alias names the first node holding its
    # object, in its own container or the ones around it, whatever its position.
    lines = [f"V{i} = [{i}]" for i in range(300)]
    lines += [f"A{i} = V{i % 7}" for i in range(300)]
    lines += ["class K:", "    x = V3", "    y = A5", "    own = [0]", "    again = own",
              "D = {'a': V6, 'b': K.own}"]
    node = live.load("\n".join(lines) + "\n")
    for i in range(300):
        alias = node[f"A{i}"]
        assert type(alias).__name__ == "Reference" and alias.target is node[f"V{i % 7}"]
    klass = node["K"]
    assert klass.children["x"].target is node["V3"] and klass.children["y"].target is node["V5"]
    assert klass.children["again"].target is klass.children["own"]
    assert node["D"].children["a"].target is node["V6"]
    assert type(node["D"].children["b"]).__name__ == "List"  # held only inside a sibling: not an alias


def test_a_list_holding_itself_through_another_list(live):
    text = "OUTER = [[1]]\nOUTER[0].append(OUTER)\n"
    node = live.load(text)
    app = node.py_obj
    inner = node["OUTER"].children["0"]
    assert type(inner.children["1"]).__name__ == "Reference" and inner.children["1"].target is node["OUTER"]
    done = execute(live.reload(node, text.replace("[[1]]", "[[2]]")))
    assert app.OUTER[0][0] == 2
    revert(done)
    assert app.OUTER[0][0] == 1 and app.OUTER[0][1] is app.OUTER


def test_key_text():
    cases = [("debug", '"debug"'), ("a.b", '"a_b"'), (1, "1"), (1.5, "1_5"), ((1, "x"), '(1, "x")'),
             ("it's", '"it"s"'), (None, "None")]
    assert [mm.DictionaryItem.key_text(key) for key, _ in cases] == [text for _, text in cases]


def test_dictionary_children_and_names(live):
    text = '''
    D = {"debug": 1, "a.b": 2, "a_b": 3, 1: [4], "x": {"y": 5}, "__k__": 6, "__f__": len, "fn": lambda: 0}
    D["self"] = D
    '''
    node = live.load(text)
    d = node["D"]
    assert kinds(d) == {'"debug"': "DictionaryItem", '"a_b"': "DictionaryItem", 1: "List", '"x"': "Dictionary",
                        '"fn"': "DictionaryItem"}
    assert d['"a_b"'].sym == "a_b"  # of two keys with one text the later is tracked
    assert d['"x"']['"y"'].fullname == 'app.D."x"."y"' and d[1].fullname == "app.D.1"
    assert d['"debug"'].qualified_name() == d.qualified_name() == "app.D"
    assert d['"x"']['"y"'].qualified_name() == 'app.D."x"'
    twin = d['"debug"'].to_public()
    assert type(twin) is public.Variable and twin.name == '"debug"'
    assert type(d.to_public()) is public.Dictionary and not hasattr(d, "source_symbol")


PROGRAM = '''
import json as fmt

class Point:
    def __init__(self, x):
        self.x = x

def f():
    return "f"

def h():
    return "h"

N = 1
S = "same"
D = {"a": 1, "b": 2, "x": {"y": 1}, "__n__": 1, "fn": lambda: 1}
ITEMS = [1, 2]
EMPTY = []
PTS = [Point(1)]
FS = [f]
PAIR = (1, 2)
FPAIR = (f, 1)
__all__ = ["f"]
'''


def snapshot(module):
    """What the running module holds, by identity, with the contents of its containers."""
    def contents(value, depth=0):
        if depth > 3:
            return id(value)
        if isinstance(value, dict):
            return id(value), {k: contents(v, depth + 1) for k, v in value.items()}
        if isinstance(value, (list, tuple)):
            return id(value), [contents(v, depth + 1) for v in value]
        return id(value)
    return {name: contents(value) for name, value in vars(module).items() if not name.startswith("__")
            or name == "__all__"}


@pytest.mark.parametrize("old, new, member, actions, check", [
    ("N = 1", "N = 2", "N", ["Update Variable: app.N"], lambda app, kept: app.N == 2),
    ('"a": 1', '"a": 5', "D", ['Update DictionaryItem: app.D."a"'],
     lambda app, kept: app.D is kept["D"] and app.D["a"] == 5),
    ('"b": 2,', '"b": 2, "c": 3,', "D", ['Add DictionaryItem: app.D."c"'], lambda app, kept: app.D["c"] == 3),
    ('"b": 2, ', "", "D", ['Delete DictionaryItem: app.D."b"'], lambda app, kept: "b" not in app.D),
    ('{"y": 1}', '{"y": 2}', "D", ['Update DictionaryItem: app.D."x"."y"'],
     lambda app, kept: app.D["x"] is kept["Dx"] and app.D["x"]["y"] == 2),
    ('"__n__": 1', '"__n__": 2', "D", [], lambda app, kept: app.D["__n__"] == 1),     # not tracked
    ("lambda: 1", "lambda: 2", "D", [], lambda app, kept: app.D["fn"]() == 1),         # compared by attributes
    ("[1, 2]", "[1, 2, 3]", "ITEMS", ["Update List: app.ITEMS"],
     lambda app, kept: app.ITEMS is kept["ITEMS"] and app.ITEMS == [1, 2, 3]),
    ("EMPTY = []", 'EMPTY = ["a"]', "EMPTY", ["Update List: app.EMPTY"], lambda app, kept: app.EMPTY == ["a"]),
    ("Point(1)]", "Point(2)]", "PTS", ["Update List: app.PTS"],
     lambda app, kept: app.PTS[0].x == 2 and type(app.PTS[0]) is kept["Point"]),
    ("FS = [f]", "FS = [f, h]", "FS", ["Update List: app.FS"],
     lambda app, kept: app.FS == [kept["f"], app.h] and app.FS[0] is app.f),
    ("(1, 2)", "(1, 3)", "PAIR", ["DeepUpdate Tuple: app.PAIR"],
     lambda app, kept: app.PAIR == (1, 3) and kept["holder"]["pair"] is app.PAIR),
    ("(f, 1)", "(f, 2)", "FPAIR", ["DeepUpdate Tuple: app.FPAIR"],
     lambda app, kept: app.FPAIR == (app.f, 2) and app.FPAIR[0] is kept["f"]),
    ("import json as fmt", "import pickle as fmt", "fmt", ["Update Import: app.fmt"],
     lambda app, kept: app.fmt is pickle),
    ("import json as fmt", "import json as fmt\nimport os", "os", ["Add Import: app.os"],
     lambda app, kept: app.os is sys.modules["os"]),
    ("import json as fmt", "# no import", "fmt", [], lambda app, kept: app.fmt is json),   # nothing removed
    ('["f"]', '["f", "h"]', "__all__", ["Update All: app.__all__"], lambda app, kept: app.__all__ == ["f", "h"]),
    ('["f"]', '("f",)', "__all__", ["Update All: app.__all__"], lambda app, kept: app.__all__ == ("f",)),
    # A name saved with another kind of value is rebound to it.
    ('D = {"a"', 'D = 5\nZ = {"a"', "D", ["Update Dictionary: app.D"], lambda app, kept: app.D == 5),
    ("[1, 2]", "(1, 2)", "ITEMS", ["Update List: app.ITEMS"], lambda app, kept: app.ITEMS == (1, 2)),
    ("PAIR = (1, 2)", "PAIR = None", "PAIR", ["Update Tuple: app.PAIR"], lambda app, kept: app.PAIR is None),
    ("import json as fmt", "fmt = 'json'", "fmt", ["Update Import: app.fmt"], lambda app, kept: app.fmt == "json"),
])
def test_execute_and_revert(live, old, new, member, actions, check):
    node = live.load(PROGRAM)
    app = node.py_obj
    # The holder also keeps a list: the collector stops tracking a dict that holds
    # only atomic values and tuples of them, and a referrer it does not track
    # cannot be found (so it would be missed at random, after a collection).
    kept = {"D": app.D, "Dx": app.D["x"], "ITEMS": app.ITEMS, "Point": app.Point, "f": app.f,
            "holder": {"pair": app.PAIR, "tracked": []}}
    before = snapshot(app)
    # Only the edited member's actions run: a class is a plain value here, and
    # lists of instances or functions never equal their new version.
    found = [a for a in live.reload(node, PROGRAM.replace(old, new, 1))
             if (a.obj.fullname + ".").startswith("app." + member + ".")]
    assert described(found) == actions
    done = execute(found)
    assert check(app, kept)
    revert(done)
    assert snapshot(app) == before and kept["holder"]["pair"] is app.PAIR


def test_unchanged_values_give_nothing(live):
    node = live.load(PROGRAM)
    quiet = {a.obj.name for a in live.reload(node, PROGRAM)}
    # A class, and lists holding a class's instances or functions, are values
    # whose new version never equals the running one.
    assert quiet <= {"Point", "PTS", "FS", "FPAIR"}


def test_aliases_take_the_running_objects(live):
    text = "def f():\n    return 1\n\ndef h():\n    return 'h'\n"
    node = live.load(text)
    app = node.py_obj
    f, h = app.f, app.h
    # An alias added while its target changes: the alias gets the running
    # function, and the running function still gets the new code.
    actions = live.reload(node, text.replace("return 1", "return 2") + "\ng = f\n")
    assert described(actions) == ["Add Reference: app.g", "Update Function: app.f"]
    done = execute(actions)
    assert app.g is f and app.f is f and f() == 2
    revert(done)
    assert not hasattr(app, "g") and f() == 1
    node = live.load(text + "\ng = f\n")
    app = node.py_obj
    assert live.reload(node, text + "\ng = f\n") == []
    done = execute(live.reload(node, text + "\ng = h\n"))
    assert app.g is app.h and app.h is not None
    revert(done)
    assert app.g is app.f


BOX = "class Box:\n    def __init__(self, v):\n        self.v = v\n    def __str__(self):\n        return str(self.v)\n\n"


@pytest.mark.parametrize("old, new, actions", [
    ("A = [1]\nB = A\n", "A = [2]\nB = A\n", ["Update List: app.A"]),           # changed in place
    ("A = {1: 1}\nB = A\n", "A = {1: 2}\nB = A\n", ["Update DictionaryItem: app.A.1"]),
    (BOX + "A = Box(1)\nB = A\n", BOX + "A = Box(2)\nB = A\n",
     ["Update Variable: app.A", "Update Reference: app.B"]),                      # rebound: both names
])
def test_an_alias_stays_an_alias(live, old, new, actions):
    node = live.load(old)
    app = node.py_obj
    found = [a for a in live.reload(node, new) if a.obj.name != "Box"]
    assert described(found) == actions
    done = execute(found)
    assert app.B is app.A and str(app.A) in ("[2]", "{1: 2}", "2")
    revert(done)
    assert app.B is app.A and str(app.A) in ("[1]", "{1: 1}", "1")


def test_an_alias_of_a_function_with_new_decorators(live):
    text = "def deco(fn):\n    def wrapper():\n        return fn() + 1\n    return wrapper\n\ndef f():\n    return 1\n"
    node = live.load(text)
    app = node.py_obj
    actions = live.reload(node, text.replace("\ndef f", "@deco\ndef f") + "\ng = f\n")
    assert described(actions) == ["Add Reference: app.g", "DeepUpdate Function: app.f"]
    done = execute(actions)
    assert app.f() == 2 and app.g is app.f
    revert(done)
    assert app.f() == 1 and not hasattr(app, "g")


ALIASES = Path(__file__).parent / "fixtures" / "aliases"


def start_aliases(project, rebinding, full_reload=False):
    for name in ("m.py", "other.py", "app.py"):
        shutil.copy(ALIASES / name, project.root / name)
    child = project.start("run", "app.py", rebinding, env=project.env(full_reload=full_reload))
    child.expect("^started$")
    return child


@pytest.mark.parametrize("rebinding, full_reload, before", [
    ("assigned", False, "1 class1 1 class1 top top"),   # a name the file binds to another object
    ("assigned", True, "1 class1 1 class1 top top"),
    ("defined", False, "1 class1 top top 1 class1"),    # the name of another definition
    ("none", False, "1 class1 top top top top"),
])
def test_definitions_the_program_also_holds_under_earlier_names(project, rebinding, full_reload, before):
    # The earlier name is built first and becomes the object's node; the
    # definition's own name is then an alias, and a changed text must still
    # reach the running function and class.
    child = start_aliases(project, rebinding, full_reload)
    child.expect(f"^values {before} True other$")
    mark = len(child.lines)
    (project.root / "m.py").write_text((ALIASES / "m_v2.py").read_text())
    after = before.replace("1", "2")
    found = child.expect(f"^values {after} True other$|internal error|not reloadable|Traceback")
    assert found.group(0).startswith("values"), child.output
    # The reload prints its actions after it applied them: the program may show its new values first.
    child.expect(r"Update Function: m\.version", start=mark)
    child.expect(r"Update Method: m\.Version\.tag", start=mark)


def test_a_definition_whose_name_holds_another_modules_function(project):
    # The other module's function is not patched with this module's text; the
    # save is refused, naming the definition, and the program keeps running.
    child = start_aliases(project, "elsewhere")
    child.expect("^values other class1 top top top top True other$")
    (project.root / "m.py").write_text((ALIASES / "m_v2.py").read_text())
    child.expect("could not apply this change: the change of m.version in m.py has nothing")
    child.expect("^values other class1 top top top top True other$")


def test_updates_and_deletes_search_for_users(live):
    node = live.load("D = {'a': 1}\nL = [1]\n")
    other = live.load("from app import D, L\n", name="other")
    live.core.module_registry[other.path]["other"] = other
    # An item's search is its dictionary's; module updates have the lower
    # priority, so they come last.
    assert described(live.reload(node, "D = {'a': 2}\nL = [2]\n")) == [
        'Update DictionaryItem: app.D."a"', "Update List: app.L", "Update Module: other", "Update Module: other"]
    assert described(live.reload(node, "D = {}\nL = [1]\n")) == [
        'Delete DictionaryItem: app.D."a"', "Update Module: other"]


def test_all_updates_the_star_importers(live, monkeypatch):
    node = live.load("__all__ = ['a']\na = 1\n")
    other = live.load("from app import *\n", name="other")
    live.core.module_registry[other.path]["other"] = other
    # (b is listed in the new version's __all__: its addition updates them too)
    assert described(live.reload(node, "__all__ = ['a', 'b']\na = 1\nb = 2\n")) == [
        "Add Variable: app.b", "Update All: app.__all__", "Update Module: other", "Update Module: other"]


def test_added_import_binds_the_module_of_its_own_name(live, monkeypatch):
    package = types.ModuleType("pkg")
    package.json = types.ModuleType("pkg.json")
    monkeypatch.setitem(sys.modules, "pkg", package)
    monkeypatch.setitem(sys.modules, "pkg.json", package.json)
    node = live.load("x = 1\n")
    app = node.py_obj
    (add,) = live.reload(node, "x = 1\nfrom pkg import json\n")
    done = execute([add])
    assert app.json is package.json
    revert(done)
    assert not hasattr(app, "json")


def test_a_mocked_function_keeps_its_running_function(live):
    text = "def make():\n    def helper():\n        return 1\n    return helper\n\nmade = make()\n"
    node = live.load(text)
    assert kinds(node)["made"] == "MockedFunction"
    assert [a.obj.name for a in live.reload(node, text.replace("return 1", "return 2"))] == ["make"]


def test_heavy_kinds_outweigh_values(live):
    class Frame:
        def __init__(self, rows):
            self.rows = rows

        def equals(self, other):
            return self.rows == other.rows

    @record
    class Table(mm.HeavyObject):
        TYPE_NAME = "Table"

        @classmethod
        def is_candidate(cls, sym, py_obj, container=None):
            return isinstance(py_obj, Frame)

        def values_equal(self, other):
            return self.py_obj.equals(other.py_obj)

    live.core.plugin_manager.kinds.append(Table)
    live.core.kind_registry.refresh_kinds()
    module = types.ModuleType("data")
    module.T = Frame([1])
    node = LiveModule(module=None, py_obj=module, sym="data", parent=None,
                      source_symbol=live.key("data", "T = 1\n"), path=live.path("data"),
                      source_registry=live.core.source_registry)
    node.build_children()
    assert type(node["T"]) is Table and Table.weight() == 100
    assert type(node["T"].to_public()) is public.Object
    module.T = Frame([1])
    again = LiveModule(module=None, py_obj=module, sym="data", parent=None, source_symbol=node.source_symbol,
                       path=node.path, source_registry=live.core.source_registry)
    again.build_children()
    assert node.compare(again) == []


def test_registry_order_and_places(live):
    registry = live.core.kind_registry
    names = [k.__name__ for k in registry.kinds_by_container[LiveModule]]
    assert names == ["Foreigner", "Reference", "Function", "CachedFunction", "Lambda", "Dictionary", "Variable",
                     "All", "Import", "List", "Tuple", "DecoratedFunction", "MockedFunction",
                     "DecoratedFunctionObject", "Class", "DataClass", "Enum"]
    assert [k.__name__ for k in registry.kinds_by_container[mm.Dictionary]] == [
        "Reference", "Dictionary", "DictionaryItem", "Variable", "List", "Tuple", "MockedFunction"]
    assert [k.__name__ for k in registry.kinds_by_container[mm.List]] == [
        "Reference", "Dictionary", "Variable", "List", "Tuple", "MockedFunction"]
    assert mm.Variable.parent_kinds()[:4] == [LiveModule, mm.List, mm.Tuple, mm.Dictionary]
    for abstract in (mm.HeavyObject, mm.Iterable):
        assert abstract not in registry.kinds
    assert (mm.Iterable.weight(), mm.List.weight(), mm.Tuple.TYPE_NAME, mm.HeavyObject.TYPE_NAME) == (
        50, 50, "Tuple", "Object")
    assert issubclass(public.List, public.Iterable) and issubclass(public.Tuple, public.Iterable)
    assert mm.List.Update.__bases__ == (mm.Iterable.Update,) and mm.Tuple.DeepUpdate.__bases__ == (
        base.Object.DeepUpdate,)


KEPT = '''
DEBUG = False
hits = 0
A = 3
B = A * 2
_table = None
total = 0
for i in range(3):
    total += i
if DEBUG:
    LEVEL = "debug"
else:
    LEVEL = "info"

def fill():
    global _table
    _table = [1, 2]

class Reg:
    items = {}
    count = 0
    twice = A * 2
'''


@pytest.mark.parametrize("old, new, actions", [
    # Run-time changes survive a save that leaves their statements alone, even a
    # value that changed kind (a placeholder filled on first use).
    ("    twice = A * 2\n", "    twice = A * 2\n\ndef helper():\n    pass\n", ["Add Function: app.helper"]),
    # A changed value, and what its statements read of it, in the module and in a class.
    ("A = 3", "A = 4", ["Update Variable: app.A", "Update Variable: app.B", "Update Variable: app.Reg.twice"]),
    # A block's header counts for the statements inside it.
    ("DEBUG = False", "DEBUG = True", ["Update Variable: app.DEBUG", "Update Variable: app.LEVEL"]),
    ("range(3)", "range(4)", ["Update Variable: app.total", "Update Foreigner: app.i"]),
])
def test_values_keep_their_running_object_while_their_statements_are_unchanged(live, old, new, actions):
    node = live.load(KEPT)
    app = node.py_obj
    app.hits, app.Reg.count = 5, 7
    app.fill()
    app.Reg.items["k"] = 1
    node = live.node(app, node.source_symbol)  # the tree of the program as it runs now
    found = live.reload(node, KEPT.replace(old, new, 1))
    assert sorted(described([a for a in found if "Module" not in type(a).__name__])) == sorted(actions)
    execute(found)
    assert (app.hits, app.Reg.count, app._table, app.Reg.items) == (5, 7, [1, 2], {"k": 1})


NESTED_STATE = '''
class Outer:
    class Inner:
        seen = []

class Inner:
    seen = []

TOTAL = [0]
'''


def test_run_time_state_of_same_named_classes_across_saves(live):
    # Each class body is told apart by its qualified name (the top-level Inner
    # is not Outer.Inner), and each save compares with the text before it.
    node = live.load(NESTED_STATE)
    app = node.py_obj
    app.Outer.Inner.seen.append("outer")
    app.Inner.seen.append("top")
    app.TOTAL[0] = 5
    v2 = NESTED_STATE.replace("class Inner:\n    seen = []", "class Inner:\n    seen = [2]")
    execute(live.reload(node, v2))
    assert app.Inner.seen == [2] and app.Outer.Inner.seen == ["outer"] and app.TOTAL == [5]
    node = live.load(v2)
    app = node.py_obj
    app.Inner.seen.append("top")
    v3 = v2.replace("    class Inner:\n        seen = []", "    class Inner:\n        seen = [3]")
    execute(live.reload(node, v3))
    assert app.Outer.Inner.seen == [3] and app.Inner.seen == [2, "top"]
