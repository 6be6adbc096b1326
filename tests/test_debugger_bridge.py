"""The debugger bridge against a real pydevd `PyDB` in this process (no IDE):
breakpoint records, the breakpoint and thread commands, running a thread on to a
line, the logged breakpoint changes, the silenced log and the trace dispatch."""
import threading
import time
import types
from pathlib import Path

import pytest

import pydevd
from _pydev_bundle import pydev_log
from _pydevd_bundle import pydevd_frame, pydevd_process_net_command
from _pydevd_bundle.pydevd_comm_constants import CMD_REMOVE_BREAK, CMD_SET_BREAK, CMD_STEP_RETURN, CMD_THREAD_RUN

from build_switch import patch_build
from kavesto.trellic.debugger import debugger_bridge as dbb
from kavesto.trellic.debugger.debugger_bridge import (BreakpointInfo, BreakpointNotFoundError, DebuggerBridge,
                                                      DebuggerLink)
from kavesto.trellic.diagnostics.anonymizer import anonymizer
from kavesto.trellic.diagnostics.logger import app_log
from log_records import Records
from source_testing import sources  # noqa: F401  (fixture)


@pytest.fixture
def files(tmp_path):
    """Two real source files (pydevd only takes breakpoints in files that exist)."""
    paths = []
    for name in ("app.py", "other.py"):
        path = tmp_path / name
        path.write_text("".join(f"x{i} = {i}\n" for i in range(60)))
        paths.append(path.resolve())
    return paths


@pytest.fixture
def debugger(monkeypatch):
    """A real, unconnected PyDB as pydevd's global debugger."""
    db = pydevd.PyDB(set_as_global=False)
    db.writer = types.SimpleNamespace(add_command=lambda cmd: None)  # what pydevd would send to its IDE
    monkeypatch.setattr(pydevd, "get_global_debugger", lambda: db)
    return db


class Sent(list):
    on_thread_command = None


@pytest.fixture
def commands(monkeypatch):
    """The commands sent to pydevd, as (cmd_id, seq, text); breakpoint commands
    are carried out, thread commands only recorded (hooks may act on them)."""
    sent = Sent()
    sent.on_thread_command = lambda cmd_id, text: None
    real = pydevd_process_net_command.process_net_command

    def process(py_db, cmd_id, seq, text):
        sent.append((cmd_id, seq, text))
        if cmd_id in (CMD_SET_BREAK, CMD_REMOVE_BREAK):
            return real(py_db, cmd_id, seq, text)
        sent.on_thread_command(cmd_id, text)

    monkeypatch.setattr(pydevd_process_net_command, "process_net_command", process)
    return sent


@pytest.fixture
def bridge(debugger, commands):
    made = DebuggerBridge()
    yield made
    made.remove_patches()


@pytest.fixture
def logged():
    handler = Records()
    app_log._logger.addHandler(handler)
    yield handler.records
    app_log._logger.removeHandler(handler)


@pytest.fixture
def thread_id(monkeypatch):
    """The ident of this thread, which pydevd knows as "pid_1_id_7"."""
    monkeypatch.setattr(threading.current_thread(), "__pydevd_id__", "pid_1_id_7", raising=False)
    return threading.get_ident()


def ide_break(debugger, path, line, **fields):
    """A breakpoint as an IDE adds it (legacy protocol: its id is its line)."""
    text = "\t".join(map(str, ["python-line", path, line, fields.get("func_name", "None"),
                               fields.get("suspend_policy", "NONE"), fields.get("condition", "None"),
                               fields.get("expression", "None")]))
    pydevd_process_net_command.process_net_command(debugger, CMD_SET_BREAK, 1, text)


def node_at(path, start_line, name="work"):
    return types.SimpleNamespace(name=name, info=types.SimpleNamespace(start_line=start_line),
                                 module=types.SimpleNamespace(location=Path(path)))


# ---- records and the link ----------------------------------------------------------

def test_module_exports_and_link():
    assert dbb.__all__ == ["BreakpointInfo", "DebuggerLink"]
    first, second = DebuggerLink(), DebuggerLink()
    first.callbacks.on_frame_exit.append(print)
    try:
        assert second.callbacks is first.callbacks and print in second.callbacks.on_frame_exit
        assert repr(first).startswith("DebuggerLink(callbacks=DebuggerLink.Callbacks(on_frame_exit=[")
    finally:
        first.callbacks.on_frame_exit.remove(print)
    with pytest.raises(NotImplementedError):
        first.run_and_break_in_line(line=1, thread_id=1, node=None)
    assert issubclass(DebuggerBridge, DebuggerLink) and issubclass(BreakpointNotFoundError, Exception)


