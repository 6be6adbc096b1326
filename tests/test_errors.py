"""Error types, cleaned tracebacks, the internal-error handler and the guards."""
import io
import sys
from pathlib import Path

import pytest

import kavesto.trellic
from build_switch import patch_build
from log_records import Records
from kavesto.trellic import app_constants
from kavesto.trellic.diagnostics import crash_reports, errors, logger as logmod
from kavesto.trellic.diagnostics.errors import (AbortError, FatalError, HandledError, InternalError, ToolError,
                                                UserCodeError, clean_traceback, guard_all_errors,
                                                guard_internal_errors, guard_user_code, handle_internal_error)
from kavesto.trellic.utils import utils

TOOL = str(Path(kavesto.trellic.__file__).parent)
RED = "\x1b[38;2;255;0;0m"


def test_types():
    assert errors.__all__ == ["InternalError", "FatalError", "guard_internal_errors", "UserCodeError",
                              "guard_user_code", "clean_traceback"]
    assert issubclass(InternalError, ToolError) and issubclass(ToolError, Exception)
    assert issubclass(UserCodeError, BaseException) and not issubclass(UserCodeError, Exception)
    assert all(issubclass(t, Exception) for t in (HandledError, FatalError, AbortError))
    assert str(InternalError(data={"reason": "Class Deleted"})) == ""
    assert str(InternalError({"reason": "Class Deleted"})) == "{'reason': 'Class Deleted'}"
    assert repr(InternalError(data={"reason": "r"})) == "InternalError(data={'reason': 'r'})"
    assert InternalError(data={"a": 1}) == InternalError(data={"a": 1})
    assert str(FatalError("no such file")) == "no such file" and FatalError("m").message == "m"
    inner = KeyError("k")
    assert str(HandledError(inner)) == str(inner) and UserCodeError(inner) == UserCodeError(inner)
    assert repr(UserCodeError(inner)) == "UserCodeError(exception=KeyError('k'))"


USER = '  File "/home/u/app.py", line 3, in <module>\n    main()\n'
TOOL_FRAME = f'  File "{TOOL}/core/core.py", line 10, in run\n    exec(code)\n'


@pytest.mark.parametrize("text, cleaned", [
    ("Traceback (most recent call last):\n" + USER + TOOL_FRAME + USER + "ValueError: x\n",
     "Traceback (most recent call last):\n" + USER + USER + "ValueError: x\n"),
    (f'  File "{TOOL}/x.py", line 1, in f\n  File "/a.py", line 2, in g\n',
     '  File "/a.py", line 2, in g\n'),
    (f"  Error: bad {TOOL}/thing\n    detail one\n    detail two\nnext\n", "next\n"),
    # The exception line stays even when its message names the tool's files.
    ("Traceback (most recent call last):\n" + USER + TOOL_FRAME
     + f"ImportError: cannot import name 'X' from 'kavesto' ({TOOL}/__init__.py)\n",
     "Traceback (most recent call last):\n" + USER
     + f"ImportError: cannot import name 'X' from 'kavesto' ({TOOL}/__init__.py)\n"),
    ('  File "<frozen importlib._bootstrap>", line 1178, in _find_and_load\n'
     '  File "<frozen importlib._bootstrap_external>", line 940, in exec_module\n' + USER,
     USER),
    ("\n\n  File \"<frozen importlib._bootstrap>\", line 1, in x\n" + USER, USER),
    ("Traceback:\n" + USER + "KeyError: 'a'\n", "Traceback:\n" + USER + "KeyError: 'a'\n"),
    (f'  File "{TOOL}/last.py", line 1, in f', f'  File "{TOOL}/last.py", line 1, in f'),
])
def test_clean_traceback(text, cleaned):
    assert clean_traceback(text) == cleaned


@pytest.fixture
def effects(monkeypatch):
    """Crash reports, log records and red text of one test."""
    patch_build(monkeypatch, quiet=True)
    reports, err = [], io.StringIO()
    monkeypatch.setattr(crash_reports, "report_exception", reports.append)
    monkeypatch.setattr(sys, "__stderr__", err)
    records = Records()
    logmod.app_log._logger.addHandler(records)

    class Exited(BaseException):
        pass

    def exit_process(code):
        raise Exited(code)

    monkeypatch.setattr(utils, "exit_process", exit_process)
    yield type("Effects", (), {"reports": reports, "err": err, "records": records, "Exited": Exited})
    logmod.app_log._logger.removeHandler(records)


def test_format_user_exception_hides_the_tool(effects):
    code = compile("def run(f):\n    f()\n", TOOL + "/runner.py", "exec")
    ns = {}
    exec(code, ns)

    def user():
        raise ValueError("user failed")

    try:
        ns["run"](user)
    except ValueError as exc:
        errors.format_user_exception(exc)
    text = effects.err.getvalue()
    assert text.startswith(RED + "Traceback (most recent call last):\n") and text.endswith("\x1b[0m\n")
    assert "runner.py" not in text and "in user" in text and "ValueError: user failed" in text


def test_handle_internal_error_not_fatal(effects):
    try:
        raise OSError("disk")
    except OSError as exc:
        assert handle_internal_error(exc) is None
        caught = exc
    assert effects.reports == [caught]
    shown = f"{app_constants.INTERNAL_ERROR_TEXT}\n  OSError: disk"
    assert effects.records.texts() == [("ERROR", "Kavesto internal error"), ("MSG", shown)]
    assert "OSError: disk" in effects.records.records[0].data["traceback"]
    assert effects.err.getvalue() == f"{RED}{shown}\x1b[0m\n"


