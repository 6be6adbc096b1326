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


def start(tmp_path, name, early, app="app.py"):
    project = Project(root=tmp_path / name / "project", home=tmp_path / name / "home")
    project.root.mkdir(parents=True)
    project.home.mkdir()
    for name in (app, "m.py"):
        shutil.copyfile(FIXTURES / name, project.root / name)
    env = project.env(DM_MERGEEVENTSPERIOD=str(PERIOD))
    if not early:
        env["PYTHONPATH"] = str(NO_EARLY_WORK) + os.pathsep + env["PYTHONPATH"]
    return project, project.start("run", app, env=env)


def step(project, action, version):
    path = project.root / "m.py"
    if action == "save":
        path.write_bytes((FIXTURES / (f"m_{version}.py" if version else "m.py")).read_bytes())
    elif action == "replace":  # as editors save: a new file renamed over the old one
        temporary = project.root / ".m.py.saving"
        temporary.write_bytes((FIXTURES / f"m_{version}.py").read_bytes())
        os.replace(temporary, path)
    elif action == "link":  # the file becomes a link to another file
        target = project.root / f"m_{version}_target.py"
        target.write_bytes((FIXTURES / f"m_{version}.py").read_bytes())
        link = project.root / ".m.py.link"
        os.symlink(target, link)
        os.replace(link, path)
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
    # A coding cookie, CRLF line ends and a form feed: the model taken is made of the text as decoded.
    ([("save", "v6")], "^value six 2 3$", "SyntaxError"),
    # The file replaced by a link, after the early work read the text before.
    ([("save", "v2"), ("link", "v5")], "^value five 4 10 B$", "value two"),
    # Deleted and written again inside the period: a modification.
    ([("delete", None), ("save", "v5")], "^value five 4 10 B$", "was deleted"),
    # A save rolled back, then the same text saved again: the tree the cache holds for it is taken.
    ([("save", "v9"), ("wait", None), ("save", "v9")], None, "internal error"),
], ids=["second_save", "second_save_renamed", "half_written_first", "deleted", "one_save", "class_body_import",
        "syntax_error_stays", "restored", "encoded_text", "linked", "deleted_and_written", "rolled_back_saved_again"])
def test_early_work_changes_nothing_the_program_or_the_user_sees(tmp_path, steps, last, never):
    same_in_both(tmp_path, steps, last, never)


def test_a_wrapper_on_the_model_class_reads_the_model_it_parsed(tmp_path):
    # The model made ahead is the one whose `parse_source` the build calls.
    same_in_both(tmp_path, [("save", "v5")], "^value five 4 10 B$", "internal error", app="app_wrapped.py")


def same_in_both(tmp_path, steps, last, never, app="app.py"):
    runs = [start(tmp_path, name, early, app) for name, early in (("early", True), ("late", False))]
    try:
        for project, child in runs:
            child.expect("^value one$")
        for action, version in steps:
            if action == "wait":  # for the period to end and its reload to run
                time.sleep(PERIOD + STEP)
                continue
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