def test_breakpoint_record_defaults_and_equality():
    record = BreakpointInfo(Path("/w/app.py"), 12, "main")
    assert (record.condition, record.expression, record.hit_condition, record.is_logpoint,
            record.suspend_policy) == (None, None, None, False, "THREAD")
    other_fields = BreakpointInfo(Path("/w/app.py"), 12, "other", condition="x", expression="y",
                                  hit_condition="z", is_logpoint=True, suspend_policy="ALL")
    assert record == other_fields and record in [BreakpointInfo(Path("/w/b.py"), 12, "main"), other_fields]
    for unequal in (BreakpointInfo(Path("/w/app.py"), 13, "main"), BreakpointInfo(Path("/w/b.py"), 12, "main"),
                    "/w/app.py", None, 12, (Path("/w/app.py"), 12)):
        assert record != unequal
    with pytest.raises(TypeError):
        hash(record)
    assert record.to_dict() == {"file": "/w/app.py", "line": 12, "func_name": "main"}
    assert list(record.to_dict()) == ["file", "line", "func_name"]


def test_record_log_data_is_anonymised(monkeypatch):
    monkeypatch.setattr(anonymizer, "alias_path", lambda path: "<file>")
    monkeypatch.setattr(anonymizer, "alias_dotted_name", lambda name: "<name>")
    assert BreakpointInfo(Path("/w/app.py"), 3, "pkg.main").to_dict() == {"file": "<file>", "line": 3,
                                                                          "func_name": "<name>"}


def test_find_line_breakpoint():
    a, b = object(), object()
    debugger = types.SimpleNamespace(breakpoints={})
    record = BreakpointInfo(Path("/w/app.py"), 12, "main")
    with pytest.raises(BreakpointNotFoundError, match=r"^Can't find breakpoint \(file:/w/app\.py, line:12\)$"):
        record.find_line_breakpoint(debugger)
    # Right line in another file, right file at another line: not found.
    debugger.breakpoints = {"/w/other.py": {12: a}, "/w/app.py": {11: a, 13: a}}
    with pytest.raises(BreakpointNotFoundError):
        record.find_line_breakpoint(debugger)
    # Keys equal as paths: the first one in the table wins.
    debugger.breakpoints = {"/w/other.py": {12: a}, "/w//app.py": {12: a}, "/w/app.py": {12: b}}
    assert record.find_line_breakpoint(debugger) is a


def test_find_line_breakpoint_matches_pydevd_real_path_keys(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "app.py").write_text("x = 1\n")
    (tmp_path / "link").symlink_to(real)
    found = object()
    debugger = types.SimpleNamespace(breakpoints={str(real / "app.py"): {1: found}})
    assert BreakpointInfo(tmp_path / "link" / "app.py", 1, "f").find_line_breakpoint(debugger) is found


# ---- set-up, description and thread commands -----------------------------------------

def test_construction_installs_the_patches_and_they_can_be_removed(debugger, commands):
    from _pydevd_bundle.pydevd_net_command_factory_xml import NetCommandFactory
    places = [(pydevd.PyDB, "on_breakpoints_changed"), (pydevd_frame.PyDBFrame, "trace_dispatch"),
              (NetCommandFactory, "make_thread_stack_str"), (pydev_log, "error"), (pydev_log, "warn"),
              (pydev_log, "info"), (pydev_log, "critical"), (pydev_log, "error_once")]
    before = [vars(target)[name] for target, name in places]
    made = DebuggerBridge()
    try:
        assert all(vars(target)[name] is not old for (target, name), old in zip(places, before))
        assert (made.waiting_for_hit, made.breakpoint_hit, made.known_breakpoints) == (False, False, {})
    finally:
        made.remove_patches()
    assert [vars(target)[name] for target, name in places] == before


def test_no_debugger(monkeypatch, commands, logged, thread_id):
    monkeypatch.setattr(pydevd, "get_global_debugger", lambda: None)
    made = DebuggerBridge()
    try:
        assert made.debugger is None and made.breakpoint_files == set()
        made.snapshot_breakpoints()
        assert logged == []
        # The thread commands still go out, with no debugger.
        made.resume_thread(thread_id)
        assert commands == [(CMD_THREAD_RUN, 1, "pid_1_id_7")]
    finally:
        made.remove_patches()


