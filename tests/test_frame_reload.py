"""Running frames restarted with new code: real guarded modules of the real
registries, real threads held by a stand-in debugger, real saves reloaded as the
core reloads them."""
import builtins

import pytest

from frames_testing import MementoPlugin, frames  # noqa: F401 - fixture
from guards_testing import logged  # noqa: F401 - fixture
from kavesto.trellic import public
from kavesto.trellic.frames import frame_reload_manager as frm

WORK = """\
def work(n, *, scale=1):
    total = 0
    for i in range(n):
        total += i * scale
    return total

def twice(n):
    return work(n) * 2
"""

WORK_CHANGED = """\
# a line more above


def work(n, *, scale=1):
    total = 100
    for i in range(n):
        total += i * scale
    return total + 1000

def twice(n):
    return work(n) * 2
"""


def test_a_suspended_function_runs_its_new_code(frames):
    """Stopped in a loop: the frame starts over with the new code, its arguments
    as the frame holds them, and the thread stops again at the same statement of
    the new version; the caller gets the new code's result; mementos restored."""
    log = []
    frames.core.plugin_manager.plugins = [MementoPlugin(log)]
    frm.refresh_guard_switch(frames.core.plugin_manager.plugins)
    node, module = frames.load("worker", WORK)
    debugger = frames.debugger
    old_frame = frames.hold(node.path, 4, lambda: module.work(3, scale=2))

    journal, updates = frames.save(node, WORK_CHANGED)
    [update] = updates
    assert isinstance(update, frm.UpdateFrame) and journal[-1] is update and update.name == "Update"
    assert update.obj.py_obj is old_frame and update.obj.thread_id == debugger.thread.ident
    assert [c for c in debugger.calls if c[0] == "run_and_break_in_line"] == [
        ("run_and_break_in_line", 7, debugger.thread.ident, "work")]
    new_frame = debugger.wait_stopped(2)
    assert (new_frame.f_lineno, new_frame.f_locals["total"]) == (7, 100)
    assert new_frame.f_back is old_frame
    assert debugger.finish() == 100 + 0 + 2 + 4 + 1000
    assert log == [("restore", "f1"), ("cleanup", "f2"), ("cleanup", "f1")]
    twin = update.to_public()
    assert type(twin) is public.UpdateFrame and twin.obj.py_obj is old_frame and twin.obj.fullname == "worker.work"


def test_only_the_innermost_frame_of_the_saved_file_restarts(frames):
    """`twice` calls `work`, held in `work`: only `work` restarts; a function of
    another file held on another thread is left alone; an unchanged function
    restarts at its own line."""
    node, module = frames.load("worker", WORK)
    debugger = frames.debugger
    frames.hold(node.path, 4, lambda: module.twice(2))
    unchanged = WORK.replace("return work(n) * 2", "return work(n) * 3")
    journal, updates = frames.save(node, unchanged)
    [update] = updates
    assert update.obj.func_name == "work" and update.obj.new_source is None
    assert update.obj.old_source is node.source_symbol.lookup("work")
    assert debugger.calls[-1] == ("run_and_break_in_line", 4, debugger.thread.ident, "work")
    debugger.wait_stopped(2)
    assert debugger.finish() == 1 * 2  # the running `twice` goes on with the code it runs

    other, other_module = frames.load("other", WORK)
    frames.hold(other.path, 4, lambda: other_module.work(2))
    _, updates = frames.save(node, WORK_CHANGED)
    assert updates == [] and [r.func_name for r in frames.manager.frame_records.values()] == ["work"]
    assert debugger.finish() == 1


def test_no_suspended_thread_no_updates(frames):
    node, module = frames.load("worker", WORK)
    journal, updates = frames.save(node, WORK_CHANGED)
    assert updates == [] and frames.manager.frame_records == {}
    assert module.work(2) == 1101
    with pytest.raises(RuntimeError, match="^Cannot retrieve current frame$"):
        frames.manager.current_frame_record()


