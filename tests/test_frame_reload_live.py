"""Running frames restarted end to end: `kavesto run` started by the real pydevd,
attached to a stand-in IDE. A thread stops at the IDE's breakpoint, the test
saves the file, and the reload restarts the suspended frame with the new code;
the thread stops again in the new code, and when the IDE lets it run the old
caller goes on with what the new code returned."""
import re
from html import unescape
from pathlib import Path

import pydevd
import pytest

from debugger_testing import CMD_REMOVE_BREAK, CMD_THREAD_RUN, CMD_THREAD_SUSPEND, FakeIde, frames_of
from kavesto_testing import PYTHON, Child


class Session:
    """The tool under the debugger, the IDE it talks to, and the project's file.
    With `by_id` the IDE names its breakpoints by id, as pydevd's own DAP front
    end does (with the function name "None")."""

    def __init__(self, project, text, line, attach=False, by_id=False, compiled=True, path=None, **extra_env):
        """`attach`: the tool starts without a debugger and the program attaches
        one itself (its text then formats `{port}`); `path`: the breakpoint's
        file, when it is not the project's file."""
        self.project = project
        self.app = project.root / "app.py"
        self.break_path = path or self.app
        self.ide = FakeIde([(str(self.break_path), line)], by_id=by_id)
        self.by_id = by_id
        project.write("app.py", text.replace("{port}", str(self.ide.port)) if attach else text)
        debugger = [] if attach else [pydevd.__file__, "--client", "127.0.0.1", "--port", str(self.ide.port),
                                      "--module", "--file"]
        env = project.env(tool_log=True, DM_RUN="True", DM_VERBOSE="True",
                          PYDEVD_USE_CYTHON="YES" if compiled else "NO", **extra_env)
        self.child = Child([PYTHON, *debugger, "kavesto", "run", "app.py"] if debugger else
                           [PYTHON, "-m", "kavesto", "run", "app.py"], cwd=project.root, env=env)
        self._index = 0  # messages already looked at

    def next_stop(self):
        """(lines of the shown frames, thread id) of the next suspension."""
        text = self.ide.expect(CMD_THREAD_SUSPEND, after=self._index)
        with self.ide._cond:
            self._index = next(i for i, (cmd, _, t) in enumerate(self.ide.messages)
                               if i >= self._index and cmd == CMD_THREAD_SUSPEND and t == text) + 1
        frames = frames_of(text)
        return [(unescape(name), int(line)) for name, _, line in frames], text.split('<thread id="')[1].split('"')[0]


    def unbreak(self, line):
        """The IDE drops its breakpoint (as it moves breakpoints with an edit)."""
        self.ide.send(CMD_REMOVE_BREAK, f"python-line\t{self.break_path}\t{1 if self.by_id else line}")

    def save(self, text):
        mark = len(self.child.lines)
        self.app.write_text(text)
        return self.child.expect(r"Hot reloaded file|Rolling back|Kavesto internal error|User Error", start=mark)

    def run(self, thread_id, running=False):
        """Lets the thread run; with `running`, waits until pydevd reports it
        running (a save made before then would find it still suspended). A
        program that ends at once may exit before pydevd sends that report."""
        after = len(self.ide.messages)
        self.ide.send(CMD_THREAD_RUN, thread_id)
        if running:
            self.ide.expect(CMD_THREAD_RUN, f"^{re.escape(thread_id)}\t", after=after)

    def close(self):
        self.child.kill()
        self.ide.close()


@pytest.fixture
def session(project):
    made = []

    def start(text, line, *args, **options):
        made.append(Session(project, text, line, *args, **options))
        return made[-1]

    yield start
    for s in made:
        s.close()


WORK = """\
import threading

def work(n, *, scale=1):
    total = 0
    for i in range(n):
        total += i * scale
    return total

def main():
    print("result", work(3, scale=2), flush=True)

main()
"""