def test_breakpoint_files_and_initial_log(debugger, commands, files, logged):
    app, other = files
    ide_break(debugger, app, 3)
    ide_break(debugger, app, 5, condition="")
    ide_break(debugger, other, 7)
    pydevd_process_net_command.process_net_command(debugger, CMD_REMOVE_BREAK, 1, f"python-line\t{other}\t7")
    made = DebuggerBridge()
    try:
        # The other file's key stays in pydevd's table, empty: it holds no breakpoint.
        assert made.breakpoint_files == {app}
        made.snapshot_breakpoints()
        [record] = logged
        assert record.msg == "Initial breakpoints"
        entry = {"func_name": "None", "condition": False, "expression": False, "hit_condition": False}
        assert record.data == {str(app): {3: entry, 5: entry}, str(other): {}}
        made.known_breakpoints = {"seen": {}}
        made.snapshot_breakpoints()
        assert len(logged) == 1
    finally:
        made.remove_patches()


def test_initial_log_with_no_breakpoints(bridge, logged):
    bridge.snapshot_breakpoints()
    assert [(r.msg, r.data) for r in logged] == [("Initial breakpoints", {})]


def test_description_merges_files_with_equal_aliases(bridge, debugger, files, monkeypatch):
    app, other = files
    ide_break(debugger, app, 3, condition="x > 1")
    ide_break(debugger, other, 3, expression="y")
    ide_break(debugger, other, 4)
    monkeypatch.setattr(anonymizer, "alias_path", lambda path: "same.py")
    monkeypatch.setattr(anonymizer, "alias_dotted_name", lambda name: "f")
    plain = {"func_name": "f", "condition": False, "expression": False, "hit_condition": False}
    assert bridge.describe_breakpoints() == {"same.py": {3: dict(plain, expression=True), 4: plain}}


def test_thread_commands(bridge, commands, thread_id):
    bridge.resume_thread(thread_id)
    bridge.step_return(thread_id)
    assert commands == [(CMD_THREAD_RUN, 1, "pid_1_id_7"), (CMD_STEP_RETURN, 0, "pid_1_id_7")]
    gone = 1  # as the ident of a thread that has ended: no thread has it
    for command in (bridge.resume_thread, bridge.step_return):
        with pytest.raises(RuntimeError, match="^Can't find thread with id 1$"):
            command(gone)
    assert len(commands) == 2


# ---- breakpoint management ---------------------------------------------------------------

def test_set_and_remove_texts(bridge, debugger, commands, files):
    app, _ = files
    bridge.set_breakpoint(BreakpointInfo(app, 12, "main"))
    bridge.set_breakpoint(BreakpointInfo(app, 14, "main", condition="True", expression="", hit_condition="True"))
    bridge.remove_breakpoint(BreakpointInfo(app, 12, "anything"))
    assert commands == [
        (CMD_SET_BREAK, "", f"python-line\t{app}\t12\tmain\tTHREAD\tNone\tNone"),
        (CMD_SET_BREAK, "", f"python-line\t{app}\t14\tmain\tTHREAD\tTrue\t"),
        (CMD_REMOVE_BREAK, "", f"python-line\t{app}\t12"),
    ]
    [(line, bp)] = debugger.breakpoints[str(app)].items()
    assert (line, bp.condition, bp.hit_condition, bp.expression) == (14, "True", "True", None)


def test_set_breakpoint_writes_the_record_values_back(bridge, debugger, files):
    app, _ = files
    bridge.set_breakpoint(BreakpointInfo(app, 3, "f", condition="a\tb\nc"))
    bp = debugger.breakpoints[str(app)][3]
    assert (bp.condition, bp.hit_condition) == ("a\tb\nc", None)
    # New lines and tabs travel escaped, so the fields stay apart.
    bridge.set_breakpoint(BreakpointInfo(app, 4, "f", expression="p\tq"))
    assert debugger.breakpoints[str(app)][4].expression == "p\tq"