def test_handle_internal_error_fatal(effects):
    with pytest.raises(effects.Exited) as exited:
        try:
            raise OSError("disk")
        except OSError as exc:
            handle_internal_error(exc, fatal=True)
    assert exited.value.args == (1,)
    shown = f"{app_constants.FATAL_ERROR_TEXT}\n  OSError: disk\n{app_constants.ERROR_HINT_TEXT}"
    assert effects.records.texts() == [("CRITICAL", "Kavesto fatal internal error"), ("MSG", shown)]
    assert effects.err.getvalue() == f"{RED}{shown}\x1b[0m\n"


def test_handle_internal_error_passes_user_errors(effects):
    inner = UserCodeError(KeyError("k"))
    with pytest.raises(UserCodeError) as raised:
        try:
            raise inner
        except UserCodeError as exc:
            handle_internal_error(exc)
    assert raised.value is inner
    assert effects.reports == [] and effects.records.records == [] and effects.err.getvalue() == ""


@pytest.mark.parametrize("debug", [None, True])
def test_debug_switch_prints_the_full_traceback(effects, monkeypatch, debug):
    patch_build(monkeypatch, quiet=True, debug=debug)
    real = io.StringIO()
    monkeypatch.setattr(sys, "__stderr__", real)
    monkeypatch.setattr(sys, "stderr", io.StringIO())
    try:
        raise LookupError("deep")
    except LookupError as exc:
        handle_internal_error(exc)
    assert ("Traceback (most recent call last)" in real.getvalue()) is bool(debug)


def test_handle_internal_error_fatal_in_child(project):
    """What the user sees of a fatal internal error in a release build: the
    tool's name, that the program ends, the error, and what to do."""
    done = project.python(code="""
        from kavesto.trellic.diagnostics.errors import handle_internal_error
        try:
            raise RuntimeError("tool broke")
        except RuntimeError as exc:
            handle_internal_error(exc, fatal=True)
        print("not reached")
    """)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == (f"{RED}{app_constants.FATAL_ERROR_TEXT}\n  RuntimeError: tool broke\n"
                           f"{app_constants.ERROR_HINT_TEXT}\x1b[0m\n")


GUARDS = {
    "internal": lambda: guard_internal_errors(),
    "internal critical": lambda: guard_internal_errors(critical=True),
    "user": lambda: guard_user_code(),
    "all": lambda: guard_all_errors(critical=False),
    "all critical": lambda: guard_all_errors(critical=True),
}
RAISED = {
    "ValueError": lambda: ValueError("v"),
    "InternalError": lambda: InternalError(data={"reason": "Changed base class"}),
    "UserCodeError": lambda: UserCodeError(KeyError("k")),
    "KeyboardInterrupt": lambda: KeyboardInterrupt(),
    "SystemExit": lambda: SystemExit(2),
}
# What leaves the guard: "same" (the exception unchanged), a type name, "nothing" or "exit";
# then what it left behind: crash reports, "User Error" records, guard texts.
MATRIX = {
    ("ValueError", "internal"): ("HandledError", 1, 0, 0),
    ("ValueError", "internal critical"): ("exit", 1, 0, 0),
    ("ValueError", "user"): ("UserCodeError", 0, 1, 0),
    ("ValueError", "all"): ("nothing", 0, 1, 1),
    ("ValueError", "all critical"): ("exit", 0, 1, 1),
    ("InternalError", "internal"): ("HandledError", 1, 0, 0),
    ("InternalError", "internal critical"): ("exit", 1, 0, 0),
    ("InternalError", "user"): ("same", 0, 0, 0),
    ("InternalError", "all"): ("same", 0, 0, 0),
    ("InternalError", "all critical"): ("same", 0, 0, 0),
    ("UserCodeError", "all"): ("nothing", 0, 0, 1),
    ("UserCodeError", "all critical"): ("exit", 0, 0, 1),
}


@pytest.mark.parametrize("raised", RAISED)
@pytest.mark.parametrize("guard", GUARDS)
def test_guard_matrix(effects, raised, guard):
    leaves, reports, user_errors, guard_texts = MATRIX.get((raised, guard), ("same", 0, 0, 0))
    exc = RAISED[raised]()
    after = []
    try:
        with GUARDS[guard]() as bound:
            assert bound is None
            raise exc
        after.append("ran on")
    except effects.Exited as exited:
        assert leaves == "exit" and exited.args == (1,)
    except BaseException as out:
        if leaves == "same":
            assert out is exc
        else:
            assert type(out).__name__ == leaves
            assert out.exception is exc and out.__context__ is exc
    else:
        assert leaves == "nothing" and after == ["ran on"]
    texts = effects.records.texts()
    assert len(effects.reports) == reports
    assert texts.count(("INFO", "User Error")) == user_errors
    assert texts.count(("MSG", app_constants.GUARD_ERROR_TEXT)) == guard_texts
    if user_errors:
        assert "Traceback (most recent call last)" in effects.err.getvalue()


def test_on_error_runs_once_before_the_report(effects, monkeypatch):
    order = []
    monkeypatch.setattr(crash_reports, "report_exception", lambda e: order.append("report"))
    with pytest.raises(HandledError):
        with guard_internal_errors(on_error=lambda: order.append("on_error")):
            raise ValueError("v")
    assert order == ["on_error", "report"]


def test_user_guard_keyerror_then_statement_after_runs(effects):
    reached = False
    with guard_all_errors(critical=False):
        {}["missing"]
    reached = True
    assert reached
    err = effects.err.getvalue()
    assert "KeyError: 'missing'" in err and err.index("KeyError") < err.index(app_constants.GUARD_ERROR_TEXT)
