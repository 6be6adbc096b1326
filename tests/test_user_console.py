"""What the user sees of a run in a release build: the exact console after a
save that reloads and after each save that is refused or rolled back."""
import shutil
import time
import traceback
from pathlib import Path

import pytest

from kavesto.trellic import app_constants

FIXTURES = Path(__file__).parent / "fixtures" / "console"
RED, RESET = "\x1b[38;2;255;0;0m", "\x1b[0m"


def desync(cause, then=app_constants.DESYNC_TEXT):
    return [f"{RED}Kavesto could not apply this change: {cause}.", f"{then}{RESET}"]


def rolled_back(cause):
    return [f"{RED}Kavesto rolled back the save of shapes.py: its new code failed with {cause}. "
            f"Your program goes on with the code it had.{RESET}"]


def syntax_error_lines(project):
    path = project.root / "shapes.py"
    try:
        compile((FIXTURES / "syntax_error.py").read_text(), str(path), "exec")
    except SyntaxError as exc:
        text = "".join(traceback.format_exception_only(exc))
    return (RED + text + RESET).splitlines()


def user_error_lines(project, line, statement, error):
    return [f"{RED}Traceback (most recent call last):", f'  File "{project.root / "shapes.py"}", line {line}, in <module>',
            f"    {statement}", error, RESET]


@pytest.fixture
def running(project):
    for name in ("app.py", "shapes.py", "other.py"):
        shutil.copy(FIXTURES / name, project.root / name)
    child = project.start("run", "app.py", env=project.env(DM_PRINTLOGO="False"))
    child.expect("^tick 1 h 1$")
    return child


def save(project, version):
    (project.root / "shapes.py").write_text((FIXTURES / version).read_text())


# (the version saved as shapes.py, the tick after it, the stdout and stderr lines it adds)
CASES = {
    "reload": ("edited.py", "tick 2 h 1",
               ["Update Module: shapes", "Update Method: shapes.Shape.area"], lambda p: []),
    "function deleted": ("function_deleted.py", "tick 1 h 1",
                         [], lambda p: desync("the function shapes.helper was deleted from shapes.py")),
    "base class changed": ("base_changed.py", "tick 1 h 1",
                           [], lambda p: desync("the base classes of shapes.Shape changed in shapes.py")),
    "class deleted": ("class_deleted.py", "tick 1 h 1",
                      [], lambda p: desync("the class shapes.Base was deleted from shapes.py")),
    "flag member added": ("flag_member_added.py", "tick 1 h 1",
                          [], lambda p: desync("the member shapes.Perm.X was added to its Flag enum in shapes.py")),
    "syntax error": ("syntax_error.py", "tick 1 h 1",
                     [], lambda p: syntax_error_lines(p) + rolled_back("SyntaxError: '(' was never closed")),
    "new version raises": ("raises.py", "tick 1 h 1",
                           [], lambda p: user_error_lines(p, 28, 'raise LookupError("the new version fails")',
                                                          "LookupError: the new version fails")
                           + rolled_back("LookupError: the new version fails")),
}


@pytest.mark.parametrize("case", CASES)
def test_the_console_of_a_save(project, running, case):
    version, tick, out, err = CASES[case]
    mark = len(running.lines)
    save(project, version)
    running.expect(f"^{tick}$", start=mark)
    time.sleep(1)  # anything the save makes the tool say has been said
    running.expect(f"^{tick}$")
    shown = [(s, l) for s, l in running.lines[mark:] if not l.startswith("tick ")]
    assert [l for s, l in shown if s == "out"] == out
    assert [l for s, l in shown if s == "err"] == err(project)


def test_a_refused_save_does_not_hold_back_the_saves_of_other_files(project, running):
    # shapes.py keeps a deleted function, so its module stays out of step and is
    # tried again at each later reload: the save of other.py still applies, and
    # no refusal is put on other.py's account.
    save(project, "function_deleted.py")
    running.expect(app_constants.DESYNC_TEXT)
    time.sleep(1)  # past the grace period: a save of its own, not two files saved at once
    mark = len(running.lines)
    (project.root / "other.py").write_text("VALUE = 2\n")
    running.expect("^Update Variable: other.VALUE$", start=mark)
    running.expect("^tick 1 h 2$")
    assert running.stderr.splitlines() == desync("the function shapes.helper was deleted from shapes.py")


