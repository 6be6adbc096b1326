"""The development hooks: counters, reload callbacks, forced errors, the delay,
and the test server and debugger that developer switches start."""
import collections
import sys
import time
from pathlib import Path

import pytest

from build_switch import patch_build
from kavesto.trellic.diagnostics import dev_hooks as hooks_mod, logger as logmod
from kavesto.trellic.diagnostics.dev_hooks import DevHooks, dev_hooks

SUPPORT = Path(__file__).parent / "support"


@pytest.fixture
def hooks(monkeypatch):
    """A fresh instance with its own shared lists, as at start-up."""
    monkeypatch.setattr(DevHooks, "reload_callbacks", [])
    monkeypatch.setattr(DevHooks, "cache_loads", collections.defaultdict(list))
    monkeypatch.setattr(hooks_mod, "peerglass_server", None)
    return DevHooks()


def test_module():
    assert hooks_mod.__all__ == ["TestType", "dev_hooks"]
    assert isinstance(dev_hooks, DevHooks)


def test_release_build(hooks, monkeypatch):
    patch_build(monkeypatch)
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    modules = set(sys.modules)
    hooks.start()
    assert hooks_mod.peerglass_server is None and "peerglass" not in set(sys.modules) - modules
    assert hooks.enable() is None and hooks.apply_delay() is None and slept == []
    calls = []
    hooks.reload_callbacks.append(lambda: calls.append("a"))
    hooks.reload_callbacks.append(lambda: calls.append("b"))
    hooks.on_reload()
    hooks.on_reload()
    hooks.on_page_reload()
    assert (hooks.reload_count, hooks.page_reload_count, calls) == (2, 1, ["a", "b", "a", "b"])
    assert DevHooks().reload_callbacks is hooks.reload_callbacks  # shared by all instances


def test_forced_errors(hooks, monkeypatch):
    patch_build(monkeypatch, dev__raise_reload_error=True, dev__raise_startup_error=True)
    calls = []
    hooks.reload_callbacks.extend([lambda: calls.append(1), lambda: calls.append(2)])
    with pytest.raises(RuntimeError, match="^Reload error$"):
        hooks.on_reload()
    assert hooks.reload_count == 1 and calls == []
    with pytest.raises(RuntimeError, match="^Startup error$"):
        hooks.enable()


def test_failing_callback_stops_the_loop(hooks, monkeypatch):
    patch_build(monkeypatch)
    calls = []

    def broken():
        raise ValueError("cb")

    hooks.reload_callbacks.extend([lambda: calls.append(1), broken, lambda: calls.append(3)])
    with pytest.raises(ValueError):
        hooks.on_reload()
    assert calls == [1] and hooks.reload_count == 1


@pytest.mark.parametrize("delay, slept", [(None, []), (0, []), (2.5, [2.5])])
def test_apply_delay(hooks, monkeypatch, delay, slept):
    patch_build(monkeypatch, dev__reload_delay=delay)
    seen = []
    monkeypatch.setattr(time, "sleep", seen.append)
    hooks.apply_delay()
    assert seen == slept


def test_record_cache_load(hooks):
    hooks.record_cache_load("sources", Path("a.py"))
    hooks.record_cache_load("sources", Path("b.py"))
    hooks.record_cache_load("bytecode", Path("a.py"))
    assert dict(hooks.cache_loads) == {"sources": [Path("a.py"), Path("b.py")], "bytecode": [Path("a.py")]}


class FakeDebugger:
    def __init__(self, events):
        self.events = events
        self._set_breakpoints_with_id = True

    def prepare_to_run(self):
        self.events.append("prepare_to_run")


@pytest.fixture
def fake_pydevd(monkeypatch):
    import pydevd
    events = []
    debugger = FakeDebugger(events)
    monkeypatch.setattr(pydevd, "settrace", lambda **kw: events.append(("settrace", kw)))
    monkeypatch.setattr(pydevd, "get_global_debugger", lambda: debugger)
    return events, debugger


def test_start_server_then_debugger(hooks, monkeypatch, fake_pydevd):
    monkeypatch.syspath_prepend(str(SUPPORT))
    import peerglass
    events, debugger = fake_pydevd
    patch_build(monkeypatch, dev__run_peerglass=True, dev__peerglass_port=4700, dev__peerglass_timeout=1.5,
                dev__attach_pydevd=True, dev__pydevd_port=5678)
    logged = []
    monkeypatch.setattr(logmod.app_log, "debug", lambda msg, data=None: logged.append(msg))
    monkeypatch.setattr(peerglass.Server, "start", lambda self: events.append(("server start", self.kwargs)))
    hooks.start()
    server = hooks_mod.peerglass_server
    assert isinstance(server, peerglass.Server) and logged == ["Starting Peerglass"]
    assert events == [("server start", {"project_root": None, "port": 4700, "timeout": 1.5}),
                      ("settrace", {"host": "127.0.0.1", "port": 5678, "suspend": False}),
                      "prepare_to_run"]
    assert debugger._set_breakpoints_with_id is False


def test_start_failures(hooks, monkeypatch, fake_pydevd):
    events, _ = fake_pydevd
    patch_build(monkeypatch, dev__attach_pydevd=True)
    with pytest.raises(AssertionError) as failure:
        hooks.start()
    assert str(failure.value) == "" and events == []
    patch_build(monkeypatch, dev__run_peerglass=True)
    monkeypatch.setitem(sys.modules, "peerglass", None)  # not installed
    logged = []
    monkeypatch.setattr(logmod.app_log, "debug", lambda msg, data=None: logged.append(msg))
    with pytest.raises(ImportError):
        hooks.start()
    assert logged == [] and hooks_mod.peerglass_server is None


def test_send_test_report(monkeypatch):
    import sentry_sdk
    sent = []
    monkeypatch.setattr(sentry_sdk, "capture_message", sent.append)
    dev_hooks.send_test_report()
    assert sent == ["Sentry test message"]
