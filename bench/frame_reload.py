"""Cost of frame reloading: what the guard adds to each call of a small guarded
function, and the time of one restart of a suspended function frame.

    /usr/bin/python3 bench/frame_reload.py

The guard is measured on a function loaded through the module registry with the
real guard injector: with no plugin, and with the tool's plugins as they stand
when no framework is imported (each asked for a memento that it does not give),
against the same function loaded without guards.

The restart runs in this process on the test suite's stand-in debugger (a thread
held at a line inside a function named do_wait_suspend of "pydevd.py"): from
the planning of the frame's update to the thread stopping again in the new
code, with the jump, the resume, the handler finding the new function and the
new frame running to its line. Under the real pydevd the bridge polls for the
stop every 0.1 s, which then dominates.

Goals: a guard adds under 1 us to a call with the tool's idle plugins; one
restart well under 5 ms.
"""
import builtins
import os
import statistics
import sys
import tempfile
import time
import timeit
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests"))

from kavesto.trellic import app_constants  # noqa: E402
from kavesto.trellic.frames import frame_reload_manager as frm  # noqa: E402
from kavesto.trellic.utils.trace import debugger_trace  # noqa: E402
import frames_testing  # noqa: E402
from modules_testing import make_world  # noqa: E402

SMALL = """\
def add(a, b):
    return a + b
"""

WORK = """\
def work(n):
    total = 0
    for i in range(n):
        total += i
    return total + {version}
"""


class IdlePlugin:
    """A plugin that gives no memento, as the tool's plugins do with no framework."""

    def create_function_memento(self):
        return None

    create_module_memento = create_class_memento = create_function_memento


def setup(root):
    app_constants.USER_DATA_DIR = root.parent / "home" / ".kavesto"
    world = make_world(root)
    debugger = frames_testing.Debugger()
    debugger_trace.stored_trace = debugger.trace
    core = world.core
    core.plugin_manager = frames_testing.PluginManager()
    core.debugger_bridge = debugger
    core.guard_injector = frm.GuardInjector(core=core, debugger_bridge=debugger)
    core.frame_reload_manager = frm.FrameReloadManager(core, debugger_bridge=debugger,
                                                       guard_injector=core.guard_injector)
    return world, debugger


def call_cost(world):
    core = world.core
    guarded = world.load("guarded_add", SMALL)  # loaded with the injector in place
    injector, core.guard_injector = core.guard_injector, None
    plain = world.load("plain_add", SMALL)
    core.guard_injector = injector
    results = {}
    for label, plugins in (("no plugin", []), ("4 idle plugins", [IdlePlugin() for _ in range(4)])):
        core.plugin_manager.plugins = plugins
        for name, node in (("unguarded", plain), ("guarded", guarded)):
            fn = node.py_obj.add
            runs = timeit.repeat(lambda: fn(1, 2), number=200_000, repeat=5)
            results[(label, name)] = min(runs) / 200_000 * 1e9
    for label in ("no plugin", "4 idle plugins"):
        base, with_guard = results[(label, "unguarded")], results[(label, "guarded")]
        print(f"call of a guarded two-line function, {label}: {with_guard:.0f} ns against "
              f"{base:.0f} ns unguarded (+{with_guard - base:.0f} ns)")


def restart_time(world, debugger, count=30):
    fw = frames_testing.FrameWorld(world, debugger)
    node, module = fw.load("worker", WORK.format(version=0))
    fw.hold(node.path, 4, lambda: module.work(10))
    plans, saves = [], []
    for version in range(1, count + 1):
        world.write("worker.py", WORK.format(version=version))
        t0 = time.perf_counter()
        journal = world.reload(node.path)
        t1 = time.perf_counter()
        stops = len(debugger.stops)
        fw.manager.plan_frame_updates(journal, mod=node)
        debugger.wait_stopped(stops + 1)
        t2 = time.perf_counter()
        saves.append(t1 - t0)
        plans.append(t2 - t1)
    result = debugger.finish()
    assert result == 45 + count, result
    print(f"one restart of a suspended function frame: median {statistics.median(plans) * 1e3:.2f} ms, "
          f"best {min(plans) * 1e3:.2f} ms over {count} saves (the module reload before it: median "
          f"{statistics.median(saves) * 1e3:.2f} ms)")


def main():
    saved = {name: getattr(builtins, name, None) for name in frames_testing.INJECTED}
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        root.mkdir()
        os.chdir(root)
        world, debugger = setup(root)
        call_cost(world)
        restart_time(world, debugger)
    for name, value in saved.items():
        setattr(builtins, name, value)


if __name__ == "__main__":
    main()