WORK_CHANGED = WORK.replace("import threading\n", "import threading\n# one more line\n").replace(
    "    total = 0\n", "    total = 100\n").replace("    return total\n", "    return total + 1000\n")


def test_a_restart_in_a_module_whose_tree_the_caches_gave(session, project):
    """A start with the caches in place: the module's key tree is first read for
    the save, and the suspended frame moves to its statement's line in the new text."""
    project.write("app.py", WORK)
    assert project.kavesto("run", "app.py").returncode == 0  # the caches of the text
    s = session(WORK, 6)
    lines, thread = s.next_stop()
    assert lines == [("work", 6), ("main", 10), ("<module>", 12)]
    s.unbreak(6)
    assert s.save(WORK_CHANGED).group(0) == "Hot reloaded file"
    s.child.expect(r"Update Frame: __main__\.work")
    assert s.next_stop() == ([("work", 7), ("main", 10), ("<module>", 12)], thread)
    s.run(thread)
    s.child.expect(r"^result 1106$")
    assert s.child.wait() == 0, s.child.output


ATTACHING = '__import__("pydevd").settrace("127.0.0.1", port={port}, suspend=False, patch_multiprocessing=False)\n'


@pytest.mark.parametrize("attach", [pytest.param(False, id="started-by-the-debugger"),
                                    pytest.param(True, id="attached-by-the-program")])
def test_a_suspended_function_restarts_with_its_new_code(session, attach):
    """The thread stops again at the same statement, one line lower in the new
    text, in a new frame; the temporary stop is gone afterwards (the loop runs on
    without stopping) and `main` prints the new code's result. The same when the
    debugger arrives only after the tool started (pydevd imported by the program)."""
    prefix = ATTACHING if attach else ""
    shift = prefix.count("\n")
    s = session(prefix + WORK, 6 + shift, attach)
    lines, thread = s.next_stop()
    assert lines == [("work", 6 + shift), ("main", 10 + shift), ("<module>", 12 + shift)]
    s.unbreak(6 + shift)
    assert s.save(prefix.replace("{port}", str(s.ide.port)) + WORK_CHANGED).group(0) == "Hot reloaded file"
    s.child.expect(r"Update Frame: __main__\.work")
    lines, again = s.next_stop()
    # The old frame waits in its guard and is not shown.
    assert (lines, again) == ([("work", 7 + shift), ("main", 10 + shift), ("<module>", 12 + shift)], thread)
    s.run(thread)
    s.child.expect(r"^result 1106$")
    assert s.child.wait() == 0, s.child.output


METHODS = """\
import threading

class Counter:
    def __init__(self):
        self.base = 5

    def count(self, extra, *rest, **options):
        seen = len(rest)
        return (self.base, extra, seen, options)

def run():
    print("counted", Counter().count(1, "a", "b", flag=True), flush=True)

worker = threading.Thread(target=run)
worker.start()
worker.join()
"""


def test_a_suspended_method_on_a_worker_thread_restarts(session):
    """The instance and every argument the frame holds reach the new code."""
    s = session(METHODS, 9)
    lines, thread = s.next_stop()
    assert lines[:2] == [("count", 9), ("run", 12)]
    s.unbreak(9)
    s.save(METHODS.replace("return (self.base, extra, seen, options)",
                           "return ('new', self.base, extra, seen, options)"))
    lines, again = s.next_stop()
    assert lines[0] == ("count", 9) and again == thread
    s.run(thread)
    s.child.expect(r"^counted \('new', 5, 1, 2, \{'flag': True\}\)$")
    assert s.child.wait() == 0, s.child.output


