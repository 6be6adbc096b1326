"""Guards change nothing while no reload happens: small real programs, and copies
of pure-Python standard-library modules with their doctests, print the same text
and end with the same status whether their modules were injected or not."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from kavesto_testing import PYTHON, REPO, child_env

HARNESS = REPO / "tests" / "support" / "guarded_run.py"

SHAPES = '''\
"""Shapes: classes of every kind."""
from __future__ import annotations

import abc
import dataclasses
import enum
from typing import NamedTuple, TypedDict


class Registry(type):
    """Counts its classes."""
    made = []

    @classmethod
    def __prepare__(mcs, name, bases, **kw):
        return {"registered_by": mcs.__name__}

    def __new__(mcs, name, bases, ns, **kw):
        cls = super().__new__(mcs, name, bases, dict(ns))
        mcs.made.append(name)
        return cls


class Field:
    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, obj, owner=None):
        return "field " + self.name


class Shape(abc.ABC, metaclass=type("ShapeMeta", (Registry, abc.ABCMeta), {})):
    """A shape."""
    kinds = []
    label = Field()

    def __init_subclass__(cls, kind="?", **kw):
        super().__init_subclass__(**kw)
        cls.kinds.append(kind)

    @abc.abstractmethod
    def area(self) -> float:
        """The area."""

    def describe(self):
        return f"{type(self).__name__}({self.area():.2f}) via {__class__.__name__}"


class Square(Shape, kind="square"):
    def __init__(self, side):
        self.side = side

    def area(self):
        return self.side ** 2

    @property
    def side2(self):
        return self.side * 2

    @side2.setter
    def side2(self, value):
        self.side = value / 2


class Cube(Square, kind="cube"):
    def area(self):
        return 6 * super().area()

    def describe(self):
        return "cube: " + super().describe()

    class Face(NamedTuple):
        """A face."""
        side: int
        name: str = "face"


@dataclasses.dataclass(order=True)
class Point:
    """A point."""
    x: int
    y: int = 0
    tags: list = dataclasses.field(default_factory=list)

    @classmethod
    def origin(cls):
        return cls(0)

    @staticmethod
    def dist(a, b):
        return abs(a.x - b.x) + abs(a.y - b.y)


class Color(enum.Enum):
    """Colours."""
    RED = 1
    GREEN = 2

    def lower(self):
        return self.name.lower()


class Perm(enum.Flag):
    R = enum.auto()
    W = enum.auto()


class Movie(TypedDict):
    title: str


class Slotted:
    __slots__ = ("a",)

    def __init__(self):
        self.a = 1
'''

FUNCS = '''\
import asyncio
import contextlib
import functools
import sys


def deco(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return ("wrapped", fn(*args, **kwargs))
    return wrapper


@deco
def greet(name, /, greeting="hi", *rest, punct="!", **extra):
    """Greets."""
    return f"{greeting} {name}{punct}{rest}{sorted(extra)}"


def counter():
    count = 0
    def step(by=1):
        nonlocal count
        count += by
        return count
    return step


def fib_gen(n):
    a, b = 0, 1
    for _ in range(n):
        yield a
        a, b = b, a + b


def delegating():
    result = yield from fib_gen(4)
    return result


@functools.lru_cache(maxsize=None)
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


@contextlib.contextmanager
def managed(log):
    log.append("enter")
    try:
        yield len(log)
    finally:
        log.append("exit")


async def fetch(x):
    await asyncio.sleep(0)
    return x * 2


async def gather():
    return await asyncio.gather(*(fetch(i) for i in range(3)))


def deep(n):
    if n == 0:
        raise ValueError("bottom")
    return deep(n - 1)


def chained():
    try:
        {}["missing"]
    except KeyError as exc:
        raise RuntimeError("wrapped") from exc


def uses_frames():
    frame = sys._getframe()
    return frame.f_code.co_name, frame.f_back.f_code.co_name, frame.f_lineno


square = lambda x: x * x
'''

MAIN = '''\
"""The program."""
import inspect
import sys
import traceback

import shapes
from funcs import *
import funcs


def section(title):
    print("--", title)


section("classes")
sq, cube = shapes.Square(2), shapes.Cube(1)
print(sq.describe(), cube.describe(), sq.side2, shapes.Square.label)
sq.side2 = 10
print(sq.side, shapes.Shape.kinds, shapes.Registry.made, shapes.Square.registered_by)
print(shapes.Cube.Face(3), shapes.Cube.Face._fields, shapes.Cube.Face.__doc__)
p = shapes.Point(3, 4)
print(p, shapes.Point.origin(), sorted([p, shapes.Point(1)]), shapes.Point.dist(p, shapes.Point.origin()))
print(dataclasses_fields := [f.name for f in __import__("dataclasses").fields(shapes.Point)])
print(list(shapes.Color), shapes.Color.RED.lower(), shapes.Color(2), shapes.Perm.R | shapes.Perm.W)
print([m for m in shapes.Color.__members__], shapes.Movie(title="x"), shapes.Slotted().a)
try:
    shapes.Shape()
except TypeError as exc:
    print("abstract:", exc)

section("functions")
print(greet("ann"), greet("bob", "yo", 1, 2, punct="?", z=1, a=2))
step = counter()
print(step(), step(5), list(fib_gen(7)), fib(30))
gen = delegating()
print(list(gen), square(7), funcs.uses_frames())
log = []
with managed(log) as size:
    print("inside", size)
print(log)
import asyncio
print(asyncio.run(funcs.gather()))

section("introspection")
for obj in (shapes, shapes.Shape, shapes.Shape.area, shapes.Point, greet, funcs.counter):
    print(getattr(obj, "__qualname__", obj.__name__), repr(inspect.getdoc(obj)))
print(inspect.signature(greet), inspect.signature(shapes.Point), greet.__wrapped__.__code__.co_firstlineno)
print(inspect.getsource(funcs.counter).splitlines()[0], inspect.getsourcelines(shapes.Cube.area)[1])
print(sorted(k for k in vars(shapes.Point) if not k.startswith("__")))
print(shapes.__annotations__ if hasattr(shapes, "__annotations__") else None, shapes.Point.__annotations__)
print(__doc__, shapes.__doc__, sorted(n for n in dir(funcs) if not n.startswith("_"))[:5])

section("errors")
try:
    funcs.deep(3)
except ValueError:
    print(traceback.format_exc())
try:
    funcs.chained()
except RuntimeError:
    print(traceback.format_exc())
funcs.deep(2)
'''

STDLIB = ["difflib", "textwrap", "fractions", "heapq", "shlex", "string", "colorsys", "statistics", "dataclasses",
          "enum", "ipaddress", "calendar", "pprint", "bisect", "functools", "copy", "configparser", "argparse"]

STDLIB_MAIN = '''\
import doctest
import sys
from importlib import import_module

names = NAMES
for name in names:
    module = import_module(name + "_copy")
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    print(name, result.attempted, result.failed)

difflib, textwrap, fractions, statistics = (import_module(n + "_copy") for n in
                                           ("difflib", "textwrap", "fractions", "statistics"))
print("".join(difflib.unified_diff(["a\\n", "b\\n"], ["a\\n", "c\\n"], "x", "y")))
print(textwrap.fill("word " * 30, width=40), textwrap.dedent("  a\\n  b"))
print(fractions.Fraction(3, 4) + fractions.Fraction("1/3"), statistics.median([3, 1, 2]), statistics.stdev([1, 2, 4]))
print(import_module("shlex_copy").split("a 'b c' d"), import_module("string_copy").Template("$x!").substitute(x=1))
print(import_module("heapq_copy").nsmallest(2, [5, 1, 4]), import_module("colorsys_copy").rgb_to_hsv(0.2, 0.4, 0.4))
print(import_module("ipaddress_copy").ip_network("10.0.0.0/30").num_addresses, import_module("calendar_copy").month(2024, 2))
print(import_module("pprint_copy").pformat({"k": list(range(30))}, width=40))
dc, en = import_module("dataclasses_copy"), import_module("enum_copy")


@dc.dataclass(frozen=True)
class P:
    x: int
    y: int = 2


class E(en.IntFlag):
    A = en.auto()
    B = en.auto()


print(P(1), dc.astuple(P(3)), dc.replace(P(1), y=5), E.A | E.B, list(E), en.Enum("Dyn", "a b").b)
cp = import_module("configparser_copy").ConfigParser()
cp.read_string("[s]\\nk = v\\n")
print(dict(cp["s"]), import_module("copy_copy").deepcopy({"a": [1, {2}]}))
parser = import_module("argparse_copy").ArgumentParser(prog="demo", description="A demo.")
parser.add_argument("--n", type=int, default=3, help="how many")
print(parser.parse_args(["--n", "4"]), parser.format_help())
ft = import_module("functools_copy")
print(ft.reduce(lambda a, b: a * b, range(1, 6)), ft.partial(int, base=2)("101"), sorted([3, 1, 2], key=ft.cmp_to_key(lambda a, b: a - b)))
'''


def run_both(tmp_path, root, main="main.py"):
    results = {}
    for mode in ("--plain", "--guarded"):
        cache = tmp_path / ("cache" + mode)
        cache.mkdir()
        done = subprocess.run([PYTHON, str(HARNESS), mode, str(root), main, str(cache)], cwd=root,
                              env=child_env(tmp_path, PYTHONHASHSEED="0"), capture_output=True, text=True,
                              timeout=120)
        results[mode] = (done.returncode, done.stdout, done.stderr)
    injected = (tmp_path / "cache--guarded" / "injected.txt").read_text().split("\n")
    return results["--plain"], results["--guarded"], set(filter(None, injected))


def test_programs_behave_the_same_with_guards(tmp_path):
    root = tmp_path / "app"
    root.mkdir()
    for name, text in [("shapes.py", SHAPES), ("funcs.py", FUNCS), ("main.py", MAIN)]:
        (root / name).write_text(text, encoding="utf-8")
    plain, guarded, injected = run_both(tmp_path, root)
    assert injected == {"__main__ True", "shapes True", "funcs True"}
    assert plain[0] == 1 and "ValueError: bottom" in plain[2] and "-- errors" in plain[1]
    assert "abstract:" in plain[1] and "'Greets.'" in plain[1]
    assert guarded == plain


def test_stdlib_copies_behave_the_same_with_guards(tmp_path):
    root = tmp_path / "lib"
    root.mkdir()
    stdlib = Path(sys.modules["os"].__file__).parent
    for name in STDLIB:
        shutil.copy(stdlib / (name + ".py"), root / (name + "_copy.py"))
    (root / "main.py").write_text(STDLIB_MAIN.replace("NAMES", repr(STDLIB)), encoding="utf-8")
    plain, guarded, injected = run_both(tmp_path, root)
    # dataclasses has functions with `locals` parameters: those stay unguarded, the module does not.
    assert injected == {"__main__ True"} | {f"{name}_copy True" for name in STDLIB}
    assert plain[0] == 0, plain[2]
    assert "difflib 75 0" in plain[1] and "statistics " in plain[1]
    assert guarded[0] == plain[0] and guarded[2] == plain[2]
    assert guarded[1].splitlines() == plain[1].splitlines()
