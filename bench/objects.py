"""Cost of the object tree on the reload path: building the trees of a module
with 2,000 members and comparing them, and a deep update over a large heap.

    /usr/bin/python3 bench/objects.py

Goals: building the tree of a 2,000-member module under 25 ms and comparing two
such trees under 50 ms (the kinds here are small Python classes: their own
hooks are part of the figure, and so is the anonymiser's work for the
comparison's log record); a deep update (execute and revert) over a heap of
100,000 collector-tracked objects under 10 ms.
"""
import builtins
import collections
import gc
import sys
import time
import types
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
from timing import best_and_median  # noqa: E402
sys.path.insert(0, str(REPO / "tests"))

from kavesto.trellic import app_constants  # noqa: E402
from kavesto.trellic.diagnostics.logger import app_log  # noqa: E402
from kavesto.trellic.objects import base, manager, modules  # noqa: E402
from objects_testing import ModuleNode, Registry, Symbol, record  # noqa: E402


@record
class Variable(base.Object):
    TYPE_NAME = "Variable"

    @classmethod
    def is_candidate(cls, sym, py_obj, container=None):
        return not isinstance(py_obj, (dict, type))


@record
class Dictionary(base.Container):
    TYPE_NAME = "Dictionary"

    @classmethod
    def is_candidate(cls, sym, py_obj, container=None):
        return isinstance(py_obj, dict)

    def members(self):
        return self.py_obj


@record
class Klass(base.SymbolicContainer):
    TYPE_NAME = "Class"

    @classmethod
    def is_candidate(cls, sym, py_obj, container=None):
        return isinstance(py_obj, type)

    def include_member(self, sym, obj):
        return sym.startswith("__")


def make_core():
    plugins = types.SimpleNamespace(collect_extra_kinds=lambda: [ModuleNode, Variable, Dictionary, Klass])
    core = types.SimpleNamespace(plugin_manager=plugins, source_registry=Registry(),
                                 module_registry=collections.defaultdict(dict))
    setattr(builtins, app_constants.CORE_BUILTIN_NAME, core)
    modules.Module = ModuleNode
    core.kind_registry = manager.KindRegistry(core)
    return core


def generated_module(version):
    """2,000 members: numbers, texts, lists, small dictionaries and classes;
    one member in a hundred differs between versions."""
    live = types.ModuleType("generated")
    live.__dict__.clear()
    names = []
    for i in range(2000):
        name = f"m{i:04d}"
        names.append(name)
        changed = version if i % 100 == 0 else 0
        kind = i % 5
        if kind == 0:
            value = i + changed
        elif kind == 1:
            value = f"text {i} {changed}"
        elif kind == 2:
            value = [i, changed]
        elif kind == 3:
            value = {"a": i, "b": changed}
        else:
            value = type(name, (), {"x": i, "y": changed, "f": lambda self: 1})
        setattr(live, name, value)
    symbol = Symbol("generated", [Symbol(n, [Symbol("x"), Symbol("y"), Symbol("f")]) for n in names])
    symbol.fullname = "generated"
    return live, symbol


def tree(core, live, symbol):
    node = ModuleNode(module=None, py_obj=live, sym="generated", parent=None, source_symbol=symbol,
                      path=Path("generated.py"), source_registry=core.source_registry)
    node.build_children()
    return node


def bench_trees(core):
    old_live, old_symbol = generated_module(0)
    new_live, new_symbol = generated_module(1)
    old = tree(core, old_live, old_symbol)
    new = tree(core, new_live, new_symbol)
    count = len(old.collect_descendants())
    actions = old.compare(new)
    build = best_and_median(lambda: tree(core, new_live, new_symbol), 15)
    compare = best_and_median(lambda: old.compare(new), 15)
    print(f"tree of a 2,000-member module ({count} nodes): build {build[0] * 1e3:.1f} ms "
          f"(median {build[1] * 1e3:.1f}), compare {compare[0] * 1e3:.1f} ms (median {compare[1] * 1e3:.1f}), "
          f"{len(actions)} actions")


def bench_deep_update(core):
    class Thing:
        pass

    mod_live, symbol = types.ModuleType("heap"), Symbol("heap", [Symbol("target")])
    symbol.fullname = "heap"
    node = ModuleNode(module=None, py_obj=mod_live, sym="heap", parent=None, source_symbol=symbol,
                      path=Path("heap.py"), source_registry=core.source_registry)
    old, new = Thing(), Thing()
    mod_live.target = old
    heap = []
    shared = []
    for i in range(100_000):  # every one of them tracked by the collector
        kind = i % 4
        if kind == 0:
            heap.append({"k": i, "l": shared})
        elif kind == 1:
            heap.append([i, str(i)])
        elif kind == 2:
            t = Thing()
            t.v = i
            heap.append(t)
        else:
            heap.append((i, shared))
    for i in range(0, 100_000, 10_000):  # ten dictionaries among them refer to the old object
        heap[i]["ref"] = old
    gc.collect()
    print(f"objects tracked by the collector: {len(gc.get_objects()):,}")
    old_node = Variable(module=node, py_obj=old, sym="target", parent=node)
    new_node = Variable(module=node, py_obj=new, sym="target", parent=node)

    def run():
        # The records of the previous run are garbage (an action and its records
        # form a cycle); a collection lets them go before the clock starts.
        gc.collect()
        started = time.perf_counter()
        action = base.Object.DeepUpdate(obj=old_node, new=new_node)
        action.execute([])
        assert mod_live.target is new
        action.revert()
        assert mod_live.target is old
        elapsed = time.perf_counter() - started
        run.patches = collections.Counter(type(p.py_obj).__name__ for p in action.patches)
        return elapsed

    times = sorted(run() for _ in range(9))
    timing = (times[0], times[len(times) // 2])
    scan = best_and_median(lambda: gc.get_referrers(old), 9)
    print(f"deep update over the heap: execute+revert {timing[0] * 1e3:.1f} ms (median {timing[1] * 1e3:.1f}), "
          f"entries rebound by referrer type {dict(run.patches)}; one referrer scan alone {scan[0] * 1e3:.1f} ms")


def main():
    app_log._logger.disabled = True
    core = make_core()
    bench_trees(core)
    bench_deep_update(core)


if __name__ == "__main__":
    main()
