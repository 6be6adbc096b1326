"""Support for the object-tree tests: a core holding only what the tree reads of
it (its kind registry with the test's kinds, its source registry), a module-node
double, source-symbol doubles and a few small node kinds."""
import builtins
import dataclasses
import types
from pathlib import Path

import pytest

from kavesto.trellic import app_constants, public
from kavesto.trellic.objects import base, manager, modules
from kavesto.trellic.diagnostics.logger import app_log
from log_records import Records

record = dataclasses.dataclass(repr=False, eq=False)


class Symbol:
    """A source symbol: children by name, a dotted lookup, the foreign tag."""

    def __init__(self, name="", children=(), foreign=False, truth=True, path=None):
        self.name, self.foreign, self.truth, self.path = name, foreign, truth, path
        self.children = {c.name: c for c in children}

    def lookup(self, fullname):
        at = self
        for part in fullname.split("."):
            at = at.children.get(part)
            if at is None:
                return None
        return at

    def is_foreign(self):
        return self.foreign

    def __bool__(self):
        return self.truth


def source(*names, **kinds):
    """A module symbol defining `names` in order; `foreign=[...]`, `unknown=[...]` mark some."""
    foreign, unknown = set(kinds.get("foreign", ())), set(kinds.get("unknown", ()))
    return Symbol("mod", [Symbol(n, foreign=n in foreign, truth=n not in unknown) for n in names],
                  path=kinds.get("path"))


@record
class ModuleNode(base.SymbolicContainer):
    """The module node as the tree sees it: root of a tree, its own module."""

    path: object = None
    source_registry: object = None
    TYPE_NAME = "Module"

    def __post_init__(self):
        super().__post_init__()
        self.module = self

    @property
    def fullname(self):
        return self.name

    def to_public(self):
        return public.Module(py_obj=self.py_obj, name=self.name, fullname=self.fullname,
                             namespace=self.namespace, path=self.path)

    @classmethod
    def is_candidate(cls, sym, py_obj, container=None):
        return False

    @classmethod
    def parent_kinds(cls):
        return []


@record
class Value(base.Object):
    """Any member that is not a dictionary, a class or a module."""

    TYPE_NAME = "Value"

    @classmethod
    def is_candidate(cls, sym, py_obj, container=None):
        return not isinstance(py_obj, (dict, type, types.ModuleType))


@record
class Dict(base.Container):
    """A dictionary whose items are its members."""

    TYPE_NAME = "Dict"

    @classmethod
    def is_candidate(cls, sym, py_obj, container=None):
        return isinstance(py_obj, dict)

    def members(self):
        return self.py_obj

    def set_member(self, child):
        child.relink(self)
        self.py_obj[child.name] = child.py_obj

    def remove_member(self, child):
        del self.py_obj[child.name]


@record
class Klass(base.SymbolicContainer):
    """A class, its members in source order."""

    TYPE_NAME = "Klass"

    @classmethod
    def is_candidate(cls, sym, py_obj, container=None):
        return isinstance(py_obj, type)


TEST_KINDS = [ModuleNode, Value, Dict, Klass]


class Registry:
    """The source registry's two dependency questions."""

    def __init__(self):
        self.users, self.star = {}, {}

    def users_of(self, fullname):
        return list(self.users.get(fullname, []))

    def star_importers(self, module):
        return set(self.star.get(module.fullname if hasattr(module, "fullname") else module, []))


class Entry:
    def __init__(self, fullname, path):
        self.fullname, self.path = fullname, Path(path)

    def __hash__(self):
        return hash(self.fullname)

    def __eq__(self, other):
        return isinstance(other, Entry) and other.fullname == self.fullname


class Plugins:
    def __init__(self, kinds):
        self.kinds = kinds

    def collect_extra_kinds(self):
        return list(self.kinds)


class Tree:
    """The test's core and helpers to build trees on live module objects."""

    def __init__(self, core):
        self.core = core

    def module(self, name="app", symbol=None, build=True, **members):
        live = types.ModuleType(name)
        live.__dict__.clear()  # only the given members, in their order
        live.__dict__.update(members)
        node = self.node(live, symbol, build=False)
        node.sym = node.name = node.source_symbol.fullname = name
        if build:
            node.build_children()
        return node

    def node(self, live, symbol=None, build=True):
        node = ModuleNode(module=None, py_obj=live, sym=getattr(live, "__name__", "app"), parent=None, source_symbol=symbol or source(), path=Path("app.py"),
                          source_registry=self.core.source_registry)
        if build:
            node.build_children()
        return node

    def use_kinds(self, *kinds):
        self.core.plugin_manager.kinds = list(kinds)
        self.core.kind_registry.refresh_kinds()


def base_kinds_only(monkeypatch):
    """The kind registry takes from the object-tree package only the base module's
    kinds (the tests' own kinds come as contributed kinds)."""
    import kavesto.trellic.objects as package
    stand_in = types.ModuleType("objects")
    for name in base.__all__:
        setattr(stand_in, name, getattr(base, name))
    collect = manager.KindRegistry.collect_kinds
    monkeypatch.setattr(manager.KindRegistry, "collect_kinds",
                        lambda self, module: collect(self, stand_in if module is package else module))


@pytest.fixture
def tree(monkeypatch):
    core = types.SimpleNamespace(plugin_manager=Plugins(TEST_KINDS), source_registry=Registry())
    monkeypatch.setattr(builtins, app_constants.CORE_BUILTIN_NAME, core, raising=False)
    monkeypatch.setattr(modules, "Module", ModuleNode)  # Foreigner sits under module nodes
    base_kinds_only(monkeypatch)
    core.kind_registry = manager.KindRegistry(core)
    return Tree(core)


@pytest.fixture
def logged():
    handler = Records()
    app_log._logger.addHandler(handler)
    yield handler
    app_log._logger.removeHandler(handler)