METHODS = """\
class Base:
    def size(self):
        return 1

class Box(Base):
    def measure(self, extra, *rest, keep=None, **options):
        count = len(rest)
        return count + extra + super().size()
"""


def test_a_suspended_method_gets_its_instance_and_arguments(frames):
    """The instance comes first among the positional values; the remaining
    positional values and the keywords reach the new code as the frame holds
    them; `super()` works in the new code."""
    node, module = frames.load("boxes", METHODS)
    debugger = frames.debugger
    box = module.Box()
    frames.hold(node.path, 8, lambda: box.measure(10, "a", "b", keep=5, flag=True))
    changed = METHODS.replace("return count + extra + super().size()",
                              "return (count, extra, keep, options, super().size(), self is box_seen[0])")
    changed += "box_seen = []\n"
    _, updates = frames.save(node, changed)
    module.box_seen.append(box)
    [update] = updates
    assert update.obj.fullname == "boxes.Box.measure"
    debugger.wait_stopped(2)
    # The guards' switch was on from the jump until the handler took the frame.
    assert builtins.__dm_active__ is False
    assert debugger.finish() == (2, 10, 5, {"flag": True}, 1, True)


def test_a_suspended_method_that_starts_using_its_class(frames):
    """The save gives the method the class cell that its new text's `super()`
    reads, in place; the restarted frame runs the new text."""
    node, module = frames.load("boxes", METHODS.replace(" + super().size()", ""))
    box, measure = module.Box(), module.Box.measure
    assert measure.__closure__ is None
    frames.hold(node.path, 8, lambda: box.measure(10, "a"))
    journal, updates = frames.save(node, METHODS)
    assert [a.obj.fullname for a in updates] == ["boxes.Box.measure"]
    assert [type(a).__name__ for a in journal if a.obj.fullname == "boxes.Box.measure"] == ["Update", "UpdateFrame"]
    frames.debugger.wait_stopped(2)
    assert frames.debugger.finish() == 1 + 10 + 1
    assert module.Box.measure is measure and measure.__closure__[0].cell_contents is module.Box


def test_new_code_that_raises_parks_the_thread_until_a_fixed_save(frames, capfd, logged):
    """The failure is printed in red with its traceback and the fixed text; the
    debugger gets a breakpoint at the frame's first line, at which the parked
    thread stops, and loses it again; the next save restarts the parked frame."""
    from kavesto.trellic import app_constants

    node, module = frames.load("worker", WORK)
    debugger = frames.debugger
    old_frame = frames.hold(node.path, 4, lambda: module.work(3))
    broken = WORK.replace("    total = 0\n", "    total = 0\n    raise ValueError('new code fails')\n")
    frames.save(node, broken)
    # Parked in its guard, stopped at the error breakpoint on the frame's first line.
    parked = debugger.wait_stopped(2)
    assert parked is old_frame and parked.f_lineno == 1
    err = capfd.readouterr().err
    assert "ValueError: new code fails" in err and app_constants.FRAME_CODE_ERROR_TEXT in err
    assert err.index("ValueError") < err.index(app_constants.FRAME_CODE_ERROR_TEXT)
    messages = [r.msg for r in logged.records if r.levelname == "INFO"]
    start = messages.index("Exception during executing new frame code.")
    assert messages[start:start + 2] == ["Exception during executing new frame code.", "Adding error breakpoint"]
    [added] = [c for c in debugger.calls if c[0] == "set_breakpoint"]
    assert added == ("set_breakpoint", {"file": str(node.path), "line": 1, "func_name": "work"}, "True", "True")
    debugger.wait_removed(1)
    assert "Deleting error breakpoint" in [r.msg for r in logged.records]
    assert debugger.calls.index(("wait_until_released",)) < debugger.calls.index(added)

    fixed = WORK.replace("    total = 0\n", "    total = 50\n")
    _, updates = frames.save(node, fixed)
    assert [u.obj.py_obj for u in updates] == [old_frame]
    debugger.wait_stopped(3)
    assert debugger.finish() == 53


