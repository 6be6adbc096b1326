"""The running tree between a module's updates: an update takes over the nodes
of the top-level classes that neither the save nor the program changed since
the last update built them, and builds the rest. Every child of the tests
checks each update's tree against a full build and fails the reload on any
difference (tests/support/checked/), so each case here is a differential test:
it only has to make the reuse possible where it could go wrong, then see the
reload go through and the program end with what the file says."""
import shutil
from pathlib import Path

import pytest

from kavesto_testing import Project

FIXTURES = Path(__file__).parent / "fixtures" / "running_tree"


def start(tmp_path):
    project = Project(root=tmp_path / "project", home=tmp_path / "home")
    project.root.mkdir()
    project.home.mkdir()
    for path in FIXTURES.glob("*.py"):
        if "_" not in path.stem:
            shutil.copyfile(path, project.root / path.name)
    child = project.start("run", "app.py")
    child.expect("^started$")
    return project, child


def save(project, child, module, version, shown):
    (project.root / f"{module}.py").write_bytes((FIXTURES / f"{module}_{version}.py").read_bytes())
    child.expect(shown)


def run(project, line):
    with open(project.root / "steps.txt", "a", encoding="utf-8") as steps:
        steps.write(line + "\n")


def probe(project, child, expression, expected):
    run(project, f"print('probe', {expression}, flush=True)")
    child.expect(f"^probe {expected}$")


