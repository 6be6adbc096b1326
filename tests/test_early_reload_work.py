"""The reload's work that depends on the new text alone (reading and parsing
it, the first part of its source model, rewriting and compiling the statements
no build made yet) starts while the merge period runs, on the text the file
holds then. It must never change what the program ends with or what the user
sees. Each case makes the same steps
inside one merge period in two `kavesto run` children, one as a release build
runs and one with that early work off, and their outputs must be the same."""
import os
import shutil
import time
from pathlib import Path

import pytest

from kavesto_testing import Project

FIXTURES = Path(__file__).parent / "fixtures" / "early_work"
NO_EARLY_WORK = Path(__file__).parent / "support" / "no_early_work"
PERIOD = 1.0  # every step of a case falls inside one merge period
STEP = 0.35  # between two steps: the early work (from a fifth of the period on) has run on the first text


def start(tmp_path, name, early):
    project = Project(root=tmp_path / name / "project", home=tmp_path / name / "home")
    project.root.mkdir(parents=True)
    project.home.mkdir()
    for name in ("app.py", "m.py"):
        shutil.copyfile(FIXTURES / name, project.root / name)
    env = project.env(DM_MERGEEVENTSPERIOD=str(PERIOD))
    if not early:
        env["PYTHONPATH"] = str(NO_EARLY_WORK) + os.pathsep + env["PYTHONPATH"]
    return project, project.start("run", "app.py", env=env)


def step(project, action, version):
    path = project.root / "m.py"
    if action == "save":
        path.write_bytes((FIXTURES / (f"m_{version}.py" if version else "m.py")).read_bytes())
    elif action == "replace":  # as editors save: a new file renamed over the old one
        temporary = project.root / ".m.py.saving"
        temporary.write_bytes((FIXTURES / f"m_{version}.py").read_bytes())
        os.replace(temporary, path)
    else:
        path.unlink()


def shown(project, child):
    """The program's lines and the tool's, each in order (the two threads print in either order)."""
    lines = [(s, line.replace(str(project.root), "<root>")) for s, line in child.lines]
    program = [line for s, line in lines if s == "out" and line.split(" ")[0] in ("started", "value")]
    return program, [(s, line) for s, line in lines if (s, line) not in [("out", p) for p in program]]


@pytest.mark.parametrize("steps, last, never", [
    # The reload gets the second text; the work made for the first is not used.
    ([("save", "v2"), ("save", "v3")], "^value three$", "value two"),
    ([("save", "v2"), ("replace", "v3")], "^value three$", "value two"),
    # A save that does not parse yet is no error of the early work: nothing is shown for it.
    ([("save", "broken"), ("save", "v2")], "^value two$", "SyntaxError"),
    # A file deleted after the early work read it is deleted for the reload.
    ([("save", "v2"), ("delete", None)], "m.py was deleted", "value two"),
    # One save: the reload takes the model and the code made for its text.
    ([("save", "v5")], "^value five 4 10 B$", "SyntaxError"),
    # A class body that imports: its model reads the registry, so the reload makes it.
    ([("save", "v4")], "^value four 1$", "SyntaxError"),
    # A syntax error that stays is the reload's, shown as without the early work.
    ([("save", "broken")], "SyntaxError", "value two"),
    # The old text back inside the period: the save is dropped.
    ([("save", "v2"), ("save", None)], None, "value two"),
], ids=["second_save", "second_save_renamed", "half_written_first", "deleted", "one_save", "class_body_import",
        "syntax_error_stays", "restored"])
def test_early_work_changes_nothing_the_program_or_the_user_sees(tmp_path, steps, last, never):
    runs = [start(tmp_path, name, early) for name, early in (("early", True), ("late", False))]
    try:
        for project, child in runs:
            child.expect("^value one$")
        for action, version in steps:
            for project, _ in runs:
                step(project, action, version)
            time.sleep(STEP)
        for project, child in runs:
            if last:
                child.expect(last)
            else:
                time.sleep(PERIOD)
        # What the reload prints after its change (the action lines come first).
        time.sleep(0.5)
        (early_project, early_child), (late_project, late_child) = runs
        assert never not in early_child.output
        assert shown(early_project, early_child) == shown(late_project, late_child)
    finally:
        for _, child in runs:
            child.kill()