def test_set_breakpoint_that_pydevd_refuses(bridge, commands, tmp_path):
    missing = tmp_path / "missing.py"  # pydevd takes no breakpoint in a file that does not exist
    with pytest.raises(BreakpointNotFoundError, match=r"line:3\)$"):
        bridge.set_breakpoint(BreakpointInfo(missing, 3, "f", hit_condition="True"))
    assert [c[0] for c in commands] == [CMD_SET_BREAK]


def test_remove_of_a_breakpoint_not_held_sends_nothing(bridge, debugger, commands, files):
    app, other = files
    ide_break(debugger, app, 3)
    commands.clear()
    bridge.remove_breakpoint(BreakpointInfo(other, 3, "f"))
    bridge.remove_breakpoint(BreakpointInfo(app, 4, "f"))
    assert commands == []


def test_copy_breakpoints_is_a_shallow_copy(bridge, debugger, files):
    app, _ = files
    assert bridge.copy_breakpoints() == {} and bridge.get_breakpoints() == []
    ide_break(debugger, app, 3)
    copy = bridge.copy_breakpoints()
    copy["/elsewhere.py"] = {}
    assert "/elsewhere.py" not in debugger.breakpoints
    copy[str(app)][9] = "added"
    assert debugger.breakpoints[str(app)][9] == "added"


def test_remove_all_then_reset(bridge, debugger, commands, files):
    app, other = files
    assert bridge.remove_all_breakpoints() == [] and commands == []
    ide_break(debugger, app, 3, func_name="main", condition="x", expression="e", suspend_policy="ALL")
    ide_break(debugger, other, 5)
    debugger.breakpoints[str(other)][5].hit_condition = "@HIT@ > 2"
    records = bridge.get_breakpoints()
    commands.clear()
    removed = bridge.remove_all_breakpoints()
    assert removed == records and bridge.get_breakpoints() == []
    assert [c[2] for c in commands] == [f"python-line\t{app}\t3", f"python-line\t{other}\t5"]
    commands.clear()
    bridge.reset_breakpoints(removed)
    assert [c[2] for c in commands] == [f"python-line\t{app}\t3\tmain\tALL\tx\te",
                                        f"python-line\t{other}\t5\tNone\tNONE\tNone\tNone"]
    again = bridge.get_breakpoints()
    assert [(r.func_name, r.condition, r.expression, r.hit_condition, r.suspend_policy) for r in again] == [
        (r.func_name, r.condition, r.expression, r.hit_condition, r.suspend_policy) for r in records]


def test_remove_all_stops_when_a_removal_takes_nothing_away(bridge, debugger, files, monkeypatch):
    app, _ = files
    ide_break(debugger, app, 3)
    monkeypatch.setattr(DebuggerBridge, "remove_breakpoint", lambda self, record: None)
    with pytest.raises(RuntimeError, match=r"^Can't remove breakpoint \(file:.*app\.py, line:3\)$"):
        bridge.remove_all_breakpoints()


def test_breakpoints_set_by_id(bridge, debugger, commands, files):
    """An IDE that gives ids: the bridge's breakpoints take negative ids, and a
    removal names the id of the breakpoint in the table."""
    app, _ = files
    debugger._set_breakpoints_with_id = True
    text = f"3\tpython-line\t{app}\t20\tNone\tNone\tNone\tNone\tFalse\tNONE"
    pydevd_process_net_command.process_net_command(debugger, CMD_SET_BREAK, 1, text)  # the IDE's id 3, at line 20
    bridge.set_breakpoint(BreakpointInfo(app, 3, "f", hit_condition="True"))  # line 3: the IDE's id
    assert commands[-1][2] == f"-3\tpython-line\t{app}\t3\tf\tNone\tNone\tTrue\tFalse\tTHREAD"
    assert sorted(debugger.breakpoints[str(app)]) == [3, 20]
    bridge.remove_breakpoint(BreakpointInfo(app, 3, "f"))
    bridge.remove_breakpoint(BreakpointInfo(app, 20, "f"))
    assert [c[2] for c in commands[-2:]] == [f"python-line\t{app}\t-3", f"python-line\t{app}\t3"]
    assert debugger.breakpoints[str(app)] == {}


# ---- breakpoint-change log -------------------------------------------------------------------

