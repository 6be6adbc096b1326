"""The object tree: the kind registry, building a container's children (kind
choice by candidate test and weight), lookups and flat views, comparing an old
and a new tree by member name, and members in source order."""
import abc
import builtins
import collections
import sys
import types

import pytest

from kavesto.trellic import app_constants
from kavesto.trellic.diagnostics import errors
from kavesto.trellic.objects import base, manager, module_members, modules
from objects_testing import (Dict, Klass, ModuleNode, Plugins, Symbol, TEST_KINDS, Value, record, source,  # noqa: F401
                             tree, logged)


class Marked:
    """A member value that the weighted test kinds accept."""


def weighted(name, weight, calls=None, parents=None):
    def is_candidate(cls, sym, py_obj, container=None):
        if calls is not None:
            calls.append((name, sym))
        return isinstance(py_obj, Marked)

    body = {"TYPE_NAME": name, "is_candidate": classmethod(is_candidate),
            "weight": classmethod(lambda cls: weight)}
    if parents is not None:
        body["parent_kinds"] = classmethod(lambda cls: parents)
    return record(type(name, (base.Object,), body))


# ---------------------------------------------------------------------------
# Kind registry


def test_registry_of_the_package(tree, monkeypatch):
    monkeypatch.undo()  # the package as it is
    monkeypatch.setattr(modules, "Module", ModuleNode)
    registry = manager.KindRegistry(types.SimpleNamespace(plugin_manager=Plugins([])))
    module_kind = sys.modules["kavesto.trellic.objects"].Module  # modules.Module is replaced here
    members = [name for name in module_members.__all__ if name not in ("HeavyObject", "Iterable")]
    assert registry.kinds[0] is base.Foreigner and registry.kinds[-1] is module_kind
    assert [k.__name__ for k in registry.kinds[1:1 + len(members)]] == members
    assert not any(module_kind in kinds for kinds in registry.kinds_by_container.values())  # never chosen
    for skipped in (base.Object, base.Container, base.Action, modules.ModuleRegistry, modules.UpdateModule):
        assert skipped not in registry.kinds
    assert base.Foreigner.namespace == ""


def test_placement(tree):
    by = tree.core.kind_registry.kinds_by_container
    kinds = tree.core.kind_registry.kinds
    assert kinds[0] == base.Foreigner and kinds[-len(TEST_KINDS):] == TEST_KINDS  # the package's kinds, then these
    assert by[ModuleNode] == [base.Foreigner, Value, Dict, Klass]
    assert by[Dict] == by[Klass] == [Value, Dict, Klass]
    assert Value not in by or by[Value] == []
    for unregistered in (base.Object, base.Container):
        assert by[unregistered] == [] and unregistered in by  # an empty entry is stored when read


def test_refresh_rebuilds_from_scratch(tree):
    registry = tree.core.kind_registry
    kinds, lists = list(registry.kinds), {k: list(v) for k, v in registry.kinds_by_container.items()}
    registry.refresh_kinds()
    assert registry.kinds == kinds and {k: v for k, v in registry.kinds_by_container.items() if v} == lists


def test_contributed_kinds(tree):
    lone = weighted("Lone", 1, parents=[])
    both = weighted("Both", 1, parents=[base.Container, base.SymbolicContainer])
    both.namespace = "plugin"
    tree.use_kinds(*TEST_KINDS, lone, both, Dict)
    registry = tree.core.kind_registry
    assert registry.kinds[-3:] == [lone, both, Dict] and both.namespace == "plugin"
    assert lone not in sum(registry.kinds_by_container.values(), [])
    assert registry.kinds_by_container[Klass] == [Value, Dict, Klass, both, Dict]
    assert registry.kinds_by_container[Dict].count(both) == 2  # Dict sits twice in the registry


def test_a_module_namespace_names_its_kinds(tree):
    module = types.ModuleType("contrib")
    module.namespace = "contrib"
    module.Extra = weighted("Extra", 1)
    module.Abstract = type("Abstract", (base.Object, abc.ABC), {})
    module.value = 3
    registry = tree.core.kind_registry
    registry.kinds.clear()
    registry.collect_kinds(module)
    assert registry.kinds == [module.Extra] and module.Extra.namespace == "contrib"


@pytest.mark.parametrize("parents, error", [(lambda cls: 1 / 0, ZeroDivisionError), (lambda cls: ["text"], TypeError)])
def test_registry_errors_propagate(tree, parents, error):
    broken = record(type("Broken", (base.Object,), {"parent_kinds": classmethod(parents)}))
    with pytest.raises(error):
        manager.KindRegistry(types.SimpleNamespace(plugin_manager=Plugins([broken])))


# ---------------------------------------------------------------------------
# Building children


