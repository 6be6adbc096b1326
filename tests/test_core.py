"""The `Core` end to end through `python3 -m kavesto run` in a temporary project:
start-up, per-file reload with its hooks, rollback, desync and full reload, and
the end of the process."""
import json
import signal
import time

import pytest


from kavesto.trellic import app_constants
from kavesto.trellic.utils.colors import colored

# A configuration whose hooks print one line each, for the test to follow.
HOOKS_CONFIG = """
import sys
from kavesto.trellic.config import BaseConfig

def event(*parts):
    print("EVENT", *parts, flush=True)

class Config(BaseConfig):
    def on_start(self, argv):
        event("on_start", argv)
    def before_reload(self, path):
        event("before_reload", path.name)
    def after_reload(self, path, actions):
        event("after_reload", path.name, len(actions))
    def before_rollback(self, path, actions):
        event("before_rollback", path.name, len(actions))
    def after_rollback(self, path, actions):
        event("after_rollback", path.name, len(actions))
    def before_full_reload(self, path):
        event("before_full_reload", [p.name for p in path])
"""

# The program: imports its helper modules and keeps running.
LOOP_APP = """
import time
import helper
print("started", flush=True)
while True:
    time.sleep(0.05)
"""


def red(text: str) -> str:
    return colored(text, (255, 0, 0))


def save(path, text):
    """A save that a watcher cannot miss: new content and a later mtime."""
    path.write_text(text)


@pytest.fixture
def looping(project):
    project.write("kavesto_config.py", HOOKS_CONFIG)
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", LOOP_APP)
    return project


def start(project, *args, **env):
    child = project.start("run", "app.py", *args, env=project.env(**env))
    child.expect("^started")
    return child


# ---------------------------------------------------------------------------
# Start-up


def test_start_up_reports_and_calls_on_start(project):
    project.write("kavesto_config.py", HOOKS_CONFIG)
    project.write("app.py", "print('program ran')\n")
    result = project.kavesto("run", "app.py", "x", env=project.env(tool_log=True, DM_PRINTLOGO="True"))
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    assert app_constants.COLORED_BANNER in result.stdout
    assert "Building cache. It might take a while..." in out
    # `on_start` gets the program's argv, and runs before the program.
    assert out.index("EVENT on_start ['app.py', 'x']") < out.index("program ran")
    assert "Created Core" in result.stderr and "'root'" in result.stderr and "'target'" in result.stderr


@pytest.mark.parametrize("cache", ["built before", "switched off"])
def test_quiet_start_up(project, cache):
    """No banner, and no word of a cache that is there already or is never made."""
    if cache == "built before":
        (project.root / ".kavesto").mkdir()
    project.write("app.py", "print('program ran')\n")
    env = project.env(DM_PRINTLOGO="False", **({"DM_CACHING": "False"} if cache == "switched off" else {}))
    result = project.kavesto("run", "app.py", env=env)
    assert result.returncode == 0, result.stderr
    assert (project.root / ".kavesto").exists() == (cache == "built before")
    # the user's console holds the program's output alone: no banner, no log records
    assert result.stdout.splitlines() == ["program ran"] and result.stderr == ""


@pytest.mark.parametrize(
    "config, error",
    [
        ("raise KeyError('bad config')\n", "KeyError: 'bad config'"),
        ("x = 1\n", "AttributeError"),  # no Config class
        ("from kavesto.trellic.config import BaseConfig\nclass Config(BaseConfig):\n"
         "    def __init__(self):\n        raise ValueError('no')\n", "ValueError: no"),
        # The message names the package's own file; it must still be shown.
        ("from kavesto import BaseConfig\n", "ImportError: cannot import name 'BaseConfig' from 'kavesto'"),
    ],
)
def test_broken_config_ends_the_run(project, config, error):
    project.write("kavesto_config.py", config)
    project.write("app.py", "print('program ran')\n")
    result = project.kavesto("run", "app.py", env=project.env(tool_log=True))
    assert result.returncode == 1
    assert "program ran" not in result.stdout
    assert error in result.stderr
    assert red(app_constants.GUARD_ERROR_TEXT) in result.stderr
    assert "Created Core" not in result.stderr


def test_failing_on_start_ends_the_run(project):
    project.write(
        "kavesto_config.py",
        "from kavesto.trellic.config import BaseConfig\nclass Config(BaseConfig):\n"
        "    def on_start(self, argv):\n        raise RuntimeError('refused')\n",
    )
    project.write("app.py", "print('program ran')\n")
    result = project.kavesto("run", "app.py", env=project.env(tool_log=True))
    assert result.returncode == 1
    assert "program ran" not in result.stdout
    assert "RuntimeError: refused" in result.stderr


