"""Cost of the module-member kinds on the reload path: the trees of a real module
with 500 functions (and a few values), parsed by the source model and run from
its file, built with the package's kinds, and compared with a new version in
which 10 function bodies changed.

    /usr/bin/python3 bench/members.py

Goal: comparing the two trees under 20 ms, building one under 30 ms.
"""
import builtins
import collections
import sys
import tempfile
import types
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
from timing import best_and_median  # noqa: E402
sys.path.insert(0, str(REPO / "tests"))

from kavesto.trellic import app_constants  # noqa: E402
from kavesto.trellic.diagnostics.logger import app_log  # noqa: E402
from kavesto.trellic.objects import manager, modules  # noqa: E402
from kavesto.trellic.source import source_model as sm  # noqa: E402
from members_testing import LiveModule  # noqa: E402
from objects_testing import Plugins  # noqa: E402


def text(version):
    lines = ["import functools", "", "LIMITS = {'low': 1, 'high': 10}", "ORDER = [1, 2, 3]", ""]
    for i in range(500):
        changed = version if i % 50 == 10 else 0
        if i % 25 == 0:
            lines.append("@functools.lru_cache()")
        lines += [f"def f{i:03d}(a, b={i}, *, c=None):", f"    total = a + b + {changed}",
                  "    for k in range(3):", "        total += k", "    return total", ""]
    return "\n".join(lines) + "\n"


def make_core(root):
    core = types.SimpleNamespace(root=root, plugin_manager=Plugins([LiveModule]),
                                 module_registry=collections.defaultdict(dict))
    setattr(builtins, app_constants.CORE_BUILTIN_NAME, core)
    modules.Module = LiveModule
    core.source_registry = sm.SourceRegistry(core)
    core.kind_registry = manager.KindRegistry(core)
    return core


def version(core, path, source):
    path.write_text(source, encoding="utf-8")
    parsed = core.source_registry.add_module(path=path, fullname="generated")
    parsed.parse_source()
    core.source_registry.register(parsed.key)
    parsed.build_children()
    live = types.ModuleType("generated")
    live.__file__ = str(path)
    exec(compile(source, str(path), "exec"), live.__dict__)
    return live, parsed.key


def tree(core, live, key, path):
    node = LiveModule(module=None, py_obj=live, sym="generated", parent=None, source_symbol=key, path=path,
                      source_registry=core.source_registry)
    node.build_children()
    return node


def main():
    app_log._logger.disabled = True
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        core = make_core(root)
        path = root / "generated.py"
        old_live, old_key = version(core, path, text(0))
        new_live, new_key = version(core, path, text(1))
        old = tree(core, old_live, old_key, path)
        new = tree(core, new_live, new_key, path)
        actions = old.compare(new)
        counts = collections.Counter(type(n).__name__ for n in old.children.values())
        build = best_and_median(lambda: tree(core, new_live, new_key, path), 15)
        compare = best_and_median(lambda: old.compare(new), 15)
        print(f"module of {len(old.children)} members {dict(counts)}")
        print(f"build one tree {build[0] * 1e3:.1f} ms (median {build[1] * 1e3:.1f}); "
              f"compare two trees {compare[0] * 1e3:.1f} ms (median {compare[1] * 1e3:.1f}); "
              f"{len(actions)} actions: {collections.Counter(a.describe().split(':')[0] for a in actions)}")


if __name__ == "__main__":
    main()
