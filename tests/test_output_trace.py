"""The stderr proxy and its contexts, and trace control."""
import io
import sys
import threading
import types
from pathlib import Path

import pytest

import kavesto
from kavesto.trellic import build_config
from kavesto.trellic.diagnostics.dev_hooks import TestType as Stage
from kavesto.trellic.environ import env
from kavesto.trellic.utils import trace as trace_utils
from kavesto.trellic.utils import debugger_bridge
from kavesto.trellic.utils.code import exec_untraced
from kavesto.trellic.utils.trace import debugger_trace, no_trace, settrace_quietly
from kavesto.trellic.utils.utils import StderrProxy, real_stderr, stderr_proxy

TOOL_FILE = str(Path(kavesto.__file__).parent / "trellic" / "probe_tool.py")


@pytest.fixture
def console(monkeypatch):
    """The interpreter's startup stream, replaced by one that can be read back."""
    stream = io.StringIO()
    monkeypatch.setattr(sys, "__stderr__", stream)
    return stream


def writer_in(filename, globals_extra=None):
    """A function compiled as if it lived in `filename` that writes to sys.stderr."""
    namespace = {"sys": sys, **(globals_extra or {})}
    exec(compile("def write(text, via=None):\n"
                 "    return via(text) if via else sys.stderr.write(text)\n", filename, "exec"), namespace)
    return namespace["write"]


def user_write(text):
    return sys.stderr.write(text)


@pytest.mark.parametrize("case, reaches", [
    ("user code", True),
    ("tool function", False),
    ("user code called by a tool function", False),
    ("patched tool function called by user code", True),
    ("user code run by exec_untraced", False),
])
def test_stderr_proxy_swallows_only_the_tools_writes(console, case, reaches):
    with stderr_proxy():
        assert isinstance(sys.stderr, StderrProxy)
        if case == "user code":
            result = user_write("text")
        elif case == "tool function":
            result = writer_in(TOOL_FILE)("text")
        elif case == "user code called by a tool function":
            result = writer_in(TOOL_FILE)("text", via=user_write)
        elif case == "patched tool function called by user code":
            result = writer_in(TOOL_FILE, {"__dm__patched__": True})("text")
        else:
            g = {}
            exec_untraced("import sys\nresult = sys.stderr.write('text')\nprint('more', file=sys.stderr)\n", g)
            result = g["result"]
    assert console.getvalue() == ("text" if reaches else "")
    assert result == (4 if reaches else 0)


def test_stderr_proxy_passes_writes_of_user_threads(console):
    results = []
    with stderr_proxy():
        def tool_side():
            thread = threading.Thread(target=lambda: results.append(sys.stderr.write("from thread")))
            thread.start()
            thread.join(10)
        writer_in(TOOL_FILE)("", via=lambda _: tool_side())
    assert console.getvalue() == "from thread" and results == [11]


def test_stderr_proxy_print_from_the_tool_writes_nothing(console):
    namespace = {"sys": sys}
    exec(compile("def shout():\n    print('loud', file=sys.stderr)\n", TOOL_FILE, "exec"), namespace)
    with stderr_proxy():
        namespace["shout"]()
    assert console.getvalue() == ""


def test_stderr_contexts_put_back_the_stream(monkeypatch):
    mine = io.StringIO()
    monkeypatch.setattr(sys, "stderr", mine)
    with stderr_proxy() as target:
        assert target is None
        proxy = sys.stderr
        with real_stderr():
            assert sys.stderr is sys.__stderr__
        assert sys.stderr is proxy
    assert sys.stderr is mine
    for context in stderr_proxy, real_stderr:
        with pytest.raises(KeyError):
            with context():
                raise KeyError("x")
        assert sys.stderr is mine
    with stderr_proxy():
        first = sys.stderr
    with stderr_proxy():
        assert sys.stderr is not first


def test_stderr_proxy_members(console):
    proxy = StderrProxy()
    assert (proxy.writable(), proxy.readable(), proxy.isatty(), proxy.name, proxy.mode) == (True, None, False, "std", "")
    assert proxy.close() is None and proxy.closed is False
    assert (proxy.read(), proxy.readline(), proxy.readlines(), proxy.seek(0), proxy.tell()) == (None,) * 5
    assert proxy.writelines(["x"]) is None and console.getvalue() == ""
    assert proxy.errors is None and proxy.encoding == console.encoding
    with proxy as bound:
        assert bound is None
    assert isinstance(proxy, __import__("typing").TextIO)