def test_breakpoint_changes_are_logged_once_per_change(bridge, debugger, files, logged):
    app, _ = files
    ide_break(debugger, app, 3)
    assert [(r.msg, r.data) for r in logged] == [("Breakpoints changed", {str(app): {3: {
        "func_name": "None", "condition": False, "expression": False, "hit_condition": False}}})]
    assert bridge.known_breakpoints == debugger.breakpoints
    # A notification that leaves the table as it was logs nothing.
    debugger.on_breakpoints_changed()
    assert len(logged) == 1
    pydevd_process_net_command.process_net_command(debugger, CMD_REMOVE_BREAK, 1, f"python-line\t{app}\t3")
    assert [r.data for r in logged[1:]] == [{str(app): {}}]


# ---- running a suspended thread on to a line ---------------------------------------------

@pytest.mark.parametrize("held, sets_temporary", [
    (5, False),   # at the block's first line
    (9, False),   # at the target line
    (7, False),   # between them
    (10, True),   # one after the target
    (4, True),    # one before the block
    (None, True),  # none at all
])
def test_run_and_break_in_line_reach(bridge, debugger, commands, files, thread_id, logged, held, sets_temporary):
    app, other = files
    ide_break(debugger, other, 7)  # another file never counts
    if held:
        ide_break(debugger, app, held)
    commands.on_thread_command = lambda cmd_id, text: setattr(debugger.breakpoints[str(app)][9], "_hit_count", 1)
    if not sets_temporary:
        commands.on_thread_command = lambda cmd_id, text: None
    commands.clear()
    bridge.run_and_break_in_line(line=9, thread_id=thread_id, node=node_at(app, 5))
    sent = [(cmd, text) for cmd, _, text in commands]
    if sets_temporary:
        assert sent == [(CMD_SET_BREAK, f"python-line\t{app}\t9\twork\tTHREAD\tTrue\t"),
                        (CMD_THREAD_RUN, "pid_1_id_7"), (CMD_REMOVE_BREAK, f"python-line\t{app}\t9")]
    else:
        assert sent == [(CMD_THREAD_RUN, "pid_1_id_7")]
    assert [r for r in bridge.get_breakpoints() if r.line == 9 and held != 9] == []
    assert ("Run and break in line", {"line": 9, "thread_id": thread_id}) in [(r.msg, r.data) for r in logged]


@pytest.mark.parametrize("kind", ["symbol", "key"])
def test_run_and_break_in_line_takes_the_source_models_nodes(bridge, debugger, commands, sources, thread_id, kind):
    module = sources.parse("app.py", "app", "import os\n\n\ndef work():\n    a = 1\n    b = 2\n    return a + b\n")
    path = module.key.path
    node = {"symbol": next(c for c in module.children if getattr(c, "name", None) == "work"),
            "key": module.key.children["work"]}[kind]
    assert node.info.start_line == 5
    ide_break(debugger, path, 4)  # above the block's first line: not in reach
    commands.on_thread_command = lambda cmd_id, text: setattr(debugger.breakpoints[str(path)][6], "_hit_count", 1)
    commands.clear()
    bridge.run_and_break_in_line(line=6, thread_id=thread_id, node=node)
    assert commands[0] == (CMD_SET_BREAK, "", f"python-line\t{path}\t6\twork\tTHREAD\tTrue\t")
    assert [r.line for r in bridge.get_breakpoints()] == [4]


def test_temporary_breakpoint_is_removed_when_the_thread_is_gone(bridge, commands, files):
    app, _ = files
    gone = 1  # no thread has this ident
    with pytest.raises(RuntimeError, match="^Can't find thread with id 1$"):
        bridge.run_and_break_in_line(line=9, thread_id=gone, node=node_at(app, 5))
    assert [c[0] for c in commands] == [CMD_SET_BREAK, CMD_REMOVE_BREAK]
    assert bridge.get_breakpoints() == []


@pytest.fixture
def sleeps(monkeypatch):
    """The sleeps of this thread, which return at once; other threads sleep as ever."""
    slept = []
    real_sleep, this_thread = time.sleep, threading.current_thread()

    def sleep(seconds):
        if threading.current_thread() is this_thread:
            slept.append(seconds)
        else:
            real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return slept


class Watched:
    """A breakpoint object whose lookups are counted; `hit_after` lookups in, it is hit."""

    def __init__(self, hit_after=None):
        self.lookups = 0
        self.hit_after = hit_after

    @property
    def _hit_count(self):
        self.lookups += 1
        return int(self.hit_after is not None and self.lookups > self.hit_after)