LIBRARY = """\
def work(library, value):
    text = library(value)
    return text
"""


def test_a_frame_held_in_a_library_call_runs_on_with_its_old_code(frames, logged):
    """Held inside code not loaded through the tool: the guarded caller is the
    innermost record, which the interpreter does not let move. It is skipped
    with the frame its thread stopped in, the rest of the save applies, and the
    held call ends with the old code; the next call runs the new one."""
    node, module = frames.load("lib_user", LIBRARY)
    library = {}
    exec(compile("def dumps(value):\n    return repr(value)\n", "/stand-in/library.py", "exec"), library)
    debugger = frames.debugger
    held = frames.hold("/stand-in/library.py", 2, lambda: module.work(library["dumps"], [1]))
    journal, updates = frames.save(node, LIBRARY.replace("return text", "return text + '!'"))
    assert updates == [] and not any(isinstance(action, frm.UpdateFrame) for action in journal)
    [(record, stopped_in)] = frames.manager.skipped
    assert record.func_name == "work" and stopped_in is held and not record.restarted
    assert "Frame not restarted" in [r.msg for r in logged.records]
    assert [r for r in logged.records if r.levelname == "ERROR"] == []
    assert debugger.finish() == "[1]"
    assert module.work(library["dumps"], [2]) == "[2]!"


def test_a_restart_whose_function_is_not_found_is_an_internal_error(frames, logged, monkeypatch):
    """No live function carries the frame's stamp: logged, and the internal
    error leaves the frame; no memento is restored and the new code never runs."""
    from kavesto.trellic.diagnostics import errors

    log = []
    frames.core.plugin_manager.plugins = [MementoPlugin(log)]
    frm.refresh_guard_switch(frames.core.plugin_manager.plugins)
    node, module = frames.load("worker", WORK)
    debugger = frames.debugger
    frames.hold(node.path, 4, lambda: module.work(3))
    monkeypatch.setattr(type(node), "collect_descendants", lambda self: {})
    frames.save(node, WORK_CHANGED)
    with pytest.raises(errors.HandledError):
        debugger.finish()
    assert "Could not retrieve method from module." in [r.msg for r in logged.records if r.levelname == "ERROR"]
    assert [entry for entry in log if entry[0] == "restore"] == []


BODY = """\
before = 1
result = []
for step in range(3):
    result.append(step)
after = "old"
"""

BODY_CHANGED = """\
before = 2
result = []
for step in range(2):
    result.append(step * 10)
after = "new"
"""


def test_a_suspended_module_body_runs_its_new_source(frames):
    """The new source runs in a fresh module object from the old one's spec;
    the old module keeps its identity, takes every new name, and the rest of its
    old body never runs."""
    node, module = frames.load("body", BODY, as_module=True)
    debugger = frames.debugger
    frames.hold(node.path, 4, node.run)
    journal, updates = frames.save(node, BODY_CHANGED)
    [update] = updates
    assert journal == [] and update.obj.func_name == "<module>"
    assert update.obj.old_source is not update.obj.new_source
    assert debugger.calls[-1][:2] == ("run_and_break_in_line", 4)
    fresh = debugger.wait_stopped(2)
    assert fresh.f_globals is not module.__dict__
    debugger.finish()
    assert (module.before, module.result, module.after) == (2, [0, 10], "new")
    assert module.__dm_mode__ == "Stale" and node.py_obj is not module and node.py_obj.after == "new"


CLASSES = """\
class Base:
    def area(self):
        return "base"

class Shape(Base):
    sides = 3
    def area(self):
        return "old " + super().area()

done = Shape.sides
"""

CLASSES_CHANGED = """\
class Base:
    def area(self):
        return "base"

class Shape(Base):
    sides = 4
    corners = 4
    def area(self):
        return "new " + super().area()

done = Shape.sides
"""


