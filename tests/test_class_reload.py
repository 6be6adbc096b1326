"""Reloads of classes through `python3 -m kavesto run`: the running program keeps
its instances, bound methods, enum members and classes, and calls the new code
of the edited members; a change that cannot be applied in place is refused and
the program goes on with the old code."""
import re

import pytest

from kavesto.trellic import app_constants

HOOKS_CONFIG = """
from kavesto.trellic.config import BaseConfig

class Config(BaseConfig):
    def after_reload(self, path, actions):
        print("EVENT after_reload", sorted(str(a) for a in actions), flush=True)
    def after_rollback(self, path, actions):
        print("EVENT after_rollback", flush=True)
"""

SHAPES = """
from __future__ import annotations

import dataclasses
import enum
import functools


class Base:
    def hello(self):
        return "base"


class Shape(Base):
    def __init__(self, size):
        self.size = size

    def area(self):
        return self.size * 1

    @property
    def side(self):
        return self.size

    @classmethod
    def kind(cls):
        return "shape"

    @staticmethod
    def unit():
        return "cm"

    @functools.lru_cache()
    def cost(self, n):
        return n

    class Meta:
        label = "m1"


class Color(enum.Enum):
    RED = 1
    BLUE = 2


@dataclasses.dataclass
class Point:
    x: int = 0


def extra(obj):
    found = getattr(obj, "grow", None)
    return found() if found else "-"


def setter(obj):
    try:
        obj.side = 7
    except AttributeError:
        return "ro"
    return obj.size
"""

APP = """
import time
import shapes
from shapes import Color

shape = shapes.Shape(2)
bound = shape.area
red = Color.RED
print("started", flush=True)
while True:
    time.sleep(0.02)
    shape.size = 2
    try:
        print("tick", shape.area(), bound(), shape.side, shapes.Shape.kind(), shape.unit(), shape.cost(3),
              shapes.extra(shape), red.value, red is Color.RED, shapes.Point(), shapes.Shape.Meta.label,
              shapes.setter(shape), flush=True)
    except Exception as exc:
        print("tick error", type(exc).__name__, exc, flush=True)
"""

FIRST = "tick 2 2 2 shape cm 3 - 1 True Point(x=0) m1 ro"


@pytest.fixture
def running(project):
    project.write("kavesto_config.py", HOOKS_CONFIG)
    project.write("shapes.py", SHAPES)
    project.write("app.py", APP)
    child = project.start("run", "app.py")
    child.expect("^started")
    child.expect(f"^{re.escape(FIRST)}$")
    return project, child


def save(project, *edits):
    text = (project.root / "shapes.py").read_text()
    for old, new in edits:
        assert old in text, old
        text = text.replace(old, new)
    (project.root / "shapes.py").write_text(text)


@pytest.mark.parametrize("edits, line, action", [
    # a method body: the instance and the bound method taken before the save
    ([("self.size * 1", "self.size * 10")], "tick 20 20 2 ", "Update Method: shapes.Shape.area"),
    ([("return self.size\n", "return self.size + 1\n")], "tick 2 2 3 ", "Update PropertyGet: shapes.Shape.side.fget"),
    ([('"shape"', '"figure"')], "tick 2 2 2 figure cm", "Update ClassMethod: shapes.Shape.kind"),
    ([('"cm"', '"mm"')], "tick 2 2 2 shape mm", "Update StaticMethod: shapes.Shape.unit"),
    ([("return n\n", "return n * 100\n")], "tick 2 2 2 shape cm 300 ", "Update Method: shapes.Shape.cost"),
    ([("RED = 1", "RED = 5")], " - 5 True ", "Update EnumAttr: shapes.Color.RED"),
    ([("x: int = 0", "x: int = 4")], r" Point\(x=4\) ", "Update DataClass: shapes.Point"),
    ([('label = "m1"', 'label = "m2"')], " m2 ro$", "Update Variable: shapes.Shape.Meta.label"),
    # new decorators: the class gets a new object; a method bound before keeps the old function
    ([("    def area(self):\n        return self.size * 1", "    @functools.lru_cache()\n    def area(self):\n"
                                                          "        return self.size * 5")],
     "tick 10 2 2 ", "DeepUpdate Method: shapes.Shape.area"),
    # a method that is new in the class, seen by the existing instance
    ([("    @property\n", "    def grow(self) -> Later:\n        return super().hello() + '!'\n\n    @property\n")],
     "tick 2 2 2 shape cm 3 base! ", "Add Method: shapes.Shape.grow"),
    # a setter added to the property
    ([("    @classmethod\n", "    @side.setter\n    def side(self, value):\n        self.size = value\n\n"
                             "    @classmethod\n")], " m1 7$", "Add PropertySet: shapes.Shape.side.fset"),
    # a field added to the dataclass: its generated methods come from the new version
    ([("x: int = 0", "x: int = 0\n    y: str = 'a'")], r" Point\(x=0, y='a'\) ", "Update Method: shapes.Point.__init__"),
])
def test_members_are_reloaded_in_place(running, edits, line, action):
    project, child = running
    save(project, *edits)
    child.expect("^Update Module: shapes$", start=0)
    reloaded = child.expect("^EVENT after_reload", start=0)
    assert action in reloaded.string
    child.expect(line)