@pytest.mark.parametrize("hit_after, lookups, slept", [(0, 1, 0), (3, 4, 3), (None, 51, 51)])
def test_wait_polls_until_hit_or_limit(bridge, debugger, sleeps, hit_after, lookups, slept):
    watched = Watched(hit_after)
    debugger.breakpoints = {"/w/app.py": {9: watched}}
    bridge.wait_for_breakpoint_hit(BreakpointInfo(Path("/w/app.py"), 9, "f"))
    assert (watched.lookups, len(sleeps), set(sleeps) <= {0.1}) == (lookups, slept, True)
    assert (bridge.waiting_for_hit, bridge.breakpoint_hit) == (False, False)


def test_wait_for_a_missing_breakpoint_does_not_sleep(bridge, debugger, sleeps, monkeypatch):
    lookups = []
    real = BreakpointInfo.find_line_breakpoint
    monkeypatch.setattr(BreakpointInfo, "find_line_breakpoint",
                        lambda self, db: lookups.append(1) or real(self, db))
    bridge.wait_for_breakpoint_hit(BreakpointInfo(Path("/w/app.py"), 9, "f"))
    assert (len(lookups), sleeps) == (51, [])


def test_wait_that_fails_leaves_the_bridge_idle(bridge, debugger):
    debugger.breakpoints = {"/w/app.py": {9: types.SimpleNamespace()}}  # no _hit_count
    with pytest.raises(AttributeError):
        bridge.wait_for_breakpoint_hit(BreakpointInfo(Path("/w/app.py"), 9, "f"))
    assert (bridge.waiting_for_hit, bridge.breakpoint_hit) == (False, False)
    bridge.wait_until_released()  # returns at once


def test_release_ends_a_running_wait(bridge, debugger):
    watched = Watched()
    debugger.breakpoints = {"/w/app.py": {9: watched}}
    bridge.wait_until_released()  # idle: nothing to release
    assert bridge.breakpoint_hit is False
    waiter = threading.Thread(target=bridge.wait_for_breakpoint_hit, args=(BreakpointInfo(Path("/w/app.py"), 9, "f"),))
    waiter.start()
    while not bridge.waiting_for_hit:
        time.sleep(0.005)
    bridge.wait_until_released()
    waiter.join(20)
    # Released before its limit: fewer looks at the breakpoint than the 51 of a wait that runs out.
    assert not waiter.is_alive() and watched.lookups < 51
    assert (bridge.waiting_for_hit, bridge.breakpoint_hit) == (False, False)


# ---- trace dispatch and log patches -----------------------------------------------------------

@pytest.fixture
def frame_exits():
    seen = []
    callbacks = DebuggerLink().callbacks.on_frame_exit
    first = lambda frame: seen.append(("first", frame))  # noqa: E731
    second = lambda frame: seen.append(("second", frame))  # noqa: E731
    callbacks.extend([first, second])
    yield seen
    callbacks.remove(first)
    callbacks.remove(second)


@pytest.fixture
def dispatch(debugger, commands, monkeypatch):
    """A bridge built over a stand-in for PyDBFrame.trace_dispatch that records its calls."""
    calls = []

    def trace_dispatch(*args, **kwargs):
        calls.append((args, kwargs))
        return "next tracer"

    monkeypatch.setattr(pydevd_frame.PyDBFrame, "trace_dispatch", trace_dispatch)
    made = DebuggerBridge()
    yield object.__new__(pydevd_frame.PyDBFrame), calls
    made.remove_patches()


@pytest.mark.parametrize("args, kwargs, exits", [
    (("line", None), {}, False),
    (("call", None), {}, False),
    (("exception", (ValueError, ValueError(), None)), {}, True),
    (("return", 1), {}, True),
    ((), {"event": "return", "arg": 1}, True),   # the event and the frame as keywords
])
def test_trace_dispatch_runs_the_exit_callbacks(dispatch, frame_exits, args, kwargs, exits):
    tracer, calls = dispatch
    frame = types.SimpleNamespace(name="frame")
    if "event" in kwargs:
        kwargs = dict(kwargs, frame=frame)
        call_args = ()
    else:
        call_args = (frame, *args)
    assert tracer.trace_dispatch(*call_args, **kwargs) == "next tracer"
    assert calls == [((tracer, *call_args), kwargs)]
    assert frame_exits == ([("first", frame), ("second", frame)] if exits else [])


