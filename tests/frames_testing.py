"""Frame reloading in the test process: a core of the real registries and kinds
with the real guard injector and frame-reload manager, and a stand-in debugger.

The stand-in traces a thread as pydevd does and holds it at a breakpoint inside
a function named `do_wait_suspend` of a file named "pydevd.py" (where the
manager looks for suspended threads), while the trace function runs for the
frame's "line" event. Its bridge side does what the debugger bridge does for a
restart: a temporary breakpoint at the line, the thread resumed, the wait for
it to stop; and the breakpoint commands of the error breakpoint.
"""
import builtins
import importlib.util
import sys
import threading
import time
import types
from pathlib import Path

import pytest

from kavesto.trellic import app_constants
from kavesto.trellic.debugger.debugger_bridge import BreakpointInfo
from kavesto.trellic.frames import frame_reload_manager as frm
from modules_testing import make_world

WAIT_TEXT = """\
def do_wait_suspend(debugger, frame):
    debugger.held(frame)
"""
_wait_ns = {}
exec(compile(WAIT_TEXT, "/stand-in/pydevd.py", "exec"), _wait_ns)
do_wait_suspend = _wait_ns["do_wait_suspend"]

# How long a wait of the stand-in lasts at most: each wait ends on what it waits
# for, and this limit only keeps a broken test from hanging.
WAIT = 20

INJECTED = ("__dm_active__", "__create_function_mementos__", "__create_module_mementos__", "__create_class_mementos__", "__dm_sys__")


class Debugger:
    """A stand-in for pydevd and the debugger bridge (one debugged thread)."""

    def __init__(self):
        self.breakpoints = set()  # (path text, line)
        self.callbacks = types.SimpleNamespace(on_frame_exit=[])
        self.frame = None          # the frame held at the last stop
        self.stops = []            # (code name, line) of every stop
        self.hits = {}             # (path text, line) -> stops there since its breakpoint was set
        self.calls = []            # what the tool asked of the bridge
        self.breakpoint_hit = False
        self._cond = threading.Condition()
        self._go = False
        self.thread = None
        self.result = self.error = None

    # --- the traced thread
    def trace(self, frame, event, arg):
        if event == "line" and (frame.f_code.co_filename, frame.f_lineno) in self.breakpoints:
            do_wait_suspend(self, frame)
        elif event in ("return", "exception"):
            for callback in list(self.callbacks.on_frame_exit):
                callback(frame)
        return self.trace

    def held(self, frame):
        with self._cond:
            self.frame = frame
            self.stops.append((frame.f_code.co_name, frame.f_lineno))
            key = (frame.f_code.co_filename, frame.f_lineno)
            self.hits[key] = self.hits.get(key, 0) + 1
            self._go = False
            self._cond.notify_all()
            while not self._go:
                self._cond.wait(0.05)
            self.frame = None

    def start(self, call):
        def run():
            sys.settrace(self.trace)
            try:
                self.result = call()
            except BaseException as exc:  # noqa: B036 - the test reads it
                self.error = exc
            finally:
                sys.settrace(None)

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        return self

    def wait_stopped(self, count=1, timeout=WAIT):
        """The held frame once the thread has stopped `count` times in all."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.stops) < count or self.frame is None:
                assert time.monotonic() < deadline, f"stops: {self.stops}"
                self._cond.wait(0.05)
            return self.frame

    def resume(self):
        with self._cond:
            self._go = True
            self._cond.notify_all()

    def finish(self, timeout=WAIT):
        """Resumes the thread and waits for its call to end; the call's result."""
        self.resume()
        self.thread.join(timeout)
        assert not self.thread.is_alive(), f"still running; stops: {self.stops}"
        if self.error is not None:
            raise self.error
        return self.result

    # --- the bridge
    @property
    def breakpoint_files(self):
        return {Path(path) for path, _ in self.breakpoints}

    def run_and_break_in_line(self, line, thread_id, node):
        self.calls.append(("run_and_break_in_line", line, thread_id, node.name))
        assert thread_id == self.thread.ident
        path = str(_node_file(node))
        self.breakpoints.add((path, line))
        stops = len(self.stops)
        self.resume()
        deadline = time.monotonic() + WAIT
        with self._cond:
            while (len(self.stops) == stops and time.monotonic() < deadline and not self.breakpoint_hit
                   and self.thread.is_alive()):
                self._cond.wait(0.01)
        self.breakpoints.discard((path, line))

    def set_breakpoint(self, point):
        self.calls.append(("set_breakpoint", point.to_dict(), point.condition, point.hit_condition))
        key = (str(point.path), point.line)
        with self._cond:
            self.breakpoints.add(key)
            self.hits[key] = 0  # a new breakpoint, not hit yet

    def get_breakpoints(self):
        return [BreakpointInfo(Path(path), line, None) for path, line in sorted(self.breakpoints)]

    def remove_breakpoint(self, point):
        with self._cond:
            self.calls.append(("remove_breakpoint", point.line))
            self.breakpoints.discard((str(point.path), point.line))
            self._cond.notify_all()

    def wait_for_breakpoint_hit(self, point):
        """Until the thread has stopped at the breakpoint, as the debugger counts
        its hits: a stop the caller comes too late to see still counts."""
        deadline = time.monotonic() + WAIT
        key = (str(point.path), point.line)
        with self._cond:
            while not self.hits.get(key) and key in self.breakpoints and time.monotonic() < deadline:
                self._cond.wait(0.01)

    def wait_removed(self, line, timeout=WAIT):
        """Until the tool has taken its breakpoint at `line` away again."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while ("remove_breakpoint", line) not in self.calls:
                assert time.monotonic() < deadline, f"breakpoint at line {line} kept; calls: {self.calls}"
                self._cond.wait(0.01)

    def wait_until_released(self):
        self.calls.append(("wait_until_released",))


def _node_file(node):
    while getattr(node, "parent", None) is not None:
        node = node.parent
    return node.path


class Memento:
    """A memento that records its life in a shared list."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def restore(self):
        self.log.append(("restore", self.name))

    def cleanup(self):
        self.log.append(("cleanup", self.name))


