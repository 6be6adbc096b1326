"""Import time of a generated project of 200 modules (a package of 10 packages of
20 modules, each with functions, a class and relative imports), measured inside
the program around its one `import`: under the plain interpreter, and under
`kavesto run` with the modules watched (first run on an empty cache, then with
the tool's caches warm) and with them ignored (the managed loader passes them to
the interpreter's own loading).

    /usr/bin/python3 bench/import_hook.py [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

PYTHON = "/usr/bin/python3"
REPO = Path(__file__).resolve().parent.parent
PACKAGES, MODULES = 10, 20

MODULE = '''"""Module {p}.{m}."""
import math
from . import m{prev} as previous


def area_{m}(r):
    return math.pi * r * r + {m}


def combine_{m}(a, b=2, *rest, **options):
    total = a + b + sum(rest)
    for key, value in options.items():
        total += len(key) * value
    return total


class Shape{m}:
    sides = {m}

    def __init__(self, size):
        self.size = size

    def scaled(self, factor):
        return Shape{m}(self.size * factor)

    @property
    def perimeter(self):
        return self.sides * self.size


TABLE = {{i: area_{m}(i) for i in range(5)}}
'''

MAIN = '''import sys, time
start = time.perf_counter()
import gen
print("IMPORT", (time.perf_counter() - start) * 1000)
'''


def generate(root):
    gen = root / "gen"
    gen.mkdir()
    (gen / "__init__.py").write_text("".join(f"from . import p{p}\n" for p in range(PACKAGES)))
    for p in range(PACKAGES):
        package = gen / f"p{p}"
        package.mkdir()
        (package / "__init__.py").write_text("".join(f"from . import m{m}\n" for m in range(MODULES)))
        for m in range(MODULES):
            text = MODULE.format(p=p, m=m, prev=max(m - 1, 0))
            if m == 0:
                text = text.replace("from . import m0 as previous\n", "")
            (package / f"m{m}.py").write_text(text)
    (root / "app.py").write_text(MAIN)


def import_ms(argv, cwd, env):
    out = subprocess.run(argv, cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout
    return next(float(line.split()[1]) for line in out.splitlines() if line.startswith("IMPORT "))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        home = Path(tmp) / "home"
        root.mkdir()
        home.mkdir()
        generate(root)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "PYTHONPATH": str(REPO),
               "PYTHONDONTWRITEBYTECODE": "1", "DM_PRINTLOGO": "False"}
        plain = [PYTHON, "app.py"]
        tool = [PYTHON, "-m", "kavesto", "run", "app.py"]

        def cold():
            shutil.rmtree(home / ".kavesto", ignore_errors=True)  # the cache key
            shutil.rmtree(root / ".kavesto", ignore_errors=True)  # the caches
            return import_ms(tool, root, env)

        cases = {
            "plain interpreter": lambda: import_ms(plain, root, env),
            "kavesto run, cold caches": cold,
            "kavesto run, warm caches": lambda: import_ms(tool, root, env),
        }
        results = {}
        for name, case in cases.items():
            case()  # warm the file cache (and, for the warm case, the tool's caches)
            results[name] = [case() for _ in range(runs)]
        (root / "kavesto_config.py").write_text(
            "from kavesto.trellic.config import BaseConfig\n\n"
            "class Config(BaseConfig):\n    ignored_paths = ['**/gen/**']\n")
        import_ms(tool, root, env)
        results["kavesto run, modules ignored"] = [import_ms(tool, root, env) for _ in range(runs)]
        base = statistics.median(results["plain interpreter"])
        for name, samples in results.items():
            median = statistics.median(samples)
            print(f"{name:30s} median {median:8.1f} ms  min {min(samples):8.1f} ms  "
                  f"x{median / base:5.1f}  ({runs} runs, {PACKAGES * MODULES} modules)")


if __name__ == "__main__":
    main()