def test_trace_dispatch_without_callbacks_and_with_a_failing_one(dispatch):
    tracer, calls = dispatch
    assert tracer.trace_dispatch("f", "return", None) == "next tracer"
    callbacks = DebuggerLink().callbacks.on_frame_exit

    def fails(frame):
        raise ValueError("callback")

    callbacks.append(fails)
    try:
        with pytest.raises(ValueError, match="callback"):
            tracer.trace_dispatch("f", "exception", None)
    finally:
        callbacks.remove(fails)
    assert len(calls) == 1  # pydevd did not see the event whose callback failed
    with pytest.raises(IndexError):
        tracer.trace_dispatch("f")


def test_silenced_log(bridge, capsys):
    assert pydev_log.warn("dropped %s", 1) is None
    assert pydev_log.critical("dropped") is None
    assert pydev_log.error_once("dropped %s", 2) is None
    assert pydev_log.info("dropped") is None
    assert pydev_log.error("any", 1, 2, key=3) is None
    assert capsys.readouterr() == ("", "")
    with pytest.raises(TypeError):
        pydev_log.warn()


def test_log_stays_when_pydevd_tracing_is_missing(debugger, commands, monkeypatch):
    import builtins
    real_import = builtins.__import__

    def blocked(name, *args, **kwargs):
        if name == "pydevd_tracing":
            raise ImportError("blocked")
        return real_import(name, *args, **kwargs)

    functions = {name: getattr(pydev_log, name) for name in ("warn", "info", "critical", "error_once", "error")}
    monkeypatch.setattr(builtins, "__import__", blocked)
    made = DebuggerBridge()
    try:
        assert {name: getattr(pydev_log, name) for name in functions} == functions
    finally:
        made.remove_patches()


def test_stack_view_stays_in_a_debug_build(debugger, commands, monkeypatch):
    from _pydevd_bundle.pydevd_net_command_factory_xml import NetCommandFactory
    before = vars(NetCommandFactory)["make_thread_stack_str"]
    patch_build(monkeypatch, debug=True)
    made = DebuggerBridge()
    try:
        assert vars(NetCommandFactory)["make_thread_stack_str"] is before
    finally:
        made.remove_patches()


# ---- stack view filter --------------------------------------------------------------------------

TOOL_DIR = Path(dbb.__file__).parents[2]  # the outer package's directory
BOOTSTRAP = {"__file__": "/usr/lib/python3.11/importlib/_bootstrap.py"}


def level(filename, name, names=None, local_code=(), first_line=False):
    """A function compiled as the file's: it calls the rest of the chain, or, when
    it is the innermost, hands its frame to `probe`. `local_code` are statements
    of its body (locals it holds)."""
    body = "".join(f"    {statement}\n" for statement in local_code)
    call = "rest[0](rest[1:], probe) if rest else probe(sys._getframe())"
    pad = "" if first_line else "\n\n"
    source = f"{pad}def {name}(rest, probe):\n{body}    return {call}\n" if not first_line else \
        f"def {name}(rest, probe): return {call}\n"
    scope = {"sys": __import__("sys"), **(names or {})}
    exec(compile(source, filename, "exec"), scope)
    return scope[name]


def view(debugger, levels, lines=None, frames_list=None):
    """The stack view of the innermost of `levels` (outermost first), called from
    the body of a main module: what the patched make_thread_stack_str answers."""
    from _pydevd_bundle.pydevd_frame_utils import create_frames_list_from_frame
    from _pydevd_bundle.pydevd_net_command_factory_xml import NetCommandFactory

    def probe(frame):
        shown = create_frames_list_from_frame(frame) if frames_list is None else frames_list(frame)
        for at, line in (lines or {}).items():
            shown.frame_id_to_lineno[id(list(shown)[at])] = line
        return NetCommandFactory().make_thread_stack_str(debugger, shown)

    scope = {"rest": levels, "probe": probe}
    exec(compile("\n\nresult = rest[0](rest[1:], probe)\n", "/proj/main.py", "exec"), scope)
    return scope["result"]


def shown(xml):
    return [(name, path, line) for name, path, line in
            __import__("re").findall(r'<frame id="\d+" name="([^"]*)" file="([^"]*)" line="(\d+)"></frame>', xml)]


USER = lambda name="target", **kw: level("/proj/user.py", name, **kw)  # noqa: E731
MAIN = ("&lt;module&gt;", "/proj/main.py", "3")