def test_a_method_that_starts_and_stops_using_its_class_is_patched_in_place(running):
    """A guarded method closes over its class only while its text uses it: the
    saves give and take the class cell, and the method bound before them calls
    each new text."""
    project, child = running
    for text, line in [("len(super().hello()) * self.size", "tick 8 8 2 "),
                       ("len(__class__.__name__) * self.size", "tick 10 10 2 "), ("self.size * 1", "tick 2 2 2 ")]:
        mark = len(child.lines)
        body = (project.root / "shapes.py").read_text().split("def area(self):\n        return ")[1].split("\n")[0]
        save(project, (f"return {body}\n", f"return {text}\n"))
        reloaded = child.expect("^EVENT after_reload", start=mark)
        assert "'Update Method: shapes.Shape.area'" in reloaded.string and "DeepUpdate" not in reloaded.string
        child.expect(f"^{line}")


def test_a_method_removed_and_put_back(running):
    project, child = running
    save(project, ("    @staticmethod\n    def unit():\n        return \"cm\"\n", ""))
    child.expect("Delete StaticMethod: shapes.Shape.unit", start=0)
    child.expect("^tick error AttributeError .*unit")
    save(project, ("    @functools.lru_cache()\n", "    @staticmethod\n    def unit():\n        return 'in'\n\n"
                                                   "    @functools.lru_cache()\n"))
    child.expect("Add StaticMethod: shapes.Shape.unit")
    child.expect("^tick 2 2 2 shape in 3 ")


def test_a_nested_class_is_added_inside_the_running_class(running):
    project, child = running
    save(project, ("    class Meta:\n", "    class Options:\n        depth = 3\n\n    class Meta:\n"),
         ("def extra(obj):\n", "def extra(obj):\n    return type(obj).Options.depth, type(obj).Options.__qualname__\n"))
    child.expect("Add Class: shapes.Shape.Options", start=0)
    child.expect(r"^tick 2 2 2 shape cm 3 \(3, 'Shape.Options'\) ")


@pytest.mark.parametrize("edits, shown", [
    ([("class Shape(Base):", "class Shape:")], "the base classes of shapes.Shape changed in shapes.py"),
    ([("class Color(enum.Enum):", "class Color(enum.IntEnum):")],
     "the base classes of shapes.Color changed in shapes.py"),
    ([("class Base:\n    def hello(self):\n        return \"base\"\n", ""),
      ("class Shape(Base):", "class Shape:")], "the class shapes.Base was deleted from shapes.py"),
])
def test_a_change_that_cannot_be_applied_is_refused(running, edits, shown):
    project, child = running
    save(project, *edits, ("self.size * 1", "self.size * 10"))
    child.expect(f"Kavesto could not apply this change: {re.escape(shown)}\\.$", start=0)
    child.expect("^Your program is out of step with its files now")
    child.expect(f"^{re.escape(FIRST)}$")  # the old code, the area edit of the same save included
    assert "Update Method: shapes.Shape.area" not in child.stdout and child.proc.poll() is None


