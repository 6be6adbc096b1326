"""What the guards keep is invisible to the program: a program that inspects its
classes (a runtime-checkable protocol, dataclass fields, vars, dir, pickle) sees
under the tool what it sees without it, with the guards' switch off and on (a
plugin that gives mementos turns it on)."""
import shutil
from pathlib import Path

import pytest

FIXTURES = Path(__file__).parent / "fixtures" / "guard_views"


@pytest.mark.parametrize("args", [(), ("--plugin",)])
def test_inspected_classes_look_the_same_under_the_tool(project, args):
    for name in ("shapes.py", "app.py"):
        shutil.copy(FIXTURES / name, project.root / name)
    plain = project.python("app.py", *args)
    assert plain.returncode == 0, plain.stderr
    assert "isinstance True False" in plain.stdout
    child = project.start("run", "app.py", *args)
    child.expect("^done")
    seen = [line for _, line in child.lines if line.split(" ")[0] in ("isinstance", "protocol", "fields", "vars",
                                                                       "dir", "pickle", "done")]
    assert seen == plain.stdout.splitlines()
