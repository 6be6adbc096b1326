"""Records of running frames, and the jump that sends a frame the debugger holds
suspended back into its guard: real frames on real threads, stopped by a trace
function standing in for the debugger's."""
import builtins
import sys
import types
from pathlib import Path

import pytest

from build_switch import patch_build
from guards_testing import Suspended, guards, logged  # noqa: F401 - fixtures
from kavesto.trellic.frames import frame_reload_manager as frm
from kavesto.trellic.frames.frame_reload_manager import FrameRecord, FrameReloadResult

WORKER = '''\
import sys

def work(a, b):
    a = a * 10
    total = 0
    with open(__file__) as f:
        for i in range(5):
            total += i
            if i == 2:
                try:
                    raise KeyError(i)
                except KeyError:
                    caught = 1
    return total + a

def outer():
    return inner() + 1

def inner():
    return 5

def grab():
    return sys._getframe()

module_frame = sys._getframe()
'''




@pytest.fixture
def worker(guards):
    code, key = guards.inject("worker", WORKER)
    ns = {"__name__": "worker", "__file__": str(key.path)}
    exec(code, ns)
    ns["module_node"] = types.SimpleNamespace(source_node=key, fullname="worker", to_public=lambda: None)
    ns["injector"] = guards.injector
    return ns


def record(ns, frame, **extra):
    fields = dict(frame_reload_manager=None, py_obj=frame, last_f_lineno=frame.f_lineno, module=ns["module_node"],
                  thread_id=1)
    fields.update(extra)
    return FrameRecord(**fields)


@pytest.fixture
def handlers(monkeypatch):
    calls = []

    def handler(kind, result):
        def call(*args):
            calls.append((kind, args))
            frm.restart_taken()  # as the handlers do when they take the frame
            return result
        return call

    monkeypatch.setattr("builtins.__method_frame_reload_handler__",
                        handler("method", FrameReloadResult(ret="restarted")), raising=False)
    monkeypatch.setattr("builtins.__module_frame_reload_handler__",
                        handler("module", FrameReloadResult(ret=types.SimpleNamespace(fresh=1))), raising=False)
    monkeypatch.setattr("builtins.__class_frame_reload_handler__",
                        handler("class", FrameReloadResult(ret={"fresh": 2})), raising=False)
    return calls


def test_record_fields_and_identity(worker):
    frame = worker["grab"]()
    rec = record(worker, frame, last_f_lineno=3, thread_id=7)
    assert (rec.fullname, rec.relative_name, rec.name, rec.func_name) == ("worker.grab", "grab", "grab", "grab")
    assert rec.path == Path(frame.f_code.co_filename) and rec.path.is_absolute() and rec.TYPE_NAME == "Frame"
    assert rec.source_symbol is worker["module_node"].source_node.lookup("grab") and rec.code.lineno == 22
    assert (rec.old_source, rec.new_source) == (None, None) and repr(rec) == "Frame: worker.grab"
    public = rec.to_public()
    assert (public.py_obj, public.fullname, public.name, public.namespace) == (frame, "worker.grab", "grab", "")
    same = record(worker, frame, last_f_lineno=99, thread_id=8)
    other = record(worker, worker["grab"]())
    assert rec == same and hash(rec) == hash(same) == hash(frame)
    assert rec != other and rec != frame and rec != "worker.grab"

    module = record(worker, worker["module_frame"])
    assert (module.fullname, module.relative_name, module.source_symbol, module.name) == ("worker", "", None,
                                                                                          "<module>")


