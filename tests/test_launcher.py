"""The launcher: with `full_reload_on_desync` on, `run` starts the program in a
child interpreter, starts it again after every full reload (exit code 3), passes
signals on and ends with the child's code."""
import json
import os
import signal
import time

import pytest


# Each start of the program appends what it sees to runs.jsonl, then ends with the
# next code of codes.txt (the last one stays).
RECORDING_APP = """
import gc, json, os, sys
from pathlib import Path
runs = Path("runs.jsonl")
codes = Path("codes.txt").read_text().split()
n = len(runs.read_text().splitlines()) if runs.exists() else 0
with runs.open("a") as f:
    f.write(json.dumps({"argv": sys.argv, "cwd": os.getcwd(), "dm_run": os.environ.get("DM_RUN"),
                        "marker": os.environ.get("MARKER"), "pid": os.getpid(), "ppid": os.getppid(),
                        "collecting": gc.isenabled()}) + "\\n")
sys.exit(int(codes[min(n, len(codes) - 1)]))
"""

LOOPING_APP = """
import os, time
print("child", os.getpid(), flush=True)
while True:
    time.sleep(0.05)
"""


def launcher_env(project, **extra):
    return project.env(DM_FULLRELOADONDESYNC="True", **extra)


def gone(pid: int, timeout: float = 10) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("codes, final", [("3 3 0", 0), ("3 1", 1), ("7", 7)])
def test_child_is_restarted_after_a_full_reload(project, codes, final):
    project.write("app.py", RECORDING_APP)
    project.write("codes.txt", codes)
    result = project.kavesto("run", "app.py", "a", "--flag", env=launcher_env(project, MARKER="kept"))
    assert result.returncode == final, result.stderr
    runs = [json.loads(l) for l in (project.root / "runs.jsonl").read_text().splitlines()]
    assert len(runs) == len(codes.split())
    launcher = {r["ppid"] for r in runs}
    assert len(launcher) == 1 and len({r["pid"] for r in runs}) == len(runs)
    for run in runs:
        assert run["argv"] == ["app.py", "a", "--flag"]
        assert (run["cwd"], run["dm_run"], run["marker"], run["collecting"]) == (str(project.root), "True", "kept", True)


def test_without_the_setting_the_program_runs_in_this_process(project):
    project.write("app.py", RECORDING_APP)
    project.write("codes.txt", "3")
    result = project.kavesto("run", "app.py")
    assert result.returncode == 3
    (run,) = [json.loads(l) for l in (project.root / "runs.jsonl").read_text().splitlines()]
    assert run["dm_run"] is None


@pytest.mark.parametrize(
    "signum, group, code",
    [(signal.SIGINT, True, 0), (signal.SIGTERM, False, 128 + signal.SIGTERM), (signal.SIGINT, False, 0)],
)
def test_signals_reach_the_child_and_both_end(project, signum, group, code):
    project.write("app.py", LOOPING_APP)
    child = project.start("run", "app.py", env=launcher_env(project))
    pid = int(child.expect(r"^child (\d+)").group(1))
    assert pid != child.proc.pid
    child.signal(signum, group=group)
    assert child.wait() == code
    assert gone(pid)