class PluginManager:
    def __init__(self):
        self.plugins = []
        self.imported = []

    def collect_extra_kinds(self):
        return []

    def on_import(self, module):
        self.imported.append(module)


class MementoPlugin:
    """Makes a named memento for every guarded function entry."""

    def __init__(self, log):
        self.log, self.count = log, 0

    def create_function_memento(self):
        self.count += 1
        return Memento(self.log, f"f{self.count}")

    def create_module_memento(self):
        return None

    def create_class_memento(self):
        return None


class FrameWorld:
    def __init__(self, world, debugger):
        self.world, self.debugger = world, debugger
        self.core = world.core
        self.manager = world.core.frame_reload_manager

    def load(self, name, text, as_module=False):
        """(node, module): a module of the project loaded with guards; with
        `as_module` its body runs on the debugged thread (start it after)."""
        path = self.world.write(name.replace(".", "/") + ".py", text)
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        node = self.core.module_registry.build(py_obj=module, path=path)
        node.parse_source()
        if as_module:
            return node, module
        node.run()
        node.source_module.build_children()
        return node, module

    def hold(self, path, line, call):
        """Starts `call` on the debugged thread and waits until it stops at `line`
        of `path`; the breakpoint is then cleared, as an IDE moves its breakpoints
        with an edit. Returns the held frame."""
        debugger = self.debugger
        debugger.breakpoints.add((str(path), line))
        count = len(debugger.stops) + 1  # counted before the thread can stop
        debugger.start(call)
        frame = debugger.wait_stopped(count)
        debugger.breakpoints.clear()
        return frame

    def save(self, node, text):
        """Writes the new text and runs the reload as the core does: the frame
        updates of bodies first, else the module updates and then the function
        frames. Returns (journal, frame updates)."""
        self.world.write(Path(node.path).relative_to(self.world.root), text)
        updates = self.manager.collect_frame_updates(mod=node)
        if updates:
            return [], updates
        journal = self.world.reload(node.path)
        return journal, self.manager.plan_frame_updates(journal, mod=node)


@pytest.fixture
def frames(tmp_path, monkeypatch):
    for name in INJECTED:
        monkeypatch.setattr(builtins, name, getattr(builtins, name, None), raising=False)
    root = tmp_path / "project"
    root.mkdir()
    monkeypatch.setattr(app_constants, "USER_DATA_DIR", tmp_path / "home" / ".kavesto")
    monkeypatch.chdir(root)
    world = make_world(root, lambda obj, name, value: monkeypatch.setattr(obj, name, value, raising=False))
    debugger = Debugger()
    # A module body the tool runs is traced with the debugger's trace function.
    from kavesto.trellic.utils.trace import debugger_trace
    monkeypatch.setattr(debugger_trace, "stored_trace", debugger.trace)
    core = world.core
    core.plugin_manager = PluginManager()
    core.debugger_bridge = debugger
    core.guard_injector = frm.GuardInjector(core=core, debugger_bridge=debugger)
    core.frame_reload_manager = frm.FrameReloadManager(core, debugger_bridge=debugger,
                                                       guard_injector=core.guard_injector)
    yield FrameWorld(world, debugger)
    debugger.breakpoints.clear()
    debugger.resume()