def test_stderr_proxy_fileno_is_the_real_descriptor():
    assert StderrProxy().fileno() == sys.__stderr__.fileno()


# --- trace control ------------------------------------------------------------------

def test_settrace_quietly_drops_output_and_keeps_the_stream(monkeypatch, tracer):
    mine = io.StringIO()
    monkeypatch.setattr(sys, "stderr", mine)
    real_settrace = sys.settrace

    def noisy_settrace(func):
        sys.stderr.write("warning from the trace machinery")
        real_settrace(func)

    monkeypatch.setattr(sys, "settrace", noisy_settrace)
    settrace_quietly(None)
    assert sys.gettrace() is None and sys.stderr is mine
    settrace_quietly(tracer)
    assert sys.gettrace() is tracer
    with stderr_proxy():
        proxy = sys.stderr
        settrace_quietly(tracer)
        assert sys.stderr is proxy
    assert mine.getvalue() == ""


def test_no_trace_nests_and_restores(tracer):
    with no_trace() as target:
        assert target is None and sys.gettrace() is None
        with no_trace():
            assert sys.gettrace() is None
        assert sys.gettrace() is None
    assert sys.gettrace() is tracer
    with pytest.raises(ValueError):
        with no_trace():
            raise ValueError
    assert sys.gettrace() is tracer


@pytest.fixture
def settings(monkeypatch):
    """The settings object and the build record that decide the trace switch."""
    monkeypatch.setattr(env, "debugger_speedups", True)
    record = build_config.build_settings()
    monkeypatch.setattr(build_config, "build_settings", lambda: record)
    monkeypatch.setattr(debugger_trace, "stored_trace", None)
    return types.SimpleNamespace(env=env, build=record)


@pytest.mark.parametrize("speedups, test_type, enabled", [
    (True, None, True),
    (0, None, 0),
    (True, Stage.UNIT, False),
    (False, Stage.UNIT, False),
])
def test_speedups_enabled(settings, speedups, test_type, enabled):
    settings.env.debugger_speedups = speedups
    settings.build.test_type = test_type
    value = debugger_trace.speedups_enabled
    assert value == enabled and type(value) is type(enabled)


def make_trace():
    def other_trace(frame, event, arg):
        return None
    return other_trace


def test_debugger_trace_switches_when_speedups_are_on(settings, tracer):
    debugger_trace.store_trace(tracer)
    other = make_trace()
    sys.settrace(other)
    with debugger_trace.trace(True):
        assert sys.gettrace() is tracer
    assert sys.gettrace() is other
    with pytest.raises(KeyError):
        with debugger_trace.trace(False):
            assert sys.gettrace() is None
            raise KeyError
    assert sys.gettrace() is other
    debugger_trace.disable_trace()
    assert sys.gettrace() is None
    debugger_trace.enable_trace()
    assert sys.gettrace() is tracer


def test_debugger_trace_without_a_stored_trace_runs_untraced(settings, tracer):
    with debugger_trace.trace(True):
        assert sys.gettrace() is None
    assert sys.gettrace() is tracer


@pytest.mark.parametrize("speedups, test_type", [(False, None), (True, Stage.UNIT)])
def test_debugger_trace_does_nothing_without_speedups(settings, tracer, speedups, test_type):
    settings.env.debugger_speedups = speedups
    settings.build.test_type = test_type
    debugger_trace.store_trace(make_trace())
    for enabled in True, False:
        with debugger_trace.trace(enabled):
            assert sys.gettrace() is tracer
    debugger_trace.enable_trace()
    debugger_trace.disable_trace()
    assert sys.gettrace() is tracer


def test_debugger_trace_is_one_shared_instance():
    assert debugger_bridge.debugger_trace is trace_utils.debugger_trace
    assert debugger_bridge.DebuggerTrace is trace_utils.DebuggerTrace
    assert trace_utils.DebuggerTrace.__bases__ == (object,) and trace_utils.DebuggerTrace.stored_trace is None