@pytest.mark.parametrize("innermost", [
    pytest.param(lambda: level("/proj/user.py", "target", first_line=True), id="at-line-1"),
    pytest.param(lambda: level(str(TOOL_DIR / "trellic" / "fake.py"), "target"), id="in-the-tool"),
])
def test_innermost_frame_is_always_shown(bridge, debugger, innermost):
    [(name, _, _), main] = shown(view(debugger, [innermost()]))
    assert (name, main) == ("target", MAIN)


def test_a_run_of_hidden_callers_is_skipped(bridge, debugger):
    levels = [
        level("/proj/caller.py", "caller"),
        level("<frozen importlib._bootstrap>", "_find_and_load", names=BOOTSTRAP),
        level("/proj/machinery.py", "_call_with_frames_removed"),
        level(str(TOOL_DIR / "trellic" / "core.py"), "run"),
        level("/proj/restarted.py", "old", local_code=["__dm_mode__ = 'Restart'"]),
        level("/proj/holder.py", "holder", local_code=["pydevd = None"]),
        level("/proj/one_line.py", "at_first_line", first_line=True),
        USER(),
    ]
    xml = view(debugger, levels)
    assert shown(xml) == [("target", "/proj/user.py", "4"), ("caller", "/proj/caller.py", "4"), MAIN]
    assert xml.startswith('<frame id="') and xml.endswith("</frame>") and "><frame" in xml


@pytest.mark.parametrize("exception, visible", [
    ("(SyntaxError, SyntaxError('bad'), None)", True),
    ("(IndentationError, IndentationError('bad'), None)", False),
    (None, False),
])
def test_debugger_frames_show_only_a_syntax_error(bridge, debugger, exception, visible):
    pydevd_frame_code = [f"__exception__ = {exception}"] if exception else []
    levels = [level("/opt/dbg/pydevd.py", "run_file", local_code=pydevd_frame_code), USER()]
    names = [name for name, _, _ in shown(view(debugger, levels))]
    assert names == (["target", "run_file", "&lt;module&gt;"] if visible else ["target", "&lt;module&gt;"])


def test_line_from_pydevd_and_empty_stacks(bridge, debugger):
    [(_, _, line), _] = shown(view(debugger, [USER()], lines={0: 42}))
    assert line == "42"
    from _pydevd_bundle.pydevd_net_command_factory_xml import NetCommandFactory
    assert NetCommandFactory().make_thread_stack_str(debugger, None) == ""


def module_level(filename):
    """A module body compiled as the file's, run by a loader function."""
    def exec_module(rest, probe):
        scope = {"rest": rest, "probe": probe}
        exec(compile("\n\nresult = rest[0](rest[1:], probe)\n", filename, "exec"), scope)
        return scope["result"]
    return exec_module


def test_the_view_ends_with_an_imported_module_body(bridge, debugger):
    # The importing function and the import machinery above the body are not shown.
    levels = [level("/proj/importer.py", "load"), level("/proj/machinery.py", "_call_with_frames_removed"),
              module_level("/proj/imported.py"), USER()]
    assert shown(view(debugger, levels)) == [("target", "/proj/user.py", "4"),
                                              ("&lt;module&gt;", "/proj/imported.py", "3")]


def test_frames_of_a_chained_exception_follow(bridge, debugger):
    from _pydevd_bundle.pydevd_frame_utils import FramesList, create_frames_list_from_frame

    def with_cause(frame):
        frames = create_frames_list_from_frame(frame)
        frames.chained_frames_list = FramesList()
        frames.chained_frames_list.exc_desc = "ValueError: inner"
        frames.chained_frames_list.append(frame)
        return frames

    names = [name for name, _, _ in shown(view(debugger, [USER(name="outer")], frames_list=with_cause))]
    assert names == ["outer", "&lt;module&gt;", "[Chained Exc: ValueError: inner] outer"]


def test_a_failing_walk_answers_what_it_has(bridge, debugger, capsys):
    from _pydevd_bundle.pydevd_frame_utils import FramesList

    def broken(frame):
        frames = FramesList()
        frames.append(frame)
        frames.append("not a frame")
        return frames

    assert [name for name, _, _ in shown(view(debugger, [USER(name="first")], frames_list=broken))] == ["first"]
    assert "AttributeError" in capsys.readouterr().err