def test_kind_choice_by_weight(tree):
    light, heavy, middle = weighted("Light", 10), weighted("Heavy", 50), weighted("Middle", 30)
    tree.use_kinds(*TEST_KINDS, light, heavy, middle)
    assert type(tree.module("app", symbol=source("m"), m=Marked())["m"]) is heavy
    first, second = weighted("First", 50), weighted("Second", 50)
    tree.use_kinds(*TEST_KINDS, first, second)
    assert type(tree.module("app", symbol=source("m"), m=Marked())["m"]) is second


def test_members_without_a_node(tree, logged):
    live = types.ModuleType("app")
    live.__dict__.clear()
    live.__dict__.update(a=1, itself=live, b=2)
    mod = tree.node(live, source("a", "itself", "b"))
    assert list(mod.children) == ["a", "b"]
    tree.use_kinds(ModuleNode, Dict)  # nothing accepts a plain value now
    mod = tree.node(live, source("a", "itself", "b"))
    assert mod.children == {} and not logged.records


def test_unplaced_container_and_filtered_members(tree):
    calls = []
    asker = weighted("Asker", 1, calls)

    @record
    class Picky(Dict):
        def include_member(self, sym, obj):
            return sym == "skip"

    tree.use_kinds(*TEST_KINDS, asker, Picky)
    lonely = Dict(module=None, py_obj={"m": Marked()}, sym="d", parent=None)
    lonely.build_children()
    assert lonely.children["m"].TYPE_NAME == "Asker"
    unplaced = type("Unplaced", (Dict,), {})
    node = unplaced(module=None, py_obj={"m": Marked()}, sym="u", parent=None)
    node.build_children()
    assert node.children == {}
    calls.clear()
    picky = Picky(module=None, py_obj={"skip": Marked(), "keep": Marked()}, sym="p", parent=None)
    picky.build_children()
    assert list(picky.children) == ["keep"] and [c[1] for c in calls] == ["keep"]


def test_depth_first_build_and_flat_views(tree):
    order = []

    @record
    class Tracing(Value):
        def __post_init__(self):
            super().__post_init__()
            order.append(self.sym)

    tree.use_kinds(ModuleNode, Tracing, Dict)
    mod = tree.module("app", symbol=source("c", "z"), c={"d": 1, "e": {"f": 2}}, z=3)
    assert order == ["d", "f", "z"]
    assert mod.tree_lines() == ["app.c: Dict", "app.c.d: Value", "app.c.e: Dict", "app.c.e.f: Value", "app.z: Value"]
    assert list(mod.collect_descendants()) == ["app.c", "app.c.d", "app.c.e", "app.c.e.f", "app.z"]
    empty = Dict(module=mod, py_obj={}, sym="none", parent=mod)
    assert empty.tree_lines() == [] and empty.collect_descendants() == {}


def test_lookups(tree):
    mod = tree.module("app", symbol=source("a", "b", "n"), a={"x": {"y": 1}}, b={"x": 2, "z": [3]}, n=4)
    a, b = mod["a"], mod["b"]
    assert mod.find_by_path("a") is a and mod.find_by_path("a.x.y") is a["x"]["y"]
    assert mod.find_by_path("") is None and mod.find_by_path("n.real") is None and mod.find_by_path("q") is None
    assert a["x"].resolve_name("b") is b and a["x"].resolve_name("missing") is None
    assert b.find_by_py_obj(b.py_obj) is b and b.find_by_py_obj(mod.py_obj.n) is mod["n"]
    assert mod.find_by_py_obj(a["x"]["y"].py_obj) is None  # grandchildren are not looked at
    shared = mod.py_obj.b["z"]
    mod.py_obj.a["x"]["w"] = shared
    mod.py_obj.a["late"] = shared
    a.children.clear()
    a.build_children()
    # A direct child wins over a deeper one that comes earlier; deeper ones are found depth first.
    assert a.find_descendant("?", shared) is a["late"] and mod.find_descendant("?", shared) is a["late"]
    assert b.find_descendant("?", shared) is b["z"] and mod.find_descendant("?", object()) is None
    with pytest.raises(KeyError, match="nothing"):
        mod["nothing"]


def test_dump_and_add_child(tree, logged):
    mod = tree.module("app", symbol=source("A"), A={})
    key = (1, 2)
    assert mod.dump("x") == "x" and mod.dump(key) is key and mod["A"].dump("x") == "A.x"
    mod.add_child(None)
    assert list(mod.children) == ["A"] and logged.texts() == [("ERROR", "Attempted to add None as child")]


def test_building_again_keeps_positions(tree):
    mod = tree.module("app", symbol=source("a", "b"), a=1, b=2)
    first = dict(mod.children)
    del mod.py_obj.a
    mod.py_obj.a = 10
    mod.build_children()
    assert list(mod.children) == ["a", "b"] and mod["a"] is not first["a"] and mod["a"].py_obj == 10