def test_a_class_added_by_a_save_takes_later_edits_like_a_loaded_one(project):
    """The new class is made as the module's load makes its classes (guarded, with
    the class cell): a later save patches its methods in place, so a method bound
    before the save calls the new code."""
    project.write("shapes.py", "class Base:\n    def hello(self):\n        return 'base'\n")
    project.write("app.py", """
        import time
        import shapes
        bound = None
        print("started", flush=True)
        while True:
            time.sleep(0.02)
            fresh = getattr(shapes, "Fresh", None)
            if fresh and bound is None:
                bound = fresh().name
            print("tick", bound and bound(), flush=True)
        """)
    child = project.start("run", "app.py")
    child.expect("^tick None$")
    path = project.root / "shapes.py"
    added = path.read_text() + "\n\nclass Fresh(Base):\n    def name(self):\n        return 'fresh'\n"
    path.write_text(added)
    child.expect("^tick fresh$")
    path.write_text(added.replace("'base'", "'other'"))  # a save that leaves the new class as it is
    child.expect(r"Update Method: shapes\.Base\.hello", start=0)
    child.expect("^tick fresh$")
    path.write_text(added.replace("'base'", "'other'").replace("'fresh'", "'edited'"))
    child.expect(r"Update Method: shapes\.Fresh\.name", start=0)
    child.expect("^tick edited$")
    assert "DeepUpdate" not in child.output


def test_a_named_tuple_class_with_methods_loads_and_reloads(project):
    """Its metaclass does not hand a class cell on: the tool's rewrite gives its
    methods none, so the module loads under the tool as under the interpreter.
    Its fields and defaults, built into its constructor, cannot change in place."""
    project.write("shapes.py", """
        import typing
        from typing import NamedTuple

        class Pair(typing.NamedTuple):
            x: int
            y: int = 0
            def total(self):
                return self.x + self.y

        class Other(NamedTuple):
            a: int
            def double(self):
                return self.a * 2
        """)
    project.write("app.py", """
        import time
        import shapes
        pair, other = shapes.Pair(1, 2), shapes.Other(4)
        while True:
            time.sleep(0.02)
            print("tick", pair.total(), other.double(), shapes.Pair(5), flush=True)
        """)
    child = project.start("run", "app.py")
    child.expect(r"^tick 3 8 Pair\(x=5, y=0\)$")
    path = project.root / "shapes.py"
    path.write_text(path.read_text().replace("self.x + self.y", "self.x * 10 + self.y"))
    child.expect(r"Update Method: shapes\.Pair\.total", start=0)
    child.expect(r"^tick 12 8 Pair\(x=5, y=0\)$")
    for edit, name in [(("y: int = 0", "y: int = 7"), "Pair"), (("a: int\n", "a: int\n    b: int = 1\n"), "Other")]:
        mark = len(child.lines)
        path.write_text(path.read_text().replace(*edit))
        child.expect(f"could not apply this change: the fields of the named tuple shapes.{name} changed", start=mark)
        child.expect(r"^tick 12 8 Pair\(x=5, y=0\)$")
        path.write_text(path.read_text().replace(edit[1], edit[0]))


REGISTERED_BY = {
    "decorator": """
        REGISTRY = {}

        def register(cls):
            if cls.__name__ in REGISTRY:
                raise ValueError("registered twice: " + cls.__name__)
            REGISTRY[cls.__name__] = cls
            return cls

        @register
        class Shape:
            def area(self):
                return 1
        """,
    "base": """
        REGISTRY = {}

        class Base:
            def __init_subclass__(cls, **options):
                super().__init_subclass__(**options)
                if cls.__name__ in REGISTRY:
                    raise ValueError("registered twice: " + cls.__name__)
                REGISTRY[cls.__name__] = cls

        class Shape(Base):
            def area(self):
                return 1
        """,
}


@pytest.mark.parametrize("registered_by", sorted(REGISTERED_BY))
def test_a_member_added_to_a_registered_class_leaves_the_registry_alone(project, registered_by):
    """The class's text is run again only to make the new member: its class
    decorator, or its base's `__init_subclass__` (a registry that refuses a
    second entry), does not run again."""
    project.write("shapes.py", REGISTERED_BY[registered_by])
    project.write("app.py", """
        import time
        import shapes
        shape = shapes.Shape()
        while True:
            time.sleep(0.02)
            grow = getattr(shape, "grow", None)
            print("tick", shapes.REGISTRY["Shape"] is shapes.Shape, list(shapes.REGISTRY), grow and grow(), flush=True)
        """)
    child = project.start("run", "app.py")
    child.expect(r"^tick True \['Shape'\] None$")
    path = project.root / "shapes.py"
    path.write_text(path.read_text().replace("        return 1\n", "        return 1\n\n    def grow(self):\n"
                                                                     "        return 'grown'\n"))
    child.expect(r"Add Method: shapes\.Shape\.grow", start=0)
    child.expect(r"^tick True \['Shape'\] grown$")
    assert "registered twice" not in child.output