def test_records_of_unstamped_code_and_relative_files(worker, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ns = {}
    exec(compile("import sys\nframe = sys._getframe()\n", "rel/plain.py", "exec"), ns)
    rec = record(worker, ns["frame"])
    assert rec.path == tmp_path / "rel" / "plain.py"
    for name in ("metadata", "fullname", "relative_name"):
        with pytest.raises(AssertionError) as caught:
            getattr(rec, name)
        assert str(caught.value) == ""


def test_disable_trace():
    frame = sys._getframe()
    frame.f_trace = lambda *a: None
    rec = FrameRecord(frame_reload_manager=None, py_obj=frame, last_f_lineno=1, module=None, thread_id=0)
    rec.disable_trace()
    rec.disable_trace()
    assert frame.f_trace is None


def test_jump_restarts_a_suspended_function_frame(worker, handlers, logged):
    """Stopped inside an `except` in a `for` in a `with`: the frame goes back to its
    guard, which calls the handler with the parameters' current values."""
    held = Suspended(lambda: worker["work"](1, 2), worker["__file__"], line=13)
    rec = record(worker, held.frame, thread_id=held.thread.ident)
    worker["injector"].jump_to_handler(rec)
    assert held.frame.f_trace is None
    assert held.resume() == "restarted" and held.error is None and held.exc_info_after == (None, None, None)
    assert handlers == [("method", ([10, 2], {}, []))]
    [line] = [r for r in logged.records if r.msg == "Jumping to reload handler"]
    assert line.levelname == "INFO" and list(line.data) == ["last_f_lineno", "jump_line_no", "file", "frame_name"]
    assert (line.data["last_f_lineno"], line.data["jump_line_no"], line.data["frame_name"]) == (13, 3, "worker.work")
    assert [r.levelname for r in logged.records] == ["INFO"]


def test_jump_restarts_module_and_class_bodies(guards, handlers):
    code, key = guards.inject("bodies", "x = 1\nclass C:\n    a = 1\n    b = 2\ny = 2\nz = 3\n")
    for stop, kind in [(4, "class"), (6, "module")]:
        ns = {"__name__": "bodies", "__file__": str(key.path)}

        def run():
            try:
                exec(code, ns)
            except builtins.__ReturnFromModule__:
                return "ended"

        held = Suspended(run, key.path, line=stop)
        ns["module_node"] = types.SimpleNamespace(source_node=key)
        guards.injector.jump_to_handler(record(ns, held.frame, thread_id=held.thread.ident))
        result = held.resume()
        if kind == "class":
            assert result is None and ns["C"].fresh == 2 and not hasattr(ns["C"], "b") and ns["z"] == 3
        else:
            assert result == "ended" and ns["fresh"] == 1 and "z" not in ns
    assert [kind for kind, _ in handlers] == ["class", "module"]


@pytest.mark.parametrize("case", ["outer frame", "call event", "not traced"])
def test_refused_jumps(worker, handlers, logged, case):
    """The interpreter's refusal reaches the caller after one ERROR line; the mode
    entry is taken back, the trace function stays, and the thread runs on unchanged."""
    inj = worker["injector"]
    held = None
    if case == "outer frame":
        held = Suspended(worker["outer"], worker["__file__"], line=20)
        frame = held.frame.f_back
    elif case == "call event":
        held = Suspended(worker["outer"], worker["__file__"], line=16, event="call")
        frame = held.frame
    else:  # a stamped frame with a trace function that is not running, left "Stale" by a handler
        frame = worker["grab"]()
        frame.f_trace = lambda *a: None
        frame.f_locals["__dm_mode__"] = "Stale"
    trace = frame.f_trace
    rec = record(worker, frame)
    with pytest.raises(ValueError):
        inj.jump_to_handler(rec)
    errors = [r for r in logged.records if r.levelname == "ERROR"]
    assert [r.msg for r in errors] == ["Couldn't jump"]
    assert list(errors[0].data) == ["jump_to_f_lineno", "file", "frame_name"]
    assert frame.f_locals.get("__dm_mode__") == (None if held else "Stale") and frame.f_trace is trace
    if held:
        assert held.resume() == 6 and handlers == []


def test_jump_failures_before_the_frame_is_touched(worker, logged, monkeypatch):
    ns = {}
    exec(compile("import sys\nframe = sys._getframe()\n", "plain.py", "exec"), ns)
    rec = record(worker, ns["frame"])
    with pytest.raises(AssertionError):
        worker["injector"].jump_to_handler(rec)
    assert "__dm_mode__" not in ns and logged.records == []
    patch_build(monkeypatch, dev__raise_frame_reload_error=True)
    with pytest.raises(RuntimeError, match="^Frame Reload Error$"):
        worker["injector"].jump_to_handler(record(worker, worker["grab"]()))