@pytest.mark.parametrize(
    "config_value, env_value, in_child",
    [("False", "True", False), ("None", "True", True), ("True", None, True), ("None", None, False)],
)
def test_config_wins_over_environment(project, config_value, env_value, in_child):
    project.write(
        "kavesto_config.py",
        "from kavesto.trellic.config import BaseConfig\n"
        f"class Config(BaseConfig):\n    full_reload_on_desync = {config_value}\n",
    )
    project.write("app.py", "import os\nprint('DM_RUN', os.environ.get('DM_RUN'))\n")
    env = {} if env_value is None else {"DM_FULLRELOADONDESYNC": env_value}
    result = project.kavesto("run", "app.py", env=project.env(**env))
    assert result.returncode == 0, result.stderr
    assert f"DM_RUN {'True' if in_child else None}" in result.stdout


def test_watched_paths_and_kavesto_path(project, tmp_path):
    (project.root / "lib").mkdir()
    (tmp_path / "outside").mkdir()
    project.write(
        "kavesto_config.py",
        "from kavesto.trellic.config import BaseConfig\n"
        "class Config(BaseConfig):\n    watched_paths = ['extra/*.py']\n",
    )
    project.write(
        "app.py",
        "import json\nfrom kavesto.trellic.core.core import Core\nprint(json.dumps(Core.config.watched_paths))\n",
    )
    env = project.env(KAVESTO_PATH="lib:missing:../outside::")
    result = project.kavesto("run", "app.py", env=env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == [
        "**/*.py", "extra/*.py", "lib/**/*.py", "../outside/**/*.py", "./**/*.py",
    ]


def test_a_second_core_extends_the_shared_patterns_and_replaces_the_first(project):
    project.write(
        "app.py",
        "import builtins\nfrom pathlib import Path\nfrom kavesto.trellic.core.core import Core\n"
        "first = Core.get()\nsecond = Core(Path.cwd(), target=first.target)\n"
        "print(Core.config.watched_paths.count('**/*.py'), builtins.__dm_core__ is second is Core.get(),"
        " second != first, len({first, second}))\n",
    )
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "2 True True 2"


@pytest.mark.parametrize("blocked", [False, True])
def test_debugger_parts_exist_only_when_pydevd_imports(project, blocked):
    """Frames are restartable where pydevd can be imported (found on the path; it
    is not imported before a debugger attaches)."""
    env = {}
    if blocked:  # as if it were not installed
        project.write("site/sitecustomize.py", "import sys\nsys.modules['pydevd'] = None\n")
        env["PYTHONPATH"] = f"{project.root / 'site'}:{project.env()['PYTHONPATH']}"
    project.write("helper.py", "VALUE = 1\n")
    project.write(
        "app.py",
        "import sys, time, helper\nfrom kavesto.trellic.core.core import Core\ncore = Core.get()\n"
        "print('parts', *(type(getattr(core, n)).__name__ for n in"
        " ('debugger_bridge', 'guard_injector', 'frame_reload_manager')), flush=True)\n"
        "print('pydevd imported', sys.modules.get('pydevd') is not None, flush=True)\n"
        "print('started', flush=True)\nwhile True:\n    time.sleep(0.05)\n",
    )
    child = start(project, **env)
    expected = "NoneType NoneType NoneType" if blocked else "DebuggerBridge GuardInjector FrameReloadManager"
    child.expect(f"^parts {expected}$", start=0)
    child.expect("^pydevd imported False$", start=0)  # not before a debugger attaches
    # Either way a save is reloaded by the Patcher.
    save(project.root / "helper.py", "VALUE = 2\n")
    child.expect("^Update Module: helper$", start=0)


def test_core_handle_is_ready_only_after_start_up(project):
    project.write(
        "kavesto_config.py",
        "from kavesto.trellic.config import BaseConfig\n"
        "from kavesto.trellic.core.core_handle import core_handle\n"
        "try:\n    core_handle.core\nexcept RuntimeError as e:\n    print('before:', e, core_handle.is_ready())\n"
        "class Config(BaseConfig):\n"
        "    def on_start(self, argv):\n"
        "        from kavesto.trellic.core.core import Core\n"
        "        print('after:', core_handle.is_ready(), core_handle.core is Core.get())\n",
    )
    project.write("app.py", "pass\n")
    result = project.kavesto("run", "app.py")
    assert result.returncode == 0, result.stderr
    assert "before: Core not ready False" in result.stdout
    assert "after: True True" in result.stdout


# ---------------------------------------------------------------------------
# Per-file reload


@pytest.mark.parametrize("verbose", [True, False])
def test_saving_a_loaded_module_reloads_it(looping, verbose):
    child = start(looping, tool_log=True, DM_VERBOSE=str(verbose))
    path = looping.root / "helper.py"
    save(path, "VALUE = 2\n")
    child.expect(f'File modified "{path}"')
    child.expect(f'Hot reloaded file "{path}"')
    child.expect("^EVENT after_reload helper.py 2$", start=0)  # the module update and the value's
    child.signal(signal.SIGINT)
    assert child.wait() == 0
    # The hooks ran in their order, then the journal was printed when verbose.
    lines = [l for s, l in child.lines if s == "out"]
    assert lines.index("EVENT before_reload helper.py") < lines.index("EVENT after_reload helper.py 2")
    assert ("Update Module: helper" in lines) == verbose == ("Update Variable: helper.VALUE" in lines)
    if verbose:
        assert lines.index("EVENT after_reload helper.py 2") < lines.index("Update Module: helper")


# The hooks that take the public model's actions are made at their first use: a
# configuration that calls them through `super()` at a reload gets the base's,
# with the model's own classes in their annotations.
def test_a_configuration_reaches_the_base_hooks_at_a_reload(project):
    project.write("kavesto_config.py", """
        import sys
        from kavesto.trellic.config import BaseConfig

        class Config(BaseConfig):
            def after_reload(self, path, actions):
                hints = BaseConfig.after_reload.__annotations__["actions"].__args__[0]
                print("EVENT", super().after_reload(path, actions), type(actions[0]).__mro__.count(hints),
                      "kavesto.trellic.public" in sys.modules, flush=True)
        """)
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", LOOP_APP)
    child = start(project)
    save(project.root / "helper.py", "VALUE = 2\n")
    child.expect("^EVENT None 1 True$", start=0)
    child.signal(signal.SIGINT)
    assert child.wait() == 0


def test_a_failing_before_reload_is_reported_and_the_reload_goes_on(project):
    project.write(
        "kavesto_config.py",
        "from kavesto.trellic.config import BaseConfig\nclass Config(BaseConfig):\n"
        "    def before_reload(self, path):\n        raise LookupError('hook failed')\n",
    )
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", LOOP_APP)
    child = start(project)
    path = project.root / "helper.py"
    save(path, "VALUE = 2\n")
    child.expect("LookupError: hook failed")
    child.expect("^Update Variable: helper.VALUE$", start=0)


def test_a_watched_file_that_was_never_loaded_is_skipped(looping):
    looping.write("other.py", "X = 1\n")
    looping.write(
        "app.py",
        "from pathlib import Path\nfrom kavesto.trellic.core.core import Core\n"
        "Core.get().on_file_modified(Path('other.py').absolute())\nprint('done')\n",
    )
    result = looping.kavesto("run", "app.py", env=looping.env(tool_log=True))
    assert result.returncode == 0, result.stderr
    assert f'File "{looping.root / "other.py"}" not loaded, skipping' in result.stderr
    assert "EVENT before_reload" not in result.stdout and "Hot reloaded" not in result.stderr


# ---------------------------------------------------------------------------
# Rollback and desync, with stand-in actions in place of the module updates

FAKE_ACTIONS_CONFIG = HOOKS_CONFIG + """
from kavesto.trellic.objects import modules
from kavesto.trellic.diagnostics import errors

class FakeAction:
    def __init__(self, name, failure=None, revert_fails=False):
        self.name, self.failure, self.revert_fails = name, failure, revert_fails
    def execute(self, journal):
        journal.append(self)
        event("execute", self.name)
        if self.failure == "user":
            with errors.guard_user_code():
                raise ZeroDivisionError("the new code failed")
        if self.failure == "internal":
            raise errors.InternalError({"reason": "Changed base class"})
        if self.failure == "unexpected":
            raise OSError("unexpected")
    def before_revert(self):
        event("before_revert", self.name)
    def revert(self):
        event("revert", self.name)
        if self.revert_fails:
            raise RuntimeError("revert refused")
    def to_public(self):
        return self.name
    def describe_highlighted(self):
        return "Fake " + self.name
    def __str__(self):
        return "Fake " + self.name

def fake_build(cls, path):
    failure, _, revert = open("failure.txt").read().strip().partition(" ")
    return [FakeAction("a"), FakeAction("b", failure or None, revert_fails=bool(revert))]

modules.UpdateModule.build = classmethod(fake_build)
"""


@pytest.mark.parametrize("failure", ["user", "internal", "unexpected"])
def test_failed_reload_is_undone_and_the_program_goes_on(project, failure):
    project.write("kavesto_config.py", FAKE_ACTIONS_CONFIG)
    project.write("failure.txt", failure)
    project.write("helper.py", "VALUE = 1\n")
    project.write(
        "app.py",
        "import time, helper\nprint('started', flush=True)\n"
        "while True:\n    time.sleep(0.1)\n    print('tick', flush=True)\n",
    )
    child = start(project)
    save(project.root / "helper.py", "VALUE = 2\n")
    undo = ["EVENT before_revert a", "EVENT before_revert b", "EVENT revert b", "EVENT revert a"]
    started = ["EVENT before_reload helper.py", "EVENT execute a", "EVENT execute b"]
    if failure == "user":
        # Rollback: the hooks get the public actions; no desync follows.
        child.expect("^EVENT after_rollback helper.py 2$")
        expected = [*started, "EVENT before_rollback helper.py 2", *undo, "EVENT after_rollback helper.py 2"]
    else:
        # Desync: the last journal is reverted without the rollback hooks.
        child.expect("^EVENT revert a$")
        child.expect(app_constants.DESYNC_TEXT, start=0)
        expected = [*started, *undo]
    child.expect("^tick")
    events = [l for s, l in child.lines if s == "out" and l.startswith("EVENT") and "on_start" not in l]
    assert events == expected
    cause = {"user": None, "internal": "Changed base class in helper.py",
             "unexpected": "an internal error stopped the reload of helper.py (see above)"}[failure]
    if cause:
        assert red(f"Kavesto could not apply this change: {cause}.\n{app_constants.DESYNC_TEXT}") in child.stderr
    else:
        assert app_constants.DESYNC_TEXT not in child.stderr
    # an error of the tool itself is shown with the tool's name and the error's own line
    assert (red(f"{app_constants.INTERNAL_ERROR_TEXT}\n  OSError: unexpected") in child.stderr) == (
        failure == "unexpected")
    assert "Fake a" not in child.stdout  # no action list: nothing was reloaded
    assert child.proc.poll() is None


@pytest.mark.parametrize("failure, shown", [
    ("internal", red(f"Kavesto could not apply this change: Changed base class in helper.py.\n{app_constants.DESYNC_TEXT}")),
    ("unexpected", red(f"{app_constants.INTERNAL_ERROR_TEXT}\n  OSError: unexpected")),
], ids=["internal", "unexpected"])
def test_an_undo_that_fails_runs_once_and_the_failure_it_undid_is_still_shown(project, failure, shown):
    project.write("kavesto_config.py", FAKE_ACTIONS_CONFIG)
    project.write("failure.txt", failure + " revert")
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", "import time, helper\nprint('started', flush=True)\n"
                            "while True:\n    time.sleep(0.1)\n    print('tick', flush=True)\n")
    child = start(project)
    save(project.root / "helper.py", "VALUE = 2\n")
    child.expect("RuntimeError: revert refused")
    mark = len(child.lines)
    child.expect("^tick", start=mark)
    # The program's own code in the undo ran once, not again for the desync.
    events = [l for s, l in child.lines if s == "out" and l.startswith("EVENT") and "on_start" not in l]
    assert events == ["EVENT before_reload helper.py", "EVENT execute a", "EVENT execute b",
                      "EVENT before_revert a", "EVENT before_revert b", "EVENT revert b"]
    assert child.stderr.index(shown) < child.stderr.index("RuntimeError: revert refused")
    assert child.proc.poll() is None