def test_a_suspended_class_body_runs_its_new_body(frames):
    """The class is made from the new body (its methods' `super()` works); the
    module body around it goes on where it stood."""
    node, module = frames.load("shapes", CLASSES, as_module=True)
    debugger = frames.debugger
    frames.hold(node.path, 6, node.run)
    _, updates = frames.save(node, CLASSES_CHANGED)
    [update] = updates
    assert update.obj.func_name == "Shape"
    assert debugger.wait_stopped(2).f_code.co_name == "Shape"
    debugger.finish()
    shape = module.Shape
    assert (shape.sides, shape.corners, module.done, shape().area()) == (4, 4, 4, "new base")
    assert "__dm_class_cell__" not in vars(shape) and shape.__dm_mode__ == "Stale"


@pytest.mark.parametrize("text, changed, held_line, error_line, error", [
    (BODY, BODY_CHANGED.replace('after = "new"', 'after = "new"\nraise ValueError("new body fails")'), 4, 1,
     "ValueError: new body fails"),
    (CLASSES, CLASSES_CHANGED.replace("corners = 4", "corners = 1 / 0"), 6, 5, "ZeroDivisionError"),
], ids=["module", "class"])
def test_a_body_whose_new_code_raises_is_parked_without_taking_its_names(frames, capfd, text, changed, held_line,
                                                                         error_line, error):
    """The old module or class namespace gains nothing from the failed run and
    the thread waits at the body's first line; once the error breakpoint is
    gone again, a fixing save restarts it at the line it stood on."""
    node, module = frames.load("body", text, as_module=True)
    debugger = frames.debugger
    frames.hold(node.path, held_line, node.run)
    before = dict(vars(module))
    frames.save(node, changed)
    debugger.wait_stopped(2)  # in the new body, at the line the old one stood on
    debugger.resume()
    parked = debugger.wait_stopped(3)
    assert parked.f_lineno == error_line
    assert error in capfd.readouterr().err
    guard_names = ("__dm_mode__", "__dm_result__")
    assert {k: v for k, v in vars(module).items() if k not in guard_names} == before
    if "class" in text:
        assert "corners" not in parked.f_locals
    else:
        assert node.py_obj is not module and node.py_obj.after == "new"  # the new module, as far as it ran

    debugger.wait_removed(error_line)
    _, updates = frames.save(node, text.replace("1", "7"))
    assert len(updates) == 1
    restarted = debugger.wait_stopped(4)
    assert (restarted.f_code.co_name, restarted.f_lineno) == debugger.stops[0]
    debugger.finish()


NESTED = """\
class Outer:
    class Inner:
        steps = []
        for step in range(2):
            steps.append(step)
    kind = "old"

def build():
    class Local:
        steps = []
        for step in range(2):
            steps.append(step)
    return Local

made = build()
"""


@pytest.mark.parametrize("held_line, old, new, owner", [
    (5, "steps = []\n        for", "steps = ['new']\n        for", "nested.Outer"),
    (12, "steps.append(step)\n    return", "steps.append(-step)\n    return", "nested.build"),
], ids=["class-in-class", "class-in-function"])
def test_nested_and_local_class_bodies_are_not_restarted(frames, logged, held_line, old, new, owner):
    """A class in a class has no guard of its own, and a class made inside a
    function no stamp: their guarded owner is the innermost record, which the
    interpreter does not let move while the inner body runs. The owner is
    skipped, the save goes on without it, and the bodies go on as they were."""
    node, module = frames.load("nested", NESTED, as_module=True)
    debugger = frames.debugger
    frames.hold(node.path, held_line, node.run)
    journal, updates = frames.save(node, NESTED.replace(old, new, 1))
    assert updates == [] and [record.fullname for record, _ in frames.manager.skipped] == [owner]
    debugger.finish()
    assert (module.Outer.Inner.steps, module.made.steps) == ([0, 1], [0, 1])
