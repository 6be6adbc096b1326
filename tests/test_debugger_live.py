"""The debugger bridge in child programs that run under the real pydevd, attached
to a stand-in IDE: a suspended thread run on to a line, the frame-exit callbacks,
the stack views the IDE receives, and the tool started by the debugger."""
import pytest

from debugger_testing import CMD_THREAD_RUN, CMD_THREAD_SUSPEND, FakeIde, frames_of, start_debugged
from kavesto_testing import PYTHON, Child

TRACERS = [pytest.param(True, id="compiled"), pytest.param(False, id="pure")]

WORK = """\
import threading
gate = threading.Event()

def work(n):
    total = 0
    for i in range(n):
        total += i
        gate.wait(0.01)
    if n < 0:
        print("never")
    return total

def quick():
    if quick is None:
        print("never")
    return 1
"""

@pytest.fixture
def ide_factory():
    made = []

    def make(*args, **kwargs):
        ide = FakeIde(*args, **kwargs)
        made.append(ide)
        return ide

    yield make
    for ide in made:
        ide.close()


@pytest.fixture
def children():
    started = []
    yield started
    for child in started:
        child.kill()


def suspended_lines(ide):
    return [int(frames_of(text)[0][2]) for text in ide.texts(CMD_THREAD_SUSPEND)]


@pytest.mark.parametrize("compiled", TRACERS)
def test_suspended_thread_runs_on_to_a_line(project, ide_factory, children, compiled):
    work = project.write("work.py", WORK)
    # The user's breakpoints: in the loop, and on lines that never run (they keep
    # pydevd tracing the functions' frames, so their returns are seen).
    ide = ide_factory([(str(work), 7), (str(work), 10), (str(work), 15)])
    child = start_debugged(project, f"""
        import threading, time, types
        from pathlib import Path
        import work
        from kavesto.trellic.debugger.debugger_bridge import DebuggerBridge, BreakpointInfo
        bridge = DebuggerBridge()
        exits = []
        bridge.callbacks.on_frame_exit.append(lambda frame: exits.append(frame.f_code.co_name))
        work.quick()  # on this thread, traced since before the bridge
        print("main thread", exits, flush=True)
        exits.clear()
        thread = threading.Thread(target=work.work, args=(40,))
        thread.start()
        wait_suspended(thread)
        node = types.SimpleNamespace(name="work", info=types.SimpleNamespace(start_line=4),
                                     module=types.SimpleNamespace(location=Path({str(work)!r})))
        bridge.run_and_break_in_line(line=6, thread_id=thread.ident, node=node)
        wait_suspended(thread)
        print("lines", sorted(r.line for r in bridge.get_breakpoints()), flush=True)
        bridge.remove_breakpoint(BreakpointInfo(Path({str(work)!r}), 7, "work"))
        bridge.resume_thread(thread.ident)
        thread.join(10)
        print("done", thread.is_alive(), "work" in exits, flush=True)
    """, ide, compiled=compiled)
    children.append(child)
    child.expect(r"^main thread \['quick'\]$")
    child.expect(r"^lines \[7, 10, 15\]$")  # the temporary breakpoint is gone, the user's stay
    child.expect(r"^done False True$")
    assert child.wait() == 0, child.output
    # Stopped at the user's breakpoint, then at the line it was run on to.
    assert suspended_lines(ide) == [7, 6]
    assert len(ide.texts(CMD_THREAD_RUN)) == 2


STACK_PROGRAM = """
    import threading
    from kavesto.trellic.debugger.debugger_bridge import DebuggerBridge
    bridge = DebuggerBridge()
    def load():
        import loaded
    threading.Thread(target=load, daemon=True).start()
    threading.Event().wait(60)
"""


@pytest.mark.parametrize("compiled", TRACERS)
def test_stack_view_of_an_imported_module(project, ide_factory, children, compiled):
    helper = project.write("helper.py", "import sys\n\ndef deep():\n    value = 1\n    return value\n")
    loaded = project.write("loaded.py", "import helper\n\nhelper.deep()\n")
    ide = ide_factory([(str(helper), 4)])
    children.append(start_debugged(project, STACK_PROGRAM, ide, compiled=compiled))
    # The view ends with the imported module's body: neither the import machinery
    # nor the importing function, the thread's start or pydevd is shown.
    frames = frames_of(ide.expect(CMD_THREAD_SUSPEND))
    assert frames == [("deep", str(helper), "4"), ("&lt;module&gt;", str(loaded), "3")]


def test_tool_under_the_debugger(project, ide_factory, children):
    """pydevd starts the tool, which starts the program: the core has its bridge,
    logs the initial breakpoints, and the IDE sees the program's frames only."""
    app = project.write("app.py", """\
        def main():
            answer = 42
            print("answer", answer, flush=True)

        main()
    """)
    ide = ide_factory([(str(app), 2)])
    import pydevd
    child = Child([PYTHON, pydevd.__file__, "--client", "127.0.0.1", "--port", str(ide.port), "--module",
                   "--file", "kavesto", "run", "app.py"],
                  cwd=project.root, env=project.env(tool_log=True, DM_RUN="True", DM_VERBOSE="True"))
    children.append(child)
    child.expect(r"Initial breakpoints")
    child.expect(r"app\.py.*\{2: \{'condition': False")
    text = ide.expect(CMD_THREAD_SUSPEND)
    assert frames_of(text) == [("main", str(app), "2"), ("&lt;module&gt;", str(app), "5")]
    thread_id = text.split('<thread id="')[1].split('"')[0]
    ide.send(CMD_THREAD_RUN, thread_id)
    child.expect(r"^answer 42$")
    assert child.wait() == 0, child.output
