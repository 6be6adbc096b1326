"""Nodes of the object tree: the node base, the generic object kind with its
comparison and action builders, the foreign-name kind, and the usage search in
other modules."""
import collections
import copy
import enum
import types
from pathlib import Path

import pytest

from kavesto.trellic import public
from kavesto.trellic.objects import base, modules
from objects_testing import Entry, ModuleNode, Value, record, source, tree, logged  # noqa: F401


@pytest.fixture
def mod(tree):
    tree.core.module_registry = collections.defaultdict(dict)
    return tree.module("pkg.mod", symbol=source("x", "y"), x=1, y=[1, 2])


def value(mod, name, py_obj, parent=None):
    node = Value(module=mod, py_obj=py_obj, sym=name, parent=mod if parent is None else parent)
    return node


def register(tree, fullname, path, times=1):
    """A loaded module for a file: `times` module nodes registered for its path."""
    nodes = [object() for _ in range(times)]
    for i, node in enumerate(nodes):
        tree.core.module_registry[Path(path)][f"{fullname}#{i}"] = node
    return nodes


# ---------------------------------------------------------------------------
# The node base


class Colour(enum.IntEnum):
    RED = 1


class Text(str):
    pass


@pytest.mark.parametrize("val, plain", [
    (None, True), ("abc", True), (True, True), (3, True), (2.5, True),
    (str, True), (bool, True), (int, True), (float, True),
    (Colour.RED, False), (Text("a"), False), ([1], False), (b"x", False), (1j, False),
])
def test_is_primitive(val, plain):
    assert base.Object.is_primitive(val) is plain


def test_identity_texts_and_equality(mod):
    x = mod["x"]
    assert (x.name, x.sym, x.fullname, x.relative_name) == ("x", "x", "pkg.mod.x", "x")
    assert mod.relative_name == "" and mod.fullname == "pkg.mod"
    assert x.describe() == repr(x) == str(x) == "Value: pkg.mod.x"
    assert x.format_description("t") == "Value: t"
    assert x.matches(None, mod.py_obj.x) and not x.matches("x", 1.0 + 0)  # equal is not the same object
    assert x == value(mod, "x", "another live object") and x != mod["y"]
    for other in (base.Object.Add(obj=x, parent=mod), "pkg.mod.x", None, 3):
        assert x != other
    with pytest.raises(TypeError):
        {x}


def test_namespace_comes_before_the_type_name(mod):
    @record
    class Ext(Value):
        namespace = "ext"
    node = Ext(module=mod, py_obj=1, sym="LIMIT", parent=mod)
    assert node.describe() == "ext.Value: pkg.mod.LIMIT"
    assert base.Object.Delete(obj=node, parent=mod).describe() == "Delete ext.Value: pkg.mod.LIMIT"


def test_what_the_base_leaves_to_kinds(mod):
    bare = base.BaseObject.build(mod, 1)
    with pytest.raises(AttributeError):
        bare.name
    for call in (lambda: bare.fullname, lambda: bare.describe(), lambda: bare.relative_name,
                 lambda: base.BaseObject.is_candidate(sym="x", py_obj=1),
                 lambda: base.BaseObject.parent_kinds(), lambda: base.Object.is_candidate(sym="x", py_obj=1)):
        with pytest.raises(NotImplementedError):
            call()


def test_public_twin(mod):
    x = mod["x"]
    twin, again = x.to_public(), x.to_public()
    assert type(twin) is public.Object
    assert (twin.py_obj, twin.name, twin.fullname, twin.namespace) == (1, "x", "pkg.mod.x", "")
    assert type(twin.module) is public.Module and twin.module.fullname == "pkg.mod"
    assert twin.module is not again.module and twin.module == again.module
    with pytest.raises(TypeError, match="multiple values for keyword argument 'name'"):
        x.public_kwargs(public.Object, name="again")


# ---------------------------------------------------------------------------
# Generic object: comparison and action builders


class Thing:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class NoTruth:
    """An array-like value: comparing gives something with no single truth value."""

    __slots__ = ()

    def __eq__(self, other):
        return self

    def __bool__(self):
        raise ValueError("ambiguous")


@pytest.mark.parametrize("old, new, equal", [
    (Thing(a=1), Thing(a=1), True),
    (Thing(a=1), Thing(a=1, b=2), False),
    (2, 2, True),
    ("t", "t", True),
    ([1, 2], [1, 2, 3], False),
    (NoTruth(), NoTruth(), False),
])
def test_values_equal(mod, old, new, equal):
    assert value(mod, "v", old).values_equal(value(mod, "v", new)) is equal


def test_values_equal_passes_on_errors_inside_attribute_maps(mod):
    with pytest.raises(ValueError):
        value(mod, "v", Thing(a=NoTruth())).values_equal(value(mod, "v", Thing(a=NoTruth())))


