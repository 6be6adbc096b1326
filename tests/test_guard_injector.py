"""The guard injector's set-up and the memento builtins, the frame-exit clean-up,
the guarded-code test, and the builtins and records the guards rely on."""
import builtins
import sys
import time

import pytest

from build_switch import patch_build
from guards_testing import Plugin, guards, logged  # noqa: F401 - fixtures
from kavesto.trellic.diagnostics import errors
from kavesto.trellic.frames import frame_reload_manager as frm
from kavesto.trellic.frames.memento import Memento

DONT_TRACE_KEY = "frame_reload_manager.py"


class Recorded:
    def __init__(self, name, log):
        self.name, self.log = name, log

    def cleanup(self):
        self.log.append(self.name)




def test_set_up(guards):
    inj = guards.injector
    assert builtins.__create_function_mementos__ == inj.create_function_mementos
    assert builtins.__create_module_mementos__ == inj.create_module_mementos
    assert builtins.__create_class_mementos__ == inj.create_class_mementos
    assert builtins.__dm_sys__ is sys
    assert inj.debugger_bridge.callbacks.on_frame_exit == [inj.cleanup_frame_mementos]
    # With pydevd loaded the set-up enters the file among pydevd's untraced ones
    # at once (before, the core does it when pydevd is imported).
    import pydevd  # noqa: F401
    from _pydevd_bundle.pydevd_dont_trace_files import DONT_TRACE
    DONT_TRACE.pop(DONT_TRACE_KEY, None)
    frm.GuardInjector(core=guards.core, debugger_bridge=inj.debugger_bridge)
    assert DONT_TRACE[DONT_TRACE_KEY] == 2 and frm.__file__.endswith("/" + DONT_TRACE_KEY)
    assert (inj.MODE_VAR, inj.SYS_VAR, inj.MEMENTOS_VAR, inj.INDENT) == ("__dm_mode__", "__dm_sys__", "__mementos__",
                                                                         "    ")
    mode = frm.GuardInjector.FrameMode
    assert (mode.Restart, mode.Drop, mode.Stale) == (mode.RESTART, mode.DROP, mode.STALE) == ("Restart", "Drop",
                                                                                               "Stale")


def test_debug_build_leaves_the_debuggers_table_alone(guards, monkeypatch):
    from _pydevd_bundle import pydevd_dont_trace_files

    monkeypatch.setattr(pydevd_dont_trace_files, "DONT_TRACE", {})
    patch_build(monkeypatch, debug=True)
    guards.injector.register_dont_trace()
    assert pydevd_dont_trace_files.DONT_TRACE == {}
    patch_build(monkeypatch, debug=False)
    guards.injector.register_dont_trace()
    assert pydevd_dont_trace_files.DONT_TRACE == {DONT_TRACE_KEY: 2}


def test_memento_builtins(guards):
    made = [object(), object(), object()]
    guards.core.plugin_manager.plugins = [Plugin(function=made[0], klass=made[2]), Plugin(), Plugin(function=0),
                                          Plugin(function=made[1], module="")]
    first, second = builtins.__create_function_mementos__(), builtins.__create_function_mementos__()
    assert first == second == made[:2] and first is not second
    assert builtins.__create_module_mementos__() == []
    assert builtins.__create_class_mementos__() == [made[2]]
    guards.core.plugin_manager.plugins = []
    lists = [builtins.__create_class_mementos__() for _ in range(2)]
    assert lists == [[], []] and lists[0] is not lists[1]


def test_guarded_bodies_keep_their_mementos(guards):
    log = []
    guards.core.plugin_manager.plugins = [Plugin(function=Recorded("f", log), klass=Recorded("c", log),
                                                 module=Recorded("m", log))]
    frm.refresh_guard_switch(guards.core.plugin_manager.plugins)  # as the manager does when it activates one
    ns = guards.load("kept", "import sys\nclass C:\n    pass\ndef grab():\n    return sys._getframe()\n")
    assert [m.name for m in ns["__mementos__"]] == ["m"] and [m.name for m in ns["C"].__mementos__] == ["c"]
    frame = ns["grab"]()
    guards.injector.cleanup_frame_mementos(frame)
    assert log == ["f"]
    # Unguarded code keeps its own variable of that name.
    exec("import sys\ndef own():\n    __mementos__ = [R('x', L)]\n    return sys._getframe()\n",
         own := {"R": Recorded, "L": log})
    guards.injector.cleanup_frame_mementos(own["own"]())
    guards.injector.cleanup_mementos([Recorded("a", log), Recorded("b", log)])
    assert log == ["f", "a", "b"]