QUEUED_UPDATES_CONFIG = FAKE_ACTIONS_CONFIG + """
class FakeUpdate(modules.UpdateModule):
    # A module update in the journal: its target is queued when it is undone.
    def __init__(self, name, failure=None):
        self.name, self.failure, self.revert_fails = name, failure, False
    target_module = property(lambda self: self.name)
    execute, before_revert, revert = FakeAction.execute, FakeAction.before_revert, FakeAction.revert
    to_public, describe_highlighted, __str__ = FakeAction.to_public, FakeAction.describe_highlighted, FakeAction.__str__

def queued_build(cls, path):
    return [FakeUpdate("m1"), FakeUpdate("m2"), FakeUpdate("m3", open("failure.txt").read().strip())]

modules.UpdateModule.build = classmethod(queued_build)
"""


@pytest.mark.parametrize("failure", ["internal", "unexpected"])
def test_the_modules_of_a_failed_reload_are_queued_newest_first(project, failure):
    # The undo queues the module updates of the journal to be made again,
    # newest first, once: the early undo and the desync handler's together
    # leave the queue as one undo does.
    project.write("kavesto_config.py", QUEUED_UPDATES_CONFIG)
    project.write("failure.txt", failure)
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", "import time, helper\nfrom kavesto.trellic.core.core import Core\n"
                            "print('started', flush=True)\nwhile True:\n    time.sleep(0.1)\n"
                            "    print('queued', Core.get().patcher.pending_modules, flush=True)\n")
    child = start(project)
    save(project.root / "helper.py", "VALUE = 2\n")
    child.expect(app_constants.DESYNC_TEXT)
    child.expect(r"^queued \['m3', 'm2', 'm1'\]$", start=len(child.lines))