def test_compare_searches_uses_only_of_a_changed_value(tree, mod, logged):
    tree.core.source_registry.users["pkg.mod.v"] = [Entry("pkg.views", "views.py")]
    view_module, = register(tree, "pkg.views", "views.py")
    old, new = value(mod, "v", Thing(a=1)), value(mod, "v", Thing(a=1))
    assert old.compare(new) == [] and not logged.records
    new.py_obj.b = 2
    update, uses = old.compare(new)
    assert type(update) is Value.Update and update.obj is old and update.new is new
    assert type(uses) is modules.UpdateModule and uses.obj is view_module
    assert [r.msg for r in logged.records] == ['Looking for use "pkg.mod.v"', "Modules with use \"['pkg.views']\""]


def test_a_kind_gets_its_own_nested_actions(mod):
    @record
    class Special(Value):
        @record
        class Update(Value.Update):
            name = "Refresh"
    old, new = Special(module=mod, py_obj=[1], sym="s", parent=mod), Special(module=mod, py_obj=[2], sym="s", parent=mod)
    update, = old.update_actions(new)
    assert type(update) is Special.Update and update.describe() == "Refresh Value: pkg.mod.s"
    assert Special.Add is base.Object.Add and issubclass(Special.Update, base.Object.Update)


@pytest.mark.parametrize("name, exports, star_updates", [
    ("__all__", None, True),
    ("__all__", ["x"], True),
    ("new", ["x"], False),
    ("new", None, True),
    ("_private", None, True),
])
def test_add_actions_and_exports(tree, mod, name, exports, star_updates):
    if exports is not None:
        mod.py_obj.__all__ = exports
    tree.core.source_registry.star["pkg.mod"] = [Entry("pkg.star", "star.py")]
    starring, = register(tree, "pkg.star", "star.py")
    node = value(mod, name, 5)
    add, *rest = node.add_actions(parent=mod)
    assert type(add) is Value.Add and add.obj is node and add.parent is mod
    assert [a.obj for a in rest] == ([starring] if star_updates else [])


def test_delete_actions_order(tree, mod):
    tree.core.source_registry.users["pkg.mod.x"] = [Entry("pkg.user", "user.py")]
    tree.core.source_registry.star["pkg.mod"] = [Entry("pkg.star", "star.py")]
    user, = register(tree, "pkg.user", "user.py")
    starring, = register(tree, "pkg.star", "star.py")
    delete, use, star = mod["x"].delete_actions()
    assert type(delete) is Value.Delete and delete.parent is mod and delete.obj is mod["x"]
    assert (use.obj, star.obj) == (user, starring)
    orphan = Value(module=mod, py_obj=1, sym="o", parent=None)
    with pytest.raises(AssertionError):
        orphan.delete_actions()


def test_fullname_forms(mod):
    assert Value(module=mod, py_obj=1, sym="o", parent=None).fullname == "o"
    assert value(mod, 3, 1).fullname == "pkg.mod.3"
    anonymous = ModuleNode(module=None, py_obj=mod.py_obj, sym="", parent=None, source_symbol=source())
    assert value(mod, "n", 1, parent=anonymous).fullname == "n"


class Widget:
    pass


def test_relink(tree):
    running_widget = type("Widget", (), {})
    mod = tree.module("app", Widget=running_widget, int=int)
    instance = Widget()
    node = value(mod, "w", instance)
    node.relink(mod)
    assert type(instance) is running_widget  # made an instance of the running class
    stranger = value(mod, "s", Thing())
    stranger.relink(mod)
    assert type(stranger.py_obj) is Thing
    number = value(mod, "n", 5)
    number.relink(mod)  # the interpreter refuses the class change; nothing happens
    assert number.py_obj == 5


def test_serialised_state_leaves_the_live_object_out(mod):
    x = mod["x"]
    state = x.__getstate__()
    assert state["py_obj"] is None and state["sym"] is None and state["name"] == "x"
    assert {"mod", "par", "_abc_cache", "_abc_negative_cache", "_abc_negative_cache_version",
            "_abc_registry"} <= set(state)
    copied = copy.copy(x)
    assert copied.py_obj is None and copied.parent is mod and copied.fullname == "pkg.mod.x"


# ---------------------------------------------------------------------------
# Foreign names


@pytest.mark.parametrize("sym, container, candidate", [
    ("x", None, False),
    (3, "module", False),
    ("missing", "module", True),
    ("own", "module", False),
    ("taken", "module", True),
    ("odd", "module", True),
])
def test_foreign_test(tree, sym, container, candidate):
    mod = tree.module("app", build=False, symbol=source("own", "taken", "odd", foreign=["taken"], unknown=["odd"]))
    assert base.Foreigner.is_candidate(sym=sym, py_obj=1, container=mod if container else None) is candidate