def test_new_code_that_raises_parks_the_thread_until_it_is_fixed(session):
    """The error is printed with the fixed text, the debugger stops the thread at
    the function's first line and the error breakpoint goes again; a save that
    fixes the code restarts the parked frame."""
    from kavesto.trellic import app_constants

    s = session(WORK, 6)
    _, thread = s.next_stop()
    s.unbreak(6)
    s.save(WORK.replace("    total = 0\n", "    total = 0\n    raise ValueError('new code fails')\n"))
    lines, again = s.next_stop()
    assert lines[0] == ("work", 3) and again == thread
    s.child.expect(r"Deleting error breakpoint")
    err = s.child.stderr
    assert err.index("ValueError: new code fails") < err.index(app_constants.FRAME_CODE_ERROR_TEXT)
    assert err.index("Exception during executing new frame code.") < err.index("Adding error breakpoint")
    assert "result" not in s.child.stdout

    s.save(WORK.replace("    total = 0\n", "    total = 50\n"))
    lines, again = s.next_stop()
    assert lines[0] == ("work", 6) and again == thread
    s.run(thread)
    s.child.expect(r"^result 56$")
    assert s.child.wait() == 0, s.child.output


BODY = """\
steps = []
for step in range(3):
    steps.append(step)
after = "old"
print("module", steps, after, flush=True)
"""


def test_a_suspended_module_body_runs_its_new_source(session):
    """The new source runs in full, in place of the rest of the old body: the
    program prints only the new body's line."""
    s = session(BODY, 3)
    _, thread = s.next_stop()
    s.unbreak(3)
    s.save(BODY.replace("range(3)", "range(2)").replace('"old"', '"new"'))
    s.child.expect(r"Update Frame: __main__")
    lines, again = s.next_stop()
    assert lines[0] == ("<module>", 3) and again == thread
    s.run(thread)
    s.child.expect(r"^module \[0, 1\] new$")
    assert s.child.wait() == 0, s.child.output
    assert "module [" not in s.child.stdout.replace("module [0, 1] new", "")


CLASSES = """\
class Base:
    def kind(self):
        return "base"

class Shape(Base):
    sides = []
    for side in range(3):
        sides.append(side)
    def kind(self):
        return "old " + super().kind()

print("shape", Shape.sides, Shape().kind(), flush=True)
"""


def test_a_suspended_class_body_runs_its_new_body(session):
    """The class is made from the new body, whose methods' `super()` works, and
    the old module body goes on after the class statement."""
    s = session(CLASSES, 8)
    _, thread = s.next_stop()
    s.unbreak(8)
    s.save(CLASSES.replace('return "old " + super().kind()', 'return "new " + super().kind() + str(self.corners)')
           .replace("for side", "corners = 4\n    for side"))
    s.child.expect(r"Update Frame: __main__\.Shape")
    lines, again = s.next_stop()
    assert lines[0] == ("Shape", 9) and again == thread
    s.run(thread)
    s.child.expect(r"^shape \[0, 1, 2\] new base4$")
    assert s.child.wait() == 0, s.child.output


def test_a_half_written_save_leaves_a_suspended_module_body_as_it_was(session):
    """A save that does not parse fails its reload and restarts nothing: the
    thread stays suspended where it was; the next, whole save restarts it."""
    s = session(BODY, 3)
    _, thread = s.next_stop()
    s.unbreak(3)
    s.save(BODY.replace("steps = []", "steps = ["))
    s.child.expect(r"SyntaxError")
    s.save(BODY.replace('"old"', '"new"'))
    lines, again = s.next_stop()
    assert lines[0] == ("<module>", 3) and again == thread
    s.run(thread)
    s.child.expect(r"^module \[0, 1, 2\] new$")
    assert s.child.wait() == 0, s.child.output


FIXTURES = Path(__file__).parent / "fixtures" / "frame_restarts"


def fixture(name):
    return (FIXTURES / name).read_text()