def test_a_new_class_whose_body_fails_in_the_running_module_is_the_users_error(project):
    """The new version loads, but the new class's body fails when it runs in the
    running module (whose state the program changed): the user's traceback, a
    rollback of the whole save, and the next save reloads."""
    project.write("kavesto_config.py", HOOKS_CONFIG)
    project.write("shapes.py", "SETTINGS = {'size': 1}\nVALUE = 1\n")
    project.write("app.py", """
        import time
        import shapes
        shapes.SETTINGS.clear()
        while True:
            time.sleep(0.02)
            print("tick", shapes.VALUE, hasattr(shapes, "Box"), flush=True)
        """)
    child = project.start("run", "app.py")
    child.expect("^tick 1 False$")
    path = project.root / "shapes.py"
    path.write_text("SETTINGS = {'size': 1}\nVALUE = 2\n\nclass Box:\n    SIZE = SETTINGS['size']\n")
    child.expect("^KeyError: 'size'", start=0)
    child.expect("^EVENT after_rollback", start=0)
    child.expect("^tick 1 False$")
    path.write_text("SETTINGS = {'size': 1}\nVALUE = 3\n")
    child.expect("^tick 3 False$")
    assert app_constants.DESYNC_TEXT not in child.output and app_constants.INTERNAL_ERROR_TEXT not in child.output


def test_a_cached_property_is_patched_in_place(project):
    """A def under `functools.cached_property` is the decorated object of its
    class: an edit patches its function, which keeps the running module's
    globals, and an unrelated save leaves the object alone."""
    project.write("shapes.py", """
        import functools
        STATE = {"calls": 0}
        VERSION = 1

        class Shape:
            @functools.cached_property
            def heavy(self):
                STATE["calls"] += 1
                return "v1"
        """)
    project.write("app.py", """
        import time
        import shapes
        held = shapes.Shape.__dict__["heavy"]
        while True:
            time.sleep(0.02)
            value = shapes.Shape().heavy
            print("tick", shapes.VERSION, value, shapes.Shape.__dict__["heavy"] is held, shapes.STATE["calls"] > 0,
                  flush=True)
        """)
    child = project.start("run", "app.py")
    child.expect("^tick 1 v1 True True$")
    path = project.root / "shapes.py"
    text = path.read_text()
    path.write_text(text.replace("VERSION = 1", "VERSION = 2"))
    child.expect("^tick 2 v1 True True$")
    path.write_text(text.replace("VERSION = 1", "VERSION = 3").replace('"v1"', '"v2"'))
    child.expect(r"Update DecoratedMethodObject: shapes\.Shape\.heavy", start=0)
    child.expect("^tick 3 v2 True True$")


def test_an_enum_alias_added_and_removed(project):
    """An alias added by a save is the running member under a second name, listed
    as the class statement lists it; a save that removes it takes it away."""
    text = "import enum\n\nclass Color(enum.Enum):\n    RED = 'r'\n    BLUE = 'b'\n"
    project.write("shapes.py", text)
    project.write("app.py", """
        import time
        import shapes
        while True:
            time.sleep(0.02)
            alias = shapes.Color.__members__.get("CRIMSON")
            print("tick", list(shapes.Color.__members__), alias is shapes.Color.RED,
                  getattr(shapes.Color, "CRIMSON", None) is shapes.Color.RED, flush=True)
        """)
    child = project.start("run", "app.py")
    child.expect(r"^tick \['RED', 'BLUE'\] False False$")
    path = project.root / "shapes.py"
    path.write_text(text + "    CRIMSON = 'r'\n")
    child.expect(r"^tick \['RED', 'BLUE', 'CRIMSON'\] True True$")
    path.write_text(text)
    child.expect(r"Delete Reference: shapes\.Color\.CRIMSON", start=0)
    child.expect(r"^tick \['RED', 'BLUE'\] False False$")