def test_foreigner_outweighs_other_kinds_and_compares_by_fields(tree):
    imported = [1]
    mod = tree.module("app", symbol=source("own"), own=1, path=imported)
    assert type(mod["path"]) is base.Foreigner and type(mod["own"]) is Value
    assert mod["path"].describe() == "Foreigner: app.path"
    twin = base.Foreigner(module=mod, py_obj=imported, sym="path", parent=mod)
    assert twin == mod["path"] and base.Foreigner(module=mod, py_obj=[2], sym="path", parent=mod) != twin
    assert type(mod["path"].to_public()) is public.Foreigner
    assert base.Foreigner.parent_kinds() == [ModuleNode] and base.Foreigner.weight() == 10000


# ---------------------------------------------------------------------------
# Usage search


def test_qualified_names(tree):
    mod = tree.module("pkg.mod", symbol=source("C", "f"), C=type("C", (), {"m": lambda self: 1}), f=len)
    assert mod["f"].qualified_name() == "pkg.mod.f"
    assert mod["C"]["m"].qualified_name() == "pkg.mod.C.m"
    assert mod.qualified_name() == "pkg.mod."


def test_no_module_uses_a_name(mod, logged):
    assert mod["x"].find_uses() == []
    assert [r.msg for r in logged.records] == ['Looking for use "pkg.mod.x"', "No modules with use"]


def test_modules_that_use_a_name(tree, mod, logged):
    own = tree.core.source_registry
    mod.source_symbol.path = Path("app.py")
    own.users["pkg.mod.x"] = [Entry("app.views", "views.py"), Entry("pkg.mod", "app.py"),
                              Entry("app.tasks", "tasks.py")]
    views, = register(tree, "app.views", "views.py")
    tasks = register(tree, "app.tasks", "tasks.py", times=2)  # one file loaded as two modules
    found = mod["x"].find_uses()
    assert [a.obj for a in found] == [views, *tasks]
    assert logged.records[-1].msg == "Modules with use \"['app.views', 'app.tasks']\""


def test_star_importers(tree, mod, logged):
    assert mod["x"].user_module_actions() == [] and not logged.records
    tree.core.source_registry.star["pkg.mod"] = [Entry("a", "a.py"), Entry("b", "b.py")]
    a, = register(tree, "a", "a.py")
    b, = register(tree, "b", "b.py")
    assert {id(u.obj) for u in mod["x"].user_module_actions()} == {id(a), id(b)}


def test_value_tests_between_versions(mod):
    old, new = value(mod, "l", [1, 2]), value(mod, "l", [1, 2])
    assert old.is_same_as(new) is True and old.differs_from(new) is False
    assert value(mod, "n", NoTruth()).is_same_as(value(mod, "n", 1)).__class__ is NoTruth


def test_usage_search_and_foreign_names_from_parsed_files(tree, tmp_path, monkeypatch):
    from kavesto.trellic.source import source_model as sm
    monkeypatch.chdir(tmp_path)
    tree.core.root = tmp_path
    tree.core.module_registry = collections.defaultdict(dict)
    registry = tree.core.source_registry = sm.SourceRegistry(tree.core)
    files = {"pkg/__init__.py": "", "pkg/mod.py": "def f():\n    pass\n",
             "pkg/views.py": "from pkg.mod import f\n\ndef g():\n    return f()\n",
             "pkg/star.py": "from pkg.mod import *\n", "pkg/other.py": "import pkg.mod\n"}
    nodes = {}
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
        name = rel[:-3].replace("/", ".").replace(".__init__", "")
        parsed = registry.add_module(path=path, fullname=name)
        parsed.parse_source()
        registry.register(parsed.key)
        parsed.build_children()
        live = types.ModuleType(name)
        live.__dict__.clear()
        nodes[name] = ModuleNode(module=None, py_obj=live, sym=name, parent=None, source_symbol=parsed.key,
                                 path=path, source_registry=registry)
        tree.core.module_registry[path][name] = nodes[name]
    f = nodes["pkg.mod"].py_obj.f = lambda: None
    views = nodes["pkg.views"]
    views.py_obj.__dict__.update(f=f, g=lambda: f())
    views.build_children()
    assert type(views["f"]) is base.Foreigner and type(views["g"]) is Value
    mod = nodes["pkg.mod"]
    mod.build_children()
    assert [a.obj for a in mod["f"].find_uses()] == [views, nodes["pkg.star"]]
    assert [a.obj for a in mod["f"].user_module_actions()] == [nodes["pkg.star"]]


def test_a_tree_built_before_the_source_model_is_loaded():
    """In a process that has not loaded the source model yet, no member is one of
    its records: the member filters and the names take the stand-in symbols
    (the lookup of the record's binding failed every filter before)."""
    import subprocess
    import sys
    test = Path(__file__)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
         f"{test}::test_qualified_names", f"{test}::test_no_module_uses_a_name"],
        cwd=test.parent.parent, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