def test_without_a_core(monkeypatch):
    monkeypatch.delattr(builtins, app_constants.CORE_BUILTIN_NAME, raising=False)
    node = Dict(module=None, py_obj={"a": 1}, sym="d", parent=None)
    with pytest.raises(RuntimeError, match="Core not ready"):
        node.build_children()
    with pytest.raises(NotImplementedError):
        base.Container.members(node)


# ---------------------------------------------------------------------------
# Comparing an old and a new tree


def test_compare_empty_containers(tree, logged):
    old, new = tree.module("app"), tree.module("app")
    assert old.compare(new) == []
    record_, = logged.records
    assert record_.msg == "Comparing container objects"
    assert record_.data == {"container": "app", "old": [], "new": []}


def test_compare_pairs_by_name(tree, logged):
    tree.core.module_registry = collections.defaultdict(dict)
    tree.core.source_registry.users["app.changed"] = [types.SimpleNamespace(fullname="user", path="user.py")]
    tree.core.module_registry["user.py"]["user"] = user = types.SimpleNamespace(fullname="user")
    names = source("kept", "changed", "gone", "renamed", "table")
    old = tree.module("app", symbol=names, kept=1, changed=[1], gone=2, renamed=3, table={"k": 1, "j": 2})
    new = tree.module("app", symbol=source("kept", "changed", "added", "named", "table"),
                      kept=1, changed=[2], added=4, named=3, table={"k": 2, "i": 0})
    actions = old.compare(new)
    assert [str(a) for a in actions] == [
        "Add Value: app.added", "Add Value: app.named",
        "Delete Value: app.gone", "Delete Value: app.renamed",
        "Update Value: app.changed",
        "Add Value: app.table.i", "Delete Value: app.table.j", "Update Value: app.table.k",
        "Update Module: user",  # the user of `changed` (priority 50) comes last
    ]
    assert actions[0].parent is old and actions[-1].obj is user
    assert logged.records[0].data["old"] == ["kept: Value", "changed: Value", "gone: Value", "renamed: Value",
                                             "table: Dict"]


def test_compare_replaces_a_name_moved_between_modules(tree):
    imported = [1]
    old = tree.module("app", symbol=source("x", "y", foreign=["x"]), x=imported, y=imported)
    new = tree.module("app", symbol=source("x", "y", foreign=["y"]), x=[1], y=[2])
    actions = old.compare(new)
    assert [repr(a) for a in actions] == ["Delete Foreigner: app.x", "Add Value: app.x",
                                          "Delete Value: app.y", "Add Foreigner: app.y"]
    assert actions[1].parent is old and actions[1].obj is new["x"]
    both = tree.module("app", symbol=source("x", foreign=["x"]), x=[1])
    assert [repr(a) for a in both.compare(tree.module("app", symbol=source("x", foreign=["x"]), x=[2]))] == [
        "Update Foreigner: app.x"]


def test_compare_failures(tree, logged):
    old = tree.module("app", symbol=source("t"), t={"k": 1})
    # A container compared with another kind of node is a change of kind the user made, refused by name.
    with pytest.raises(errors.InternalError) as caught:
        old.compare(Value(module=old, py_obj=1, sym="app", parent=None))
    assert caught.value.data == {"reason": "Changed kind of value", "value": "app", "old_kind": "module",
                                 "new_kind": "int"}
    assert not logged.records
    with pytest.raises(errors.InternalError):
        old.compare(tree.module("app", symbol=source("t"), t=1))  # a container compared with a plain value


# ---------------------------------------------------------------------------
# Source order


def test_source_order(tree):
    mod = tree.module("app", build=False, symbol=source("beta", "alpha", "omega"))
    members = {"gamma": 3, "alpha": 1, "delta": 4, "beta": 2}
    assert list(mod.in_source_order(members)) == ["delta", "gamma", "beta", "alpha"]
    plain = tree.module("app", build=False, symbol=source())
    assert list(plain.in_source_order({"b": 1, "c": 2, "a": 3})) == ["a", "b", "c"]
    mod.py_obj.__dict__.update(members)
    assert list(mod.members()) == ["delta", "gamma", "beta", "alpha"]


def test_source_order_with_many_members(tree):
    names = [f"n{i:05d}" for i in range(10001)]  # the last missing name ranks 10000
    mod = tree.module("app", build=False, symbol=source("src"))
    order = list(mod.in_source_order(dict.fromkeys(["src", *names])))
    assert order[:10000] == names[:10000] and order[10000:] == ["src", names[10000]]


class _Mapping(dict):
    """Members whose order is worked out as for any mapping."""