def test_deleting_a_loaded_file_desyncs(looping):
    child = start(looping)
    (looping.root / "helper.py").unlink()
    child.expect(app_constants.DESYNC_TEXT)
    assert "EVENT before_full_reload" not in child.stdout
    assert child.proc.poll() is None


def test_full_reload_restarts_the_program(project):
    project.write("kavesto_config.py", HOOKS_CONFIG)
    project.write("gone.py", "")
    project.write(
        "app.py",
        "import time\ntry:\n    import gone\n    print('started with gone', flush=True)\n"
        "except ImportError:\n    print('started without gone', flush=True)\n"
        "while True:\n    time.sleep(0.05)\n",
    )
    child = project.start("run", "app.py", env=project.env(DM_FULLRELOADONDESYNC="True"))
    child.expect("^started with gone$")
    (project.root / "gone.py").unlink()
    child.expect(r"^EVENT before_full_reload \['gone.py'\]$")
    child.expect(app_constants.FULL_RELOAD_TEXT, start=0)
    child.expect("^started without gone$", start=0)
    child.signal(signal.SIGINT, group=True)
    assert child.wait() == 0


def test_several_files_saved_at_once(looping):
    looping.write("second.py", "Y = 1\n")
    looping.write("app.py", "import second\n" + LOOP_APP)
    child = start(looping)
    save(looping.root / "helper.py", "VALUE = 2\n")
    save(looping.root / "second.py", "Y = 2\n")
    # the message names both files, in the order of their events
    shown = child.expect(r"Kavesto could not apply this change: several files were saved at once \((.*)\); "
                         r"save one file at a time\.$")
    assert sorted(shown.group(1).split(", ")) == ["helper.py", "second.py"]
    child.expect(app_constants.DESYNC_TEXT)


