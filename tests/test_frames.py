"""Walking frames, the debugger's and the bridge's frames, and locals write-back."""
import sys
import threading

import pytest

from kavesto.trellic.utils import debugger_bridge, frame as frame_utils
from kavesto.trellic.utils.frame import (is_internal_frame, is_pydevd_wait_frame, iter_frames, locals_to_fast,
                                         main_thread_frame)


def frame_in(filename, name="probe"):
    """A real frame whose code claims the given file and name."""
    namespace = {"sys": sys}
    exec(compile(f"def {name}():\n    return sys._getframe()\n", filename, "exec"), namespace)
    return namespace[name]()


def test_frame_module_exports():
    assert frame_utils.__all__ == ["iter_frames", "main_thread_frame", "is_pydevd_wait_frame",
                                   "is_internal_frame", "locals_to_fast"]


def test_iter_frames_walks_out_to_the_outermost_frame():
    assert list(iter_frames(None)) == []
    here = sys._getframe()
    frames = list(iter_frames(here))
    assert frames[0] is here and frames[1] is here.f_back
    assert frames[-1].f_back is None and len(frames) == len(set(map(id, frames)))


def test_iter_frames_reads_each_f_back_only_when_asked():
    class Broken:
        @property
        def f_back(self):
            raise LookupError("f_back read")

    it = iter_frames(Broken())
    first = next(it)
    assert isinstance(first, Broken)
    with pytest.raises(LookupError):
        next(it)


def test_iter_frames_skips_the_bridge_between_user_frames():
    bridge_file = debugger_bridge.__file__
    namespace = {"sys": sys, "iter_frames": iter_frames}
    exec(compile("def bridge(callback):\n    return callback()\n", bridge_file, "exec"), namespace)

    def inner():
        here = sys._getframe()
        return ([f.f_code.co_name for f in iter_frames(here, skip_internal=True)][:2],
                [f.f_code.co_name for f in iter_frames(here)][:3])

    def outer():
        return namespace["bridge"](inner)

    skipped, everything = outer()
    assert skipped == ["inner", "outer"]
    assert everything == ["inner", "bridge", "outer"]


PYDEVD_DIR = "/usr/lib/python3/dist-packages"


@pytest.mark.parametrize("filename, internal", [
    ("/opt/tools/pydevd/pydevd_frame.py", True),
    ("/opt/tools/pydevd", True),
    ("/opt/tools/other/pydevd.py", False),
    ("/opt/tools/pydevd_extra/x.py", False),
    ("/opt/tools/mypydevd/x.py", False),
    (f"{PYDEVD_DIR}/_pydevd_bundle/pydevd_frame.py", True),
    (f"{PYDEVD_DIR}/_pydev_bundle/pydev_monkey.py", True),
    (f"{PYDEVD_DIR}/pydevd.py", True),
    (f"{PYDEVD_DIR}/pydevd_tracing.py", True),
    (f"{PYDEVD_DIR}/os.py", False),
    ("<string>", False),
    ("app.py", False),
])
def test_is_internal_frame(filename, internal):
    import _pydevd_bundle  # noqa: F401  (a loaded debugger makes its flat modules known)
    assert is_internal_frame(frame_in(filename)) is internal


def test_is_internal_frame_only_counts_the_bridge_of_the_package():
    bridge_file = debugger_bridge.__file__
    assert is_internal_frame(frame_in(bridge_file)) is True
    assert is_internal_frame(frame_in(bridge_file.replace("debugger_bridge", "frame"))) is False
    assert is_internal_frame(frame_in(bridge_file.upper())) is False


@pytest.mark.parametrize("filename, name, waits", [
    ("/x/pydevd.py", "do_wait_suspend", True),
    ("/x/my_pydevd.py.bak", "_do_wait_suspend_now", True),
    ("/x/pydevd.py", "wait", False),
    ("/x/debugger.py", "do_wait_suspend", False),
])
def test_is_pydevd_wait_frame(filename, name, waits):
    assert is_pydevd_wait_frame(frame_in(filename, name)) is waits


def test_main_thread_frame_from_a_worker_passes_over_bridge_frames(project):
    """The main thread spins in a bridge function called from user code; a worker asks for its frame."""
    result = project.python(code="""
        import threading, time
        from kavesto.trellic.utils import debugger_bridge
        from kavesto.trellic.utils.frame import main_thread_frame

        namespace = {}
        bridge = "def bridge_spin(state):\\n    state.append('in bridge')\\n    while len(state) < 2:\\n        pass\\n"
        exec(compile(bridge, debugger_bridge.__file__, "exec"), namespace)
        state = []

        def worker():
            while not state:
                time.sleep(0.001)
            state.append(main_thread_frame().f_code.co_name)

        def user_code():
            threading.Thread(target=worker).start()
            namespace["bridge_spin"](state)

        user_code()
        print(state[1])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "user_code"


def test_main_thread_frame_when_every_frame_is_internal(project):
    project.write("pydevd/main.py", """
        from kavesto.trellic.utils.frame import main_thread_frame
        try:
            main_thread_frame()
        except RuntimeError as error:
            print(error)
    """)
    result = project.python("pydevd/main.py")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "Could not retrieve main frame"


def test_locals_to_fast_rebinds_and_unbinds_locals_of_a_running_frame():
    parked, resume = threading.Event(), threading.Event()
    seen = {}

    def worker():
        count = 1
        gone = "still here"
        parked.set()
        resume.wait(10)
        seen["count"] = count
        try:
            seen["gone"] = gone
        except UnboundLocalError as error:
            seen["gone"] = error

    thread = threading.Thread(target=worker)
    thread.start()
    assert parked.wait(10)
    target = next(f for f in iter_frames(sys._current_frames()[thread.ident]) if f.f_code is worker.__code__)
    namespace = target.f_locals
    namespace["count"] = 41
    del namespace["gone"]
    locals_to_fast(target)
    resume.set()
    thread.join(10)
    assert seen["count"] == 41
    assert isinstance(seen["gone"], UnboundLocalError)


def test_locals_to_fast_refuses_what_is_not_a_frame():
    with pytest.raises(TypeError):
        locals_to_fast(object())