@pytest.mark.parametrize("compiled", [pytest.param(True, id="compiled"), pytest.param(False, id="pure")])
def test_restarts_survive_several_saves_per_stop_and_resumes(session, compiled):
    """Every save while the thread is stopped restarts the frame it is stopped
    in (the newest one), whether or not its function changed; a resumed thread
    runs on untouched by later saves, whose report names the frame that keeps
    running the old code of a changed function (the one frame not restarted)."""
    s = session(fixture("loop.py"), 11, by_id=True, compiled=compiled)
    _, thread = s.next_stop()
    for version in ("loop_v2.py", "loop_v3.py"):  # two saves at one stop
        mark = len(s.child.lines)
        s.save(fixture(version))
        s.child.expect(r"^Update Frame: __main__\.work$", start=mark)
        assert s.next_stop() == ([("work", 11), ("<module>", 16)], thread)
    s.run(thread)  # the breakpoint stays: the next round stops again
    assert s.next_stop() == ([("work", 11), ("<module>", 16)], thread)
    mark = len(s.child.lines)
    s.save(fixture("loop_v4.py"))
    s.child.expect(r"^Update Frame: __main__\.work$", start=mark)  # before the mark of the next save
    assert s.next_stop() == ([("work", 11), ("<module>", 16)], thread)
    s.unbreak(11)
    s.run(thread, running=True)
    mark = len(s.child.lines)
    s.save(fixture("loop_v5.py"))
    s.child.expect(r"^Update Function: __main__\.label$", start=mark)
    s.child.expect(r"^Running frame keeps its old code until it returns: __main__\.work \(thread MainThread, "
                   r"line 1[12]\)$", start=mark)
    s.child.expect(r"^result 3120 v5$")  # the v4 frame's sum, the new label
    assert s.child.wait() == 0, s.child.output
    tail = [line for _, line in s.child.lines[mark:]]
    assert not any(line.startswith("Update Frame") for line in tail)
    assert sum(line.startswith("Running frame keeps") for line in tail) == 1
    assert "internal error" not in s.child.output


def library_line():
    """The first statement of a standard library function in its own file."""
    import colorsys
    import inspect
    return colorsys.__file__, inspect.getsourcelines(colorsys.rgb_to_yiq)[1] + 1


@pytest.mark.parametrize("call, line, stopped_in, result", [
    ("via_generator", 7, "gen", 3),
    ("via_nested", 16, "inner", 3),
    ("via_lambda", 22, "<lambda>", 3),
    ("via_comprehension", 29, "<listcomp>", 6),
    ("via_library", None, "rgb_to_yiq", 3),
])
def test_a_stop_in_a_frame_without_a_guard_leaves_its_caller_running(session, call, line, stopped_in, result):
    """Stopped in a frame the tool can't restart (library code among them),
    called from a guarded one: each save of the file applies, and names the
    caller that keeps its old code; the thread stays stopped until the IDE runs
    it, and the caller ends with its old code while the functions it calls
    afresh run the new."""
    text = fixture("unguarded.py") + f'\n\nprint("result", {call}(), other(), flush=True)\n'
    path, line = library_line() if line is None else ("app.py", line)
    s = session(text, line, path=None if path == "app.py" else path)
    lines, thread = s.next_stop()
    assert lines[:2] == [(stopped_in, line), (call, lines[1][1])]
    s.unbreak(line)
    for version in ("v2", "v3"):
        mark = len(s.child.lines)
        s.save(text.replace('"v1"', f'"{version}"').replace("x * 3", "x * 30").replace("x + 1", "x + 10"))
        s.child.expect(r"^Update Function: __main__\.other$", start=mark)
        s.child.expect(rf"^Frame not restarted, it keeps its old code until it returns: __main__\.{call} \(its thread "
                       rf"is stopped in {re.escape(stopped_in)}, {re.escape(Path(path).name)} line {line}, which "
                       rf"can't be restarted\)$", start=mark)
    s.run(thread)
    s.child.expect(rf"^result {result} v3$")
    assert s.child.wait() == 0, s.child.output
    assert "internal error" not in s.child.output
    assert not any(line.startswith("Update Frame") for _, line in s.child.lines)