# Each step: ("save", module, version, a line the save shows), ("run", a line
# the program runs), ("probe", expression, what it prints).
CASES = {
    # An unchanged class or function keeps its node; a class attribute or a
    # module value the program rebinds makes its node built again, and it keeps
    # the program's value.
    "program_rebinds": [
        ("save", "m", "v2", "Update Function: m.version"),
        ("run", "kept = [node_of(name) for name in ('Shape', 'Square', 'scale', 'LIMIT')]"),
        ("run", "m.LIMIT = 99; m.Square.sides = 5"),
        ("save", "m", "v3", "Update Function: m.version"),
        ("probe", "[node_of(name) is node for name, node in zip(('Shape', 'Square', 'scale', 'LIMIT'), kept)]",
         r"\[True, False, True, False\]"),
        ("probe", "m.version(), m.LIMIT, m.Square.sides, m.Shape.make().label", "three 99 5 Shape-2"),
    ],
    # Statements added above unchanged classes: their nodes take the new text's
    # symbols, and a later change of one of them lands where it is now.
    "positions_move": [
        ("save", "m", "v2", "Update Function: m.version"),
        ("save", "m", "v3", "Update Function: m.version"),
        ("save", "m", "v4", "Update Method: m.Square.area"),
        ("probe", "m.version(), m.Square(3).area(), m.shifted(1), m.Shape.unit()", "four 10 4 cm"),
    ],
    # Code and defaults the program put into the running functions.
    "program_replaces_code": [
        ("save", "m", "v2", "Update Function: m.version"),
        ("run", "m.Shape.area.__code__ = (lambda self: -1).__code__"),
        ("run", "m.Shape.__init__.__defaults__ = (7,); m.scale.__defaults__ = (5,)"),
        ("save", "m", "v3", "Update Function: m.version"),
        ("probe", "m.version(), m.Shape().size, m.scale(1)", r"three \d+ \d+"),
    ],
    # A reload rolled back after the running tree was built, then a good one.
    "rolled_back": [
        ("save", "m", "v2", "Update Function: m.version"),
        ("save", "m", "bad", "RuntimeError: half-way"),
        ("probe", "m.version(), m.Square(3).area()", "two 9"),
        ("save", "m", "v4", "Update Method: m.Square.area"),
        ("probe", "m.version(), m.Square(3).area()", "four 10"),
    ],
    # A framework's model (a class of its own metaclass) beside a plain class.
    "framework_model": [
        ("run", "import models; print('imported', flush=True)"),
        ("probe", "models.User.__tablename__", "users"),
        ("save", "models", "v2", "Update Method: models.Plain.greeting"),
        ("save", "models", "v3", "Update Method: models.User.greeting"),
        ("probe", "models.User().greeting(), models.Plain().greeting(), models.User.__table__.c.name.name",
         "hello three plain two name"),
    ],
    # Values that cannot change in place keep their nodes by identity; a name
    # the program rebinds, or whose object (or an item of it) an earlier name
    # now holds, is built again. A tuple holding an earlier name's object is a
    # reference's holder, built again each time.
    "fixed_values": [
        ("run", "import k"),
        ("probe", "k.version()", "one"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("run", "kept = {n: node_of(n, 'k') for n in ('NAMES', 'GROWN', 'RAW', 'POINT', 'FLAGS', 'PAIR', 'LATER')}"),
        ("run", "k.GROWN += ('b',); k.EARLY = k.FLAGS; k.HOLDER = k.LATER[0]"),
        ("save", "k", "v3", "Update Function: k.version"),
        ("probe", "[n for n, node in kept.items() if node_of(n, 'k') is node]", r"\['NAMES', 'RAW', 'POINT'\]"),
        ("probe", "k.version(), k.GROWN, k.EARLY is k.FLAGS, k.HOLDER", r"three \('a', 'b'\) True b'later'"),
    ],
    # A class holding classes keeps its node while none of them changed; an
    # attribute the program sets on a nested class makes it built again, and
    # the next update takes the new node over.
    "nested_classes": [
        ("run", "import k"),
        ("probe", "k.version()", "one"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("run", "kept = [node_of(n, 'k') for n in ('Outer', 'Box')]"),
        ("run", "k.Outer.Inner.Deepest.tag = b'set'"),
        ("save", "k", "v3", "Update Function: k.version"),
        ("probe", "[node_of(n, 'k') is node for n, node in zip(('Outer', 'Box'), kept)]", r"\[False, True\]"),
        ("run", "kept = [node_of(n, 'k') for n in ('Outer', 'Box')]"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("probe", "[node_of(n, 'k') is node for n, node in zip(('Outer', 'Box'), kept)]", r"\[True, True\]"),
        ("save", "k", "v4", "Update Method: k.Outer.Inner.where"),
        ("probe", "k.Outer.Inner().where(), k.Outer.Inner.Deepest.tag, k.Box.Lid().where()", "inner four b'set' lid"),
    ],
    # An enumeration's node holds its members, whose own attributes it reads
    # nothing of: one the program sets on a member leaves the node taken over
    # (and the full build agrees); a class attribute it sets makes it built again.
    "enums": [
        ("run", "import k"),
        ("probe", "k.version()", "one"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("run", "kept = [node_of(n, 'k') for n in ('Color', 'Box')]"),
        ("run", "k.Color.RED.label = 'red'; k.Box.Side.LEFT._value_ = 5"),
        ("save", "k", "v3", "Update Function: k.version"),
        ("probe", "[node_of(n, 'k') is node for n, node in zip(('Color', 'Box'), kept)]", r"\[True, True\]"),
        ("run", "k.Color.extra = 1"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("probe", "[node_of(n, 'k') is node for n, node in zip(('Color', 'Box'), kept)]", r"\[False, True\]"),
        ("probe", "k.Color.RED.describe(), k.Color.RED.label, k.Color.extra, k.Box.Side.LEFT.value", "RED=1 red 1 5"),
    ],
    # Any other object that no kind but a value's accepts keeps its node by
    # identity, whatever the program does inside it; a second name keeps its
    # node while the name it refers to holds the same object under a node
    # taken over. An earlier name holding the object, or the first name
    # rebound, makes them built again.
    "objects_and_second_names": [
        ("run", "import k"),
        ("probe", "k.version()", "one"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("run", "kept = {n: node_of(n, 'k') for n in ('PATTERN', 'REGISTRY', 'ALIAS_NAMES', 'ALIAS_HELPER', "
                "'DEFAULT')}"),
        ("run", "k.EARLY = k.PATTERN; k.REGISTRY.add(1); k.NAMES = ('z',)"),
        ("save", "k", "v3", "Update Function: k.version"),
        ("probe", "[n for n, node in kept.items() if node_of(n, 'k') is node]",
         r"\['REGISTRY', 'ALIAS_HELPER', 'DEFAULT'\]"),
        ("probe", "k.EARLY is k.PATTERN, k.REGISTRY, k.ALIAS_NAMES[0], k.DEFAULT, k.ALIAS_HELPER()",
         r"True \{1\} alpha Color.RED 1"),
    ],
    # A dataclass's fields are read by the comparison, from the live class: a
    # field's default the program changes leaves the node taken over (and that
    # update puts the file's fields back, which makes the next one build it
    # again). A method the decorator did not generate, which a base class now
    # gives, and a class attribute the program sets make it built again.
    "dataclasses": [
        ("run", "import k"),
        ("probe", "k.version()", "one"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("run", "kept = [node_of(n, 'k') for n in ('Point', 'Version')]"),
        ("run", "k.Point.__dataclass_fields__['x'].default = 5"),
        ("save", "k", "v3", "Update Function: k.version"),
        ("probe", "[node_of(n, 'k') is node for n, node in zip(('Point', 'Version'), kept)]", r"\[True, True\]"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("run", "kept = [node_of(n, 'k') for n in ('Point', 'Version')]"),
        ("run", "k.Base.__lt__ = lambda a, b: True; k.Version.major = 3"),
        ("save", "k", "v3", "Update Function: k.version"),
        ("probe", "[node_of(n, 'k') is node for n, node in zip(('Point', 'Version'), kept)]", r"\[False, False\]"),
        ("probe", "k.Point(3, -4).norm(), k.Version.major, k.Point.__dataclass_fields__['x'].default", "7 3 0"),
    ],
    # A function or method under a closure-based decorator: its node reads the
    # function its closures lead to, not the wrapper's `__wrapped__`; a closure
    # cell the program points at another function makes it (or its class)
    # built again. A cache wrapper's node reads its `__wrapped__`.
    "decorated_functions": [
        ("run", "import k"),
        ("probe", "k.version()", "one"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("run", "names = ('greet', 'shout', 'Greeter', 'Waver', 'square', 'cube'); "
                "kept = [node_of(n, 'k') for n in names]"),
        ("run", "k.greet.__wrapped__ = k.echo; k.shout.__closure__[0].cell_contents = k.echo"),
        ("run", "k.Greeter.bye.__closure__[0].cell_contents = k.echo; k.cube.__wrapped__ = k.echo"),
        ("save", "k", "v3", "Update Function: k.version"),
        ("probe", "[node_of(n, 'k') is node for n, node in zip(names, kept)]",
         r"\[True, False, False, True, True, False\]"),
        ("probe", "k.greet('a'), k.Waver().wave(), k.square(3), k.version()", "hi a wave 9 three"),
    ],
    # Classes of a metaclass: one that gives a class's dictionary as `type`
    # does keeps its node (whatever it keeps elsewhere, such as an abstract
    # class's registry); one with an attribute look-up of its own does not.
    "metaclasses": [
        ("run", "import k"),
        ("probe", "k.version()", "one"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("run", "kept = [node_of(n, 'k') for n in ('Shape', 'Tagged', 'Viewed')]"),
        ("run", "k.Shape.register(int)"),
        ("save", "k", "v3", "Update Function: k.version"),
        ("probe", "[node_of(n, 'k') is node for n, node in zip(('Shape', 'Tagged', 'Viewed'), kept)]",
         r"\[True, True, False\]"),
        ("probe", "issubclass(int, k.Shape), k.Tagged().tag(), k.Tagged.registered", "True tagged True"),
    ],
    # A dictionary of values that cannot change keeps its node while nothing
    # wrote to it or to a dictionary inside it. A class member that has no node
    # (a value under a dunder name) becomes a reference once an earlier name
    # holds its object, which makes its class built again.
    "dictionaries": [
        ("run", "import k"),
        ("probe", "k.version()", "one"),
        ("save", "k", "v2", "Update Function: k.version"),
        ("run", "kept = {n: node_of(n, 'k') for n in ('SETTINGS', 'TUNED', 'DEEP', 'Box', 'Holder')}"),
        ("run", "k.TUNED['rate'] = 2; k.DEEP['inner']['x'] = 9; k.EARLY = k.Holder.__marker__"),
        ("save", "k", "v3", "Update Function: k.version"),
        ("probe", "[n for n, node in kept.items() if node_of(n, 'k') is node]", r"\['SETTINGS', 'Box'\]"),
        ("probe", "k.TUNED, k.DEEP, k.EARLY", r"\{'rate': 2\} \{'inner': \{'x': 9\}\} b'mark'"),
    ],
}


@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_reused_running_tree_is_what_a_full_build_makes(tmp_path, steps):
    project, child = start(tmp_path)
    try:
        for step in steps:
            if step[0] == "save":
                save(project, child, *step[1:])
            elif step[0] == "run":
                run(project, step[1])
            else:
                probe(project, child, *step[1:])
        assert "differs from a full build" not in child.output
    finally:
        child.kill()


def test_a_taken_over_node_unlike_a_full_builds_fails_the_reload(tmp_path):
    # A field put on a node that the update takes over, which no build makes:
    # the check finds it, and the reload is not applied.
    project, child = start(tmp_path)
    try:
        save(project, child, "m", "v2", "Update Function: m.version")
        run(project, "node_of('Shape').children['area'].stray = 1")
        save(project, child, "m", "v3", r"^The running tree of m differs from a full build: Shape\.area: fields ")
        child.expect("The change was not applied")
        probe(project, child, "m.version()", "two")
    finally:
        child.kill()
