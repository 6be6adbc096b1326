"""Error output, process exit, the signal-handler registry and the core handle."""
import builtins
import io
import _signal
import signal
import sys
import time

import pytest

from kavesto_testing import PYTHON, Child
from build_switch import patch_build
from kavesto.trellic.core.core_handle import core_handle
from kavesto.trellic.diagnostics.dev_hooks import TestType as Stage
from kavesto.trellic.utils import utils
from kavesto.trellic.utils.utils import SignalHandler, SignalHandlers

RED = "\x1b[38;2;255;0;0m"
RESET = "\x1b[0m"


class Writes(io.StringIO):
    def __init__(self):
        super().__init__()
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        return super().write(text)


def test_exports():
    assert utils.__all__ == ["exit_process", "sleep", "print_error"]


@pytest.mark.parametrize("stage, target", [(None, "__stderr__"), (Stage.E2E, "__stderr__"),
                                           (Stage.UNIT, "stderr")])
def test_print_error_stream(monkeypatch, stage, target):
    patch_build(monkeypatch, test_type=stage)
    streams = {"stderr": Writes(), "__stderr__": Writes()}
    for name, stream in streams.items():
        monkeypatch.setattr(sys, name, stream)
    utils.print_error("boom")
    utils.print_error("")
    assert streams[target].writes == [f"{RED}boom{RESET}\n", f"{RED}{RESET}\n"]
    other = "stderr" if target == "__stderr__" else "__stderr__"
    assert streams[other].writes == []


def test_sleep_uses_time_sleep_at_call_time(monkeypatch):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    assert utils.sleep(0.25) is None and slept == [0.25]


# ---- core handle ---------------------------------------------------------------

class FakeCore:
    def __init__(self, events):
        self.events = events

    def shutdown(self):
        self.events.append("shutdown")


def test_core_handle(monkeypatch):
    monkeypatch.delattr(builtins, "__dm_core__", raising=False)
    assert core_handle.is_ready() is False
    with pytest.raises(RuntimeError, match="^Core not ready$"):
        core_handle.core
    monkeypatch.setattr(builtins, "__dm_core__", None, raising=False)
    assert core_handle.is_ready() is False
    core = FakeCore([])
    monkeypatch.setattr(builtins, "__dm_core__", core, raising=False)
    assert core_handle.is_ready() is True and core_handle.core is core


# ---- exit ----------------------------------------------------------------------

@pytest.mark.parametrize("delay, with_core", [(None, False), (2, True)])
def test_exit_process_steps(monkeypatch, delay, with_core):
    """With `os._exit` and `quit` replaced, every step runs in order and the
    call ends in SystemExit."""
    patch_build(monkeypatch, exit_delay=delay)
    from kavesto.trellic.diagnostics.logger import app_log
    events = []
    monkeypatch.setattr(time, "sleep", lambda s: events.append(("sleep", s)))
    if with_core:
        monkeypatch.setattr(builtins, "__dm_core__", FakeCore(events), raising=False)
    else:
        monkeypatch.delattr(builtins, "__dm_core__", raising=False)
    monkeypatch.setattr(app_log, "info", lambda msg, data=None: events.append(("info", msg)))
    out = Writes()
    monkeypatch.setattr(sys, "stdout", out)
    out.flush = lambda: events.append("flush stdout")
    monkeypatch.setattr("os._exit", lambda code: events.append(("_exit", code)))
    monkeypatch.setattr(builtins, "quit", lambda code: events.append(("quit", code)))
    with pytest.raises(SystemExit):
        utils.exit_process(3)
    expected = ([("sleep", 2), "shutdown"] if with_core else []) + [
        ("info", "Exiting with code 3"), "flush stdout", ("_exit", 3), ("quit", 3)]
    assert events == expected


def test_exit_process_failure_does_not_exit(monkeypatch):
    monkeypatch.setattr(builtins, "__dm_core__", FakeCore(None), raising=False)
    exits = []
    monkeypatch.setattr("os._exit", exits.append)
    with pytest.raises(AttributeError):
        utils.exit_process(1)
    assert exits == []


EXIT_CHILD = """
    import builtins, sys
    from kavesto.trellic.utils.utils import exit_process
    class Core:
        def shutdown(self):
            print("core shut down", file=sys.stderr, flush=True)
    builtins.__dm_core__ = Core() if sys.argv[1] == "core" else None
    print("pending output", end="")
    sys.stderr.write("pending error ")
    exit_process(int(sys.argv[2]))
    print("not reached")
"""


@pytest.mark.parametrize("core, code", [("nocore", 3), ("core", 1)])
def test_exit_process_in_child(project, core, code):
    """The real exit: the status, the log line after the core's shutdown, and
    the user's piped output kept."""
    done = project.python(core, str(code), code=EXIT_CHILD, env=project.env(tool_log=True))
    assert done.returncode == code
    assert done.stdout == "pending output"
    assert done.stderr.startswith("pending error ")
    assert f"Exiting with code {code}" in done.stderr
    if core == "core":
        assert done.stderr.index("core shut down") < done.stderr.index("Exiting with code")
    else:
        assert "core shut down" not in done.stderr


