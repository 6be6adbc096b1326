"""Saves of functions whose frames are running, outside the debugger: the
program goes on, the next calls run the new code, and the reload's report names
each frame that keeps its old code until it returns (a thread's worker loop, a
coroutine of an asyncio task waiting on an await, a loop nested in a function)."""
import re
import shutil
from pathlib import Path

FIXTURES = Path(__file__).parent / "fixtures" / "running_frames"
KEPT = re.compile(r"^Running frame keeps its old code until it returns: (\S+) \((.*)\)$")


def test_running_loops_keep_their_old_code_and_the_report_names_them(project):
    shutil.copy(FIXTURES / "app.py", project.root / "app.py")
    child = project.start("run", "app.py")
    child.expect("^worker old v1$")
    child.expect("^ticker old v1$", start=0)
    mark = len(child.lines)
    shutil.copy(FIXTURES / "app_v2.py", project.root / "app.py")
    child.expect(r"^Update Function: __main__\.worker$", start=mark)
    for _ in range(3):
        child.expect(KEPT.pattern)
    # The loops call the new `label` but run their own old statements.
    child.expect("^worker new v1$")
    child.expect("^ticker new v1$", start=mark)
    child.expect("^pump new v1$", start=mark)
    kept = dict(KEPT.match(line).groups() for _, line in child.lines[mark:] if KEPT.match(line))
    loops = {"__main__.worker", "__main__.ticker", "__main__.start_pump.<locals>.pump"}
    assert loops <= kept.keys() and "__main__.main" not in kept  # `main`'s text is the same
    assert kept["__main__.ticker"] == "task Task-1, line 18"
    assert re.fullmatch(r"thread worker, line 1[23]", kept["__main__.worker"])
    assert re.fullmatch(r"thread pump, line 2[56]", kept["__main__.start_pump.<locals>.pump"])