# ---------------------------------------------------------------------------
# The end of the process


def test_ctrl_c_ends_the_run(looping):
    child = start(looping, tool_log=True)
    child.signal(signal.SIGINT, group=True)
    assert child.wait() == 0
    assert "On exit" in child.stderr


def test_sigterm_ends_the_run(looping):
    child = start(looping)
    child.signal(signal.SIGTERM)
    assert child.wait() == -signal.SIGTERM


def test_hub_loads_the_package_and_exposes_its_main_names(project):
    result = project.python(code="""
        import kavesto.trellic.core.hub as hub
        from kavesto.trellic.core.core import Core
        from kavesto.trellic.core.command_line import FileTarget, ModuleTarget, Runner
        from kavesto.trellic.core.patcher import Patcher
        from kavesto.trellic.config import BaseConfig
        from kavesto.__version__ import version
        import watchdog.events
        assert (hub.Core, hub.Patcher, hub.FileTarget, hub.ModuleTarget, hub.Runner) == (
            Core, Patcher, FileTarget, ModuleTarget, Runner)
        assert (hub.BaseConfig, hub.version, hub.events) == (BaseConfig, version, watchdog.events)
        assert callable(hub.print_error) and callable(hub.exit_process)
        from kavesto.trellic.source import SourceRegistry
        from kavesto.trellic.diagnostics.errors import InternalError
        assert (hub.SourceRegistry, hub.InternalError) == (SourceRegistry, InternalError)
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
