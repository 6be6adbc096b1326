"""Running frames restarted end to end: `kavesto run` started by the real pydevd,
attached to a stand-in IDE. A thread stops at the IDE's breakpoint, the test
saves the file, and the reload restarts the suspended frame with the new code;
the thread stops again in the new code, and when the IDE lets it run the old
caller goes on with what the new code returned."""
from html import unescape

import pydevd
import pytest

from debugger_testing import CMD_REMOVE_BREAK, CMD_THREAD_RUN, CMD_THREAD_SUSPEND, FakeIde, frames_of
from kavesto_testing import PYTHON, Child


class Session:
    """The tool under the debugger, the IDE it talks to, and the project's file."""

    def __init__(self, project, text, line, **env):
        self.project = project
        self.app = project.write("app.py", text)
        self.ide = FakeIde([(str(self.app), line)])
        self.child = Child([PYTHON, pydevd.__file__, "--client", "127.0.0.1", "--port", str(self.ide.port),
                            "--module", "--file", "kavesto", "run", "app.py"],
                           cwd=project.root, env=project.env(DM_RUN="True", DM_VERBOSE="True", **env))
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
        self.ide.send(CMD_REMOVE_BREAK, f"python-line\t{self.app}\t{line}")

    def save(self, text):
        mark = len(self.child.lines)
        self.app.write_text(text)
        return self.child.expect(r"Hot reloaded file|Rolling back|Trellic Error|User Error", start=mark)

    def run(self, thread_id):
        self.ide.send(CMD_THREAD_RUN, thread_id)

    def close(self):
        self.child.kill()
        self.ide.close()


@pytest.fixture
def session(project):
    made = []

    def start(text, line):
        made.append(Session(project, text, line))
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


def test_a_suspended_function_restarts_with_its_new_code(session):
    """The thread stops again at the same statement, one line lower in the new
    text, in a new frame; the temporary stop is gone afterwards (the loop runs on
    without stopping) and `main` prints the new code's result."""
    s = session(WORK, 6)
    lines, thread = s.next_stop()
    assert lines == [("work", 6), ("main", 10), ("<module>", 12)]
    s.unbreak(6)
    assert s.save(WORK_CHANGED).group(0) == "Hot reloaded file"
    s.child.expect(r"Update Frame: __main__\.work")
    lines, again = s.next_stop()
    # The old frame waits in its guard and is not shown.
    assert (lines, again) == ([("work", 7), ("main", 10), ("<module>", 12)], thread)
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
