"""Start-up cost of `python3 -m kavesto run` against the plain interpreter
running the same program, measured in the same run (runs interleaved, medians):
a hello world, 200 small modules (warm: the caches of an earlier run in place,
the plain interpreter's bytecode files included; cold: none), and Django's
`manage.py check`; with the peak memory of the hello world. Also the launcher
mode (a child interpreter per run).

    /usr/bin/python3 bench/run_startup.py [runs] [WORD...]

WORDs keep only the workloads whose names hold one of them ("hello", "Django").

Goals: hello world at most 100 ms; 200 modules warm at most 3x plain, cold at
most 10x; Django check at most 1.15x; hello world memory at most 20 MB above
plain.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PYTHON = "/usr/bin/python3"
REPO = Path(__file__).resolve().parent.parent
TOOL = [PYTHON, "-m", "kavesto", "run"]


def timed(argv, cwd, env, before=None):
    """(seconds, peak resident set in MB) of one run."""
    if before:
        before()
    start = time.perf_counter()
    child = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    took = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{argv} failed with {child.returncode} in {cwd}")
    return took, usage.ru_maxrss / 1024


def modules_project(root, count=200):
    pkg = root / "pkg"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    for i in range(count):
        (pkg / f"m{i}.py").write_text(
            f'"""Module {i}."""\nimport os\n\nVALUE = {i}\n\n\ndef f{i}(x):\n    return x + VALUE\n\n\n'
            f"class C{i}:\n    def m(self):\n        return f{i}(1)\n")
    (root / "app.py").write_text("".join(f"import pkg.m{i}\n" for i in range(count)))


def django_project(root):
    root.mkdir()
    subprocess.run([PYTHON, "-m", "django", "startproject", "site_", str(root)], check=True,
                   stdout=subprocess.DEVNULL)


def pycaches(root):
    def clear():
        for cache in list(root.rglob("__pycache__")):
            shutil.rmtree(cache)
    return clear


def compiled(root):
    """Puts the plain interpreter's bytecode files in place: a warm plain run
    finds them, whatever a cold case removed before it."""
    def write():
        subprocess.run([PYTHON, "-m", "compileall", "-q", str(root)], check=True, stdout=subprocess.DEVNULL)
    return write


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    words = [word.lower() for word in sys.argv[2:]]
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp), "PYTHONPATH": str(REPO),
               "DM_PRINTLOGO": "False"}
        hello, modules, django = tmp / "hello", tmp / "modules", tmp / "django"
        hello.mkdir()
        (hello / "app.py").write_text('print("hello")\n')
        modules_project(modules)
        django_project(django)
        for root in (hello, modules, django):
            (root / ".kavesto").mkdir()
        data = modules / ".kavesto"

        def cold_tool():
            shutil.rmtree(data)
            data.mkdir()
            pycaches(modules)()

        cases = [
            ("hello world", "plain", [PYTHON, "app.py"], hello, None),
            ("hello world", "kavesto run", TOOL + ["app.py"], hello, None),
            ("hello world", "kavesto run, launcher", TOOL + ["app.py"], hello, "launcher"),
            ("200 modules, warm", "plain", [PYTHON, "app.py"], modules, compiled(modules)),
            ("200 modules, warm", "kavesto run", TOOL + ["app.py"], modules, None),
            ("200 modules, cold", "plain", [PYTHON, "app.py"], modules, pycaches(modules)),
            ("200 modules, cold", "kavesto run", TOOL + ["app.py"], modules, cold_tool),
            ("Django manage.py check", "plain", [PYTHON, "manage.py", "check"], django, None),
            ("Django manage.py check", "kavesto run", TOOL + ["manage.py", "check"], django, None),
        ]
        if words:
            cases = [case for case in cases if any(word in case[0].lower() for word in words)]
        samples = {(w, c): [] for w, c, *_ in cases}
        memory = {(w, c): [] for w, c, *_ in cases}
        for _, _, argv, cwd, before in cases:  # warm the file cache and the tool's caches
            timed(argv, cwd, {**env, "DM_FULLRELOADONDESYNC": "True"} if before == "launcher" else env,
                  before if callable(before) else None)
        for _ in range(runs):
            for workload, case, argv, cwd, before in cases:
                case_env = {**env, "DM_FULLRELOADONDESYNC": "True"} if before == "launcher" else env
                took, peak = timed(argv, cwd, case_env, before if callable(before) else None)
                samples[(workload, case)].append(took)
                memory[(workload, case)].append(peak)
        plain = {}
        for workload, case, *_ in cases:
            median = statistics.median(samples[(workload, case)])
            peak = max(memory[(workload, case)])
            if case == "plain":
                plain[workload] = (median, peak)
            base, base_peak = plain[workload]
            print(f"{workload:24s} {case:22s} median {median * 1e3:7.1f} ms  {median / base:5.2f}x"
                  f"  peak memory {peak:5.1f} MB (+{peak - base_peak:4.1f})")


if __name__ == "__main__":
    main()
