"""What the guards cost a running program: call-heavy workloads timed inside a
program run under `python3 -m kavesto run` (pydevd importable, so its modules
are guarded) against the same program run by the plain interpreter, the two
runs interleaved, each workload's best time of all runs taken.

    /usr/bin/python3 bench/call_cost.py [runs]

Goal: function calls, method calls and recursion at most 1.1x plain.
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

PYTHON = "/usr/bin/python3"
REPO = Path(__file__).resolve().parent.parent

WORKLOADS = '''\
import time


def f(a, b):
    return a


class C:
    def m(self, a):
        return a


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def calls():
    for i in range(1_000_000):
        f(i, 2)


def methods():
    c = C()
    for i in range(1_000_000):
        c.m(i)


def recursion():
    fib(27)


def loop():
    total = 0
    for i in range(1_000_000):
        total += i
    return sum(x for x in range(300_000)) + sum(map(lambda x: x, range(300_000)))


for name, work in [("1M function calls", calls), ("1M method calls", methods), ("recursion, fib(27)", recursion),
                   ("loop, generator, lambdas", loop)]:
    best = None
    for _ in range(3):
        start = time.perf_counter()
        work()
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    print(f"{name}\\t{best}", flush=True)
'''


def timings(argv, cwd, env):
    out = subprocess.run(argv, cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout
    return {name: float(value) for name, value in (line.split("\t") for line in out.splitlines() if "\t" in line)}


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "work.py").write_text(WORKLOADS)
        (root / "app.py").write_text("import work\n")
        (root / ".kavesto").mkdir()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "PYTHONPATH": str(REPO),
               "PYTHONDONTWRITEBYTECODE": "1", "DM_PRINTLOGO": "False"}
        cases = {"plain": [PYTHON, "app.py"], "kavesto run": [PYTHON, "-m", "kavesto", "run", "app.py"]}
        best = {case: {} for case in cases}
        for _ in range(runs):
            for case, argv in cases.items():
                for name, took in timings(argv, root, env).items():
                    best[case][name] = min(took, best[case].get(name, took))
        for name, plain in best["plain"].items():
            tool = best["kavesto run"][name]
            print(f"{name:26s} plain {plain * 1e3:7.1f} ms  under the tool {tool * 1e3:7.1f} ms  {tool / plain:5.2f}x")


if __name__ == "__main__":
    main()
