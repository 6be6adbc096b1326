"""Start-up cost of `python3 -m kavesto run`: the time from starting the tool to
the end of a program that does nothing, against the plain interpreter running
the same file, and the launcher mode (a child interpreter per run).

    /usr/bin/python3 bench/run_startup.py [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PYTHON = "/usr/bin/python3"
REPO = Path(__file__).resolve().parent.parent


def timed(argv, cwd, env):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "app.py").write_text("pass\n")
        (root / ".kavesto").mkdir()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "PYTHONPATH": str(REPO),
               "PYTHONDONTWRITEBYTECODE": "1", "DM_PRINTLOGO": "False"}
        cases = {
            "plain interpreter": ([PYTHON, "app.py"], env),
            "kavesto run": ([PYTHON, "-m", "kavesto", "run", "app.py"], env),
            "kavesto run, launcher": ([PYTHON, "-m", "kavesto", "run", "app.py"], {**env, "DM_FULLRELOADONDESYNC": "True"}),
        }
        for name, (argv, case_env) in cases.items():
            timed(argv, root, case_env)  # warm the file cache
            samples = [timed(argv, root, case_env) for _ in range(runs)]
            print(f"{name:24s} median {statistics.median(samples) * 1000:7.1f} ms  "
                  f"min {min(samples) * 1000:7.1f} ms  ({runs} runs)")


if __name__ == "__main__":
    main()