def test_a_deleted_file_is_named(project, running):
    (project.root / "other.py").unlink()
    running.expect(app_constants.DESYNC_TEXT)
    assert running.stderr.splitlines() == desync("other.py was deleted")
    assert running.proc.poll() is None


def test_a_full_reload_says_why_and_restarts(project):
    for name in ("app.py", "shapes.py", "other.py"):
        shutil.copy(FIXTURES / name, project.root / name)
    child = project.start("run", "app.py", env=project.env(DM_PRINTLOGO="False", DM_FULLRELOADONDESYNC="True"))
    child.expect("^tick 1 h 1$")
    save(project, "function_deleted.py")
    child.expect("^started$")  # the program, started again, loads the new file
    child.expect("^tick 1 h 1$")
    assert child.stderr.splitlines() == desync("the function shapes.helper was deleted from shapes.py",
                                               then=app_constants.FULL_RELOAD_TEXT)


# (the paths and the desync data a part of the tool hands on, the cause the user reads)
DESYNC_CAUSES = [
    (["a.py", "sub/b.py"], {"reason": "File Moved"}, "a.py was moved to sub/b.py"),
    (["m.py"], {"reason": "Changed value of data-type enum member", "member": "m.Code.OK"},
     "the value of the enum member m.Code.OK changed in m.py (its class has a data type)"),
    # a sentence takes the data's other texts by their keys
    (["m.py"], {"reason": "Changed kind of value", "value": "m.CONFIG", "old_kind": "dict", "new_kind": "NoneType"},
     "m.CONFIG changed its kind (dict to NoneType) in m.py"),
    (["m.py"], {"reason": "Changed definition that can't be applied", "definition": "m.User.age"},
     "the change of m.User.age in m.py has nothing the running program can take in place"),
    # a reason whose sentence needs a text the data lacks is shown as it is, with its object
    (["m.py"], {"reason": "Changed kind of value", "value": "m.CONFIG"}, "Changed kind of value: m.CONFIG in m.py"),
    (["m.py"], {"reason": "Function deleted"}, "Function deleted in m.py"),
    (["m.py"], {}, "the change of m.py cannot be applied in place"),
    (["/elsewhere/lib.py"], {"reason": "File Deleted"}, "/elsewhere/lib.py was deleted"),
]


def test_desync_causes_are_worded_for_the_user(project):
    project.write("app.py", f"""
        from pathlib import Path
        from kavesto.trellic.core.core import Core
        for paths, data, _ in {DESYNC_CAUSES!r}:
            Core.get().handle_desync([Path(p).absolute() for p in paths], data)
        """)
    result = project.kavesto("run", "app.py", env=project.env(DM_PRINTLOGO="False"))
    assert result.returncode == 0, result.stderr
    causes = [line for line in result.stderr.splitlines() if "could not apply" in line]
    assert causes == [f"{RED}Kavesto could not apply this change: {cause}." for _, _, cause in DESYNC_CAUSES]


def test_action_lines_and_the_programs_lines_stay_apart(project):
    # The program prints while the tool prints the reload's action lines: each
    # line the user reads is wholly the tool's or wholly the program's.
    for name in ("shapes.py", "other.py"):
        shutil.copy(FIXTURES / name, project.root / name)
    shutil.copy(FIXTURES / "slow_output_app.py", project.root / "app.py")
    child = project.start("run", "app.py", env=project.env(DM_PRINTLOGO="False"))
    child.expect("^tick 1 h$")
    mark = len(child.lines)
    save(project, "edited.py")
    child.expect("^Update Method: shapes.Shape.area$", start=mark)
    child.expect("^tick 2 h$")
    out = [line for stream, line in child.lines[mark:] if stream == "out"]
    assert [line for line in out if not line.startswith("tick ")] == ["Update Module: shapes",
                                                                      "Update Method: shapes.Shape.area"]
    assert {line for line in out if line.startswith("tick ")} <= {"tick 1 h", "tick 2 h"}
