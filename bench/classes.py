"""Cost of the class-member kinds on the reload path: the trees of a real module
with 100 classes of 20 members each (plain, decorated and cached methods, class
and static methods, properties, a lambda, class values; every fifth class a
dataclass), parsed by the source model and run from its file, built with the
package's kinds, and compared with a new version in which a few method bodies
changed.

    /usr/bin/python3 bench/classes.py
"""
import collections
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))

from members import best, make_core, tree, version  # noqa: E402
from kavesto.trellic.diagnostics.logger import app_log  # noqa: E402


def member(c, j, changed):
    body = f"        return self.size + {j} + {changed}"
    kinds = [
        [f"    def m{j:02d}(self, a=1, *, k=None):", body],
        ["    @deco", f"    def m{j:02d}(self):", body],
        ["    @functools.lru_cache()", f"    def m{j:02d}(self, n):", body],
        ["    @classmethod", f"    def m{j:02d}(cls):", f"        return {j} + {changed}"],
        ["    @staticmethod", f"    def m{j:02d}():", f"        return {j} + {changed}"],
        ["    @property", f"    def m{j:02d}(self):", body],
        [f"    m{j:02d} = lambda self: {j} + {changed}"],
        [f"    m{j:02d} = {j}"],
    ]
    return kinds[j % len(kinds)] + [""]


def text(version):
    lines = ["import dataclasses", "import functools", "", "",
             "def deco(f):", "    @functools.wraps(f)", "    def wrapper(*args):", "        return f(*args)",
             "    return wrapper", "", ""]
    for c in range(100):
        if c % 5 == 0:
            lines += ["@dataclasses.dataclass", f"class C{c:03d}:", "    size: int = 0", ""]
        else:
            lines += [f"class C{c:03d}:", "    size = 0", ""]
        for j in range(1, 20):
            lines += member(c, j, version if (c % 25 == 3 and j < 4) else 0)
        lines.append("")
    return "\n".join(lines) + "\n"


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
        nodes = old.collect_descendants()
        counts = collections.Counter(type(n).__name__ for n in nodes.values())
        build = best(lambda: tree(core, new_live, new_key, path), 15)
        compare = best(lambda: old.compare(new), 15)
        print(f"module of {len(old.children)} classes, {len(nodes)} nodes {dict(counts)}")
        print(f"build one tree {build[0] * 1e3:.1f} ms (median {build[1] * 1e3:.1f}); "
              f"compare two trees {compare[0] * 1e3:.1f} ms (median {compare[1] * 1e3:.1f}); "
              f"{len(actions)} actions: {collections.Counter(a.describe().split(':')[0] for a in actions)}")


if __name__ == "__main__":
    main()