def test_a_decorated_function_whose_new_code_raises_stops_at_its_def_line(session):
    """The error breakpoint goes where the parked frame's guard runs: the `def`
    line, not the decorator's line that its code starts on. The thread stops
    there, and the fixing save restarts it."""
    s = session(fixture("decorated.py"), 15)
    lines, thread = s.next_stop()
    assert lines == [("work", 15), ("wrapper", 7), ("<module>", 19)]
    s.unbreak(15)
    s.save(fixture("decorated_v2.py"))
    lines, again = s.next_stop()
    assert (lines[0], again) == (("work", 12), thread)
    s.child.expect(r"Deleting error breakpoint")
    assert "ValueError: new code fails" in s.child.stderr
    s.save(fixture("decorated_v3.py"))
    lines, again = s.next_stop()
    assert (lines[0], again) == (("work", 15), thread)
    s.run(thread)
    s.child.expect(r"^result 13$")
    assert s.child.wait() == 0, s.child.output


@pytest.mark.parametrize("call, line, old, new, result", [
    ("Counter().total(3)", 13, "done += i", "done += i * 10", 30),  # a `__class__` cell: COPY_FREE_VARS first
    ("closing(3)", 23, "total += scaled(i)", "total += scaled(i) * 10", 60),  # a cell of its own: MAKE_CELL first
    ("many(3)", 30, "total += i", "total += i * 10", 50),  # a guard longer than a one-unit jump reaches
])
def test_armed_functions_of_every_prologue_restart(session, call, line, old, new, result):
    """Functions whose guard every call jumps over (armed: the instruction after
    the RESUME is the jump past the test) restart all the same: the restart
    moves the frame into the guard past its test, whatever comes before the
    RESUME and however far the jump reaches."""
    text = fixture("prologues.py") + f'print("result", {call}, flush=True)\n'
    s = session(text, line)
    s.child.expect(r"^tests JUMP_FORWARD JUMP_FORWARD EXTENDED_ARG$")
    lines, thread = s.next_stop()
    s.unbreak(line)
    s.save(text.replace(old, new))
    lines, again = s.next_stop()
    assert lines[0][1] == line and again == thread
    s.run(thread)
    s.child.expect(rf"^result {result}$")
    assert s.child.wait() == 0, s.child.output
    assert "goes through its guard's test" not in s.child.output


ENTERED = ["enter outer", "enter inner", "exit inner None", "closed on MainThread", "exit outer None", "enter outer",
           *["enter inner", "exit inner None"] * 3, "closed on MainThread", "exit outer None"]


@pytest.mark.parametrize("name, line, shown, blocks", [
    # In an `except` (in a `for`, in a `with`) while the caller handles an
    # exception of its own: once the restarted frame returns, the caller's
    # exception is the handled one again, and after its block none is, although
    # pydevd's compiled tracer, in which the thread waits while the frame jumps,
    # puts back the exception state it found at the line event as it returns.
    ("handled.py", 12, [r"^result 30 OSError\('outer'\)$", r"^after None$"], []),
    # In a `with` in an `except` in a `for` over a generator in two more `with`
    # blocks, one of them a lock: the old blocks are left innermost first, on
    # the program's thread (their `__exit__` runs, the lock is released, the
    # generator closes) before the new code enters its own.
    ("entered.py", 35, [r"^result 30 False$"], ENTERED),
])
def test_a_frame_restarted_inside_blocks_leaves_them(session, name, line, shown, blocks):
    """A frame restarted from inside `except` and `with` blocks leaves them as it
    would have by running on: the handled exception and the context managers are
    as they would be after the blocks."""
    text = fixture(name)
    s = session(text, line)
    lines, thread = s.next_stop()
    s.unbreak(line)
    s.save(text.replace("total += i\n", "total += i * 10\n"))
    lines, again = s.next_stop()
    assert lines[0] == ("work", line) and again == thread
    s.run(thread)
    for pattern in shown:
        s.child.expect(pattern)
    assert s.child.wait() == 0, s.child.output
    assert [text for _, text in s.child.lines if text.startswith(("enter", "exit", "closed"))] == blocks