def test_a_failing_plugin_is_an_internal_error(guards, logged):
    """Reported, not fatal, and raised into the guarded frame as the guard's error."""

    class Broken(Plugin):
        def create_function_memento(self):
            raise KeyError("plugin")

    class Interrupted(Plugin):
        def create_function_memento(self):
            raise KeyboardInterrupt

    guards.core.plugin_manager.plugins = [Broken()]
    with pytest.raises(errors.HandledError) as caught:
        builtins.__create_function_mementos__()
    assert isinstance(caught.value.exception, KeyError)
    assert [r.levelname for r in logged.records if r.levelname in ("ERROR", "CRITICAL")] == ["ERROR"]
    guards.core.plugin_manager.plugins = [Interrupted()]
    with pytest.raises(KeyboardInterrupt):
        builtins.__create_function_mementos__()


def test_is_guarded():
    assert frm.GuardInjector.is_guarded(compile("'__dm_mode__'", "x", "exec"))
    assert not frm.GuardInjector.is_guarded(compile("'__dm_mode'", "x", "exec"))


def test_builtins_of_the_frame_reload_module():
    assert builtins.__ReturnFromModule__ is errors.ReturnFromModule
    assert issubclass(errors.ReturnFromModule, Exception) and errors.ReturnFromModule.__bases__ == (Exception,)
    assert builtins.__dm_sleep__ is frm.guard_sleep
    start = time.monotonic()
    assert builtins.__dm_sleep__() is None and 0.09 <= time.monotonic() - start < 1
    result = frm.FrameReloadResult()
    assert (result.ret, result.error) == (None, None)
    assert frm.FrameReloadResult(1, None) == frm.FrameReloadResult(ret=1) != frm.FrameReloadResult(ret=2)
    assert frm.__all__ == ["FrameReloadManager", "UpdateFrame", "GuardInjector", "CodeStamper"]


def test_memento_base(logged):
    memento = Memento()
    memento.restore()
    memento.cleanup()
    assert [(r.levelname, r.msg) for r in logged.records] == [
        ("INFO", "Creating memento"), ("INFO", "Restoring memento"), ("INFO", "Cleaning up memento")]


def test_kavesto_run_loads_guarded_stamped_modules(project):
    """Under the tool (pydevd is importable here, so the core holds an injector),
    user modules run guarded and stamped, the same from the bytecode cache in a
    second run, and behave as written."""
    project.write("helper.py", '''\
        """Helper."""
        from __future__ import annotations
        import sys

        class Base:
            def hello(self) -> str:
                return "base"

        class Child(Base):
            """Child."""
            def hello(self) -> str:
                return "child+" + super().hello()

        def grab():
            return sys._getframe()
        ''')
    project.write("app.py", '''\
        import builtins, sys
        import helper
        from kavesto.trellic.frames.frame_reload_manager import FrameMetadata, GuardInjector

        code = helper.Child.hello.__code__
        print("guarded", GuardInjector.is_guarded(code), FrameMetadata.find_metadata(code))
        print("runs", helper.Child().hello(), helper.Child.__doc__, helper.__doc__,
              helper.Child.hello.__annotations__)
        print("builtins", builtins.__dm_sys__ is sys, builtins.__create_function_mementos__())

        from pathlib import Path
        from kavesto.trellic.core.core_handle import core_handle
        from kavesto.trellic.frames.frame_reload_manager import FrameRecord
        core = core_handle.core
        [node] = core.module_registry[Path(helper.__file__).absolute()].values()
        frame = helper.grab()
        record = FrameRecord(frame_reload_manager=core.frame_reload_manager, py_obj=frame, module=node,
                             last_f_lineno=frame.f_lineno, thread_id=0)
        print("record", record.fullname, record.source_symbol.fullname, record.to_public().module.name)
        ''')
    for run in ("first", "second"):
        done = project.kavesto("run", "app.py")
        assert done.returncode == 0, done.stderr
        lines = [line for line in done.stdout.splitlines()
                 if line.split(" ")[0] in ("guarded", "runs", "builtins", "record")]
        assert lines == [
            "guarded True FrameMetadata(fullname='helper.Child.hello', relative_name='Child.hello')",
            "runs child+base Child. Helper. {'return': 'str'}",
            "builtins True []",
            "record helper.grab helper.grab helper"], run
    assert list((project.root / ".kavesto" / "bytecode").glob("*.pkl"))