# ---- signal dispatch -----------------------------------------------------------

@pytest.fixture
def registry(monkeypatch):
    monkeypatch.setattr(SignalHandlers, "handlers", [])
    monkeypatch.setattr(SignalHandlers, "_previous", {})
    return SignalHandlers


def test_dispatch_order(registry):
    calls = []

    def cb(name):
        return lambda signum, frame: calls.append((name, signum))

    low = SignalHandler(callback=cb("low"), signals=[signal.SIGINT, signal.SIGTERM], PRIORITY=0)
    first = SignalHandler(callback=cb("first"), signals=[signal.SIGINT], PRIORITY=10)
    second = SignalHandler(callback=cb("second"), signals=[signal.SIGINT], PRIORITY=10)
    other = SignalHandler(callback=cb("other"), signals=[signal.SIGUSR1], PRIORITY=99)
    for record in (low, first, second, other, low):
        registry.add_handler(record)
    registry.on_interrupt(signal.SIGINT, None)
    assert calls == [("first", 2), ("second", 2), ("low", 2), ("low", 2)]
    calls.clear()
    registry.on_interrupt(signal.SIGTERM, None)  # not installed: dispatch only
    assert calls == [("low", 15), ("low", 15)]


def test_dispatch_selection_is_fixed_before_callbacks_and_raise_stops_it(registry):
    calls = []

    def adder(signum, frame):
        calls.append("adder")
        registry.add_handler(SignalHandler(callback=lambda s, f: calls.append("late"), signals=[signum], PRIORITY=0))

    def raiser(signum, frame):
        calls.append("raiser")
        raise ValueError("stop")

    registry.add_handler(SignalHandler(callback=adder, signals=[signal.SIGINT], PRIORITY=5))
    registry.on_interrupt(signal.SIGINT, None)
    assert calls == ["adder"]
    registry.add_handler(SignalHandler(callback=raiser, signals=[signal.SIGINT], PRIORITY=9))
    calls.clear()
    with pytest.raises(ValueError):
        registry.on_interrupt(signal.SIGINT, None)
    assert calls == ["raiser"]


def test_install_skips_fault_signals(registry, monkeypatch):
    installed = {}
    # (The registry sets handlers through the interpreter's own module, as `signal` does.)
    monkeypatch.setattr(_signal, "signal", lambda n, h: installed.__setitem__(n, h))
    monkeypatch.setattr(_signal, "getsignal", lambda n: signal.SIG_DFL)
    registry.install()
    faults = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGPIPE}
    from kavesto.trellic.utils import os_info
    assert list(installed) == [s for s in os_info.signals if s not in faults]
    assert all(h == registry.on_interrupt for h in installed.values())
    assert signal.SIGINT in installed and signal.SIGTERM in installed


SIGNAL_CHILD = """
    import os, signal, sys, time
    from kavesto.trellic.diagnostics.logger import app_log
    from kavesto.trellic.utils.utils import SignalHandler, SignalHandlers
    # Handlers write past sys.stdout: the signal can arrive while print("ready") still
    # holds the stdout buffer, where a print from the handler is refused as reentrant.
    say = lambda text: os.write(1, (text + "\\n").encode())
    app_log.buffer_handler.batch_sink = lambda batch: os.write(1, f"delivered {[r.msg for r in batch]}\\n".encode())
    mode = sys.argv[1]
    if mode == "ignored":
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    if mode == "python":
        signal.signal(signal.SIGHUP, lambda s, f: say(f"earlier handler {s}"))
    SignalHandlers.add_handler(SignalHandler(callback=lambda s, f: say(f"callback {s}"),
                                             signals=[signal.SIGINT], PRIORITY=0))
    SignalHandlers.install()
    app_log.info("buffered record")
    print("ready", flush=True)
    for _ in range(30):
        time.sleep(0.05)
    print("still running", flush=True)
"""


@pytest.mark.parametrize("mode, signum, status, after", [
    ("default", signal.SIGTERM, -signal.SIGTERM, None),
    ("default", signal.SIGUSR2, -signal.SIGUSR2, None),
    ("ignored", signal.SIGUSR1, 0, "still running"),
    ("python", signal.SIGHUP, 0, "earlier handler 1"),
    ("default", signal.SIGINT, 0, "callback 2"),
])
def test_signals_in_child(project, mode, signum, status, after):
    """A terminating signal flushes the log, then does what it did before
    `install` (a shell shows -15 as status 143)."""
    project.write("child.py", SIGNAL_CHILD)
    child = Child([PYTHON, "child.py", mode], cwd=project.root, env=project.env())
    try:
        child.expect("ready")
        child.signal(signum)
        child.expect(r"delivered \['buffered record'\]")
        if after:
            child.expect(after)
        assert child.wait(30) == status
    finally:
        child.kill()