@pytest.mark.parametrize("defined, members", [
    (["beta", "alpha", "omega"], ["gamma", "alpha", "delta", "beta", "__doc__"]),
    # A name defined twice keeps its first place; names the key lacks sort by code points.
    (["b", "a", "b"], ["é", "a", "b", "z", "Z", "ä", "_", "b2"]),
    ([], ["b", "c", "a"]),
])
def test_source_order_of_a_model_key(tree, defined, members):
    from kavesto.trellic.source import source_model as sm

    def key(kind, name, fullname):
        info = sm.BaseInfo(["x = 1\n"])
        info.lineno = 1
        return kind.Key(name, fullname, info, "Module" if kind is sm.SourceBlock else "Function")

    symbol = key(sm.SourceBlock, "app", "app")
    for name in defined:
        symbol.append_child(key(sm.SourceFunction, name, "app." + name))
    mod = tree.module("app", build=False, symbol=symbol)
    given = dict.fromkeys(members)
    order = list(mod.in_source_order(_Mapping(given)))
    assert list(mod.in_source_order(given)) == order
    assert list(mod.in_source_order(types.MappingProxyType(given))) == order
    firsts = list(dict.fromkeys(defined))
    assert order == sorted(m for m in members if m not in firsts) + [d for d in firsts if d in members]


def test_sourced_nodes(tree):
    @record
    class Sourced(base.SourcedContainer):
        TYPE_NAME = "Sourced"

        @classmethod
        def is_candidate(cls, sym, py_obj, container=None):
            return isinstance(py_obj, Marked)

    tree.use_kinds(*TEST_KINDS, Sourced)
    symbol = Symbol("K", [Symbol("known"), Symbol("odd", truth=False)])
    body = {"known": Marked(), "odd": Marked(), "new": Marked(), "d": {"inside": Marked()}}
    cls = tree.module("app", symbol=Symbol("app", [symbol]), K=type("K", (), body))["K"]
    assert cls.source_symbol is symbol and cls["known"].source_symbol is symbol.children["known"]
    assert cls["odd"].source_symbol is symbol.children["odd"]  # kept although it tests false
    assert cls["new"].source_symbol is None and "inside" not in cls["d"].children  # no node outside sources


@pytest.mark.parametrize("name, foreign", [("mine", False), ("missing", True), ("odd", True), ("taken", True)])
def test_foreign_members(tree, name, foreign):
    mod = tree.module("app", build=False, symbol=source("mine", "odd", "taken", unknown=["odd"], foreign=["taken"]))
    assert mod.is_foreign_member(name) is foreign


def test_source_order_from_a_parsed_file(tree, tmp_path):
    from kavesto.trellic.source import source_model as sm
    tree.core.root = tmp_path
    registry = tree.core.source_registry = sm.SourceRegistry(tree.core)
    path = tmp_path / "app.py"
    text = "def b():\n    pass\n\nclass A:\n    def m(self):\n        pass\n"
    path.write_text(text)
    parsed = registry.add_module(path=path, fullname="app")
    parsed.parse_source()
    live = types.ModuleType("app")
    exec(compile(text, str(path), "exec"), live.__dict__)
    mod = tree.node(live, parsed.key)
    names = list(mod.children)  # names the source lacks come first, in text order
    assert names[-2:] == ["b", "A"] and names[:-2] == sorted(names[:-2]) and "__builtins__" in names
    assert list(mod["A"].children)[-1] == "m" and mod["A"]["m"].fullname == "app.A.m"


def test_kinds_that_replace_the_builders_hooks(tree):
    seen = []

    @record
    class Custom(Dict):
        def create_child(self, sym, py_obj):
            seen.append(("create", sym))
            return super().create_child(sym=sym, py_obj=py_obj)

        def add_child(self, child):
            seen.append(("add", child.name))
            super().add_child(child)

        def build_children(self):
            seen.append(("build", self.name))
            super().build_children()

        @property
        def child_kinds(self):
            return [Value, Custom]

        def compare(self, new):
            return [types.SimpleNamespace(PRIORITY=100, text="compared " + self.name)]

    tree.use_kinds(*TEST_KINDS, Custom)
    top = Custom(module=None, py_obj={"a": 1, "inner": {"b": 2}}, sym="top", parent=None)
    top.build_children()
    assert seen == [("build", "top"), ("create", "a"), ("add", "a"), ("create", "inner"), ("add", "inner"), ("build", "inner"),
                    ("create", "b"), ("add", "b")]
    old = tree.module("app", symbol=source("c"), c={})
    old.children["c"] = Custom(module=old, py_obj={}, sym="c", parent=old)
    new = tree.module("app", symbol=source("c"), c={})
    assert [a.text for a in old.compare(new)] == ["compared c"]
