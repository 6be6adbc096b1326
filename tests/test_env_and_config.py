"""The tool's settings object `env` (read in a fresh interpreter) and `BaseConfig`."""
import json
from pathlib import Path
from typing import List

import pytest

from kavesto.trellic.config import BaseConfig
from kavesto.trellic.public import Action

READ_ENV = """
import json
from kavesto.trellic.environ import env
names = ["verbose", "debugger_speedups", "caching", "kavesto_path", "events_grace_period",
         "merge_events_period", "full_reload_on_desync", "page_reload_on_start", "print_logo"]
values = {n: getattr(env, n) for n in names}
values.update({"ide." + n: getattr(env.ide, n) for n in ["name", "version", "plugin_version"]})
print(json.dumps(values))
"""

DEFAULTS = {
    "verbose": True, "debugger_speedups": True, "caching": True, "kavesto_path": "",
    "events_grace_period": 0.7, "merge_events_period": 0.1, "full_reload_on_desync": False,
    "page_reload_on_start": True, "print_logo": True,
    "ide.name": None, "ide.version": None, "ide.plugin_version": None,
}


def read_env(project, **variables):
    result = project.python(code=READ_ENV, env=project.env(**variables))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize(
    "variables, changed",
    [
        ({}, {}),
        ({"DM_VERBOSE": "False", "DM_PRINTLOGO": "false", "DM_CACHING": "1", "DM_DEBUGGERSPEEDUPS": "True"},
         {"verbose": False, "print_logo": False, "caching": False}),
        ({"DM_EVENTSGRACEPERIOD": "1.5", "DM_EVENTS_GRACE_PERIOD": "9", "DM_MERGEEVENTSPERIOD": "2e-1"},
         {"events_grace_period": 1.5, "merge_events_period": 0.2}),
        ({"KAVESTO_PATH": "/one/dir:/two/dir", "DM_FULLRELOADONDESYNC": "True", "DM_PAGERELOADONSTART": "no"},
         {"kavesto_path": "/one/dir:/two/dir", "full_reload_on_desync": True, "page_reload_on_start": False}),
        ({"DM_IDE_NAME": "editor", "DM_IDE_VERSION": "2024.1", "DM_IDE_PLUGINVERSION": "1.2.3",
          "DM_CACHING": "None", "DM_VERBOSE": ""},
         {"ide.name": "editor", "ide.version": "2024.1", "ide.plugin_version": "1.2.3"}),
    ],
)
def test_env_reads_its_variables(project, variables, changed):
    assert read_env(project, **variables) == {**DEFAULTS, **changed}


def test_env_module_interface():
    from kavesto.trellic import environ
    from kavesto.trellic.libs.varlume import Environ, EnvGroup
    assert environ.__all__ == ["PubEnv", "env"]
    assert isinstance(environ.env, environ.PubEnv) and issubclass(environ.PubEnv, Environ)
    assert issubclass(environ.Ide, EnvGroup) and environ.env._fullname == "dm"
    assert {v._get_env_name() for v in environ.env._flat} == {
        "DM_VERBOSE", "DM_DEBUGGERSPEEDUPS", "DM_CACHING", "KAVESTO_PATH", "DM_EVENTSGRACEPERIOD",
        "DM_MERGEEVENTSPERIOD", "DM_FULLRELOADONDESYNC", "DM_PAGERELOADONSTART", "DM_PRINTLOGO",
        "DM_IDE_NAME", "DM_IDE_VERSION", "DM_IDE_PLUGINVERSION"}


def test_bad_number_fails_the_import_naming_the_variable(project):
    result = project.python(code="""
        import sys
        for attempt in range(2):
            try:
                import kavesto.trellic.environ
            except ValueError as e:
                print(type(e).__name__, e, e.__notes__)
                assert "kavesto.trellic.environ" not in sys.modules
        import kavesto.trellic.environ
    """, env=project.env(DM_EVENTSGRACEPERIOD="soon"))
    assert result.stdout.count("ValueError could not convert string to float: 'soon'") == 2, result.stdout
    assert result.returncode == 1
    assert "DM_EVENTSGRACEPERIOD" in result.stderr and "could not convert string to float" in result.stderr


# --- BaseConfig ------------------------------------------------------------------------------

def test_base_config_defaults_and_declarations():
    config = BaseConfig()
    assert config.watched_paths == [] and config.watched_paths is BaseConfig.watched_paths
    assert config.ignored_paths == [] and config.ignored_paths is BaseConfig.ignored_paths
    assert config.watched_paths is not config.ignored_paths
    assert config.full_reload_on_desync is None and config.verbose is None
    assert BaseConfig.__bases__ == (object,) and list(BaseConfig.__annotations__) == [
        "watched_paths", "ignored_paths", "full_reload_on_desync", "verbose"]
    hints = BaseConfig.after_reload.__annotations__
    assert hints == {"path": Path, "actions": List[Action], "return": None}
    assert BaseConfig.before_full_reload.__annotations__["path"] == List[Path]
    assert BaseConfig.on_start.__annotations__["argv"] == List[str]


@pytest.mark.parametrize(
    "hook, args",
    [
        ("on_start", (["app.py", "-v"],)),
        ("before_full_reload", ([Path("a.py"), Path("b.py")],)),
        ("before_reload", (Path("a.py"),)),
        ("after_reload", (Path("a.py"), [Action(obj=1)])),
        ("before_rollback", ("not even a path", None)),
        ("after_rollback", (Path("a.py"), [])),
    ],
)
def test_hooks_do_nothing(hook, args):
    config = BaseConfig()
    assert getattr(config, hook)(*args) is None
    assert vars(config) == {} and BaseConfig.watched_paths == []


def test_before_reload_takes_the_path_alone():
    with pytest.raises(TypeError, match="positional argument"):
        BaseConfig().before_reload(Path("a.py"), [])


def test_project_config_overrides_attributes_and_hooks(project):
    project.write("kavesto_config.py", """
        from kavesto.trellic.config import BaseConfig

        class Config(BaseConfig):
            watched_paths = ["src/**/*.py"]
            verbose = True

            def after_reload(self, path, actions):
                print("reloaded", path, len(actions))
                return super().after_reload(path, actions)

        class Plain(BaseConfig):
            pass
    """)
    result = project.python(code="""
        from pathlib import Path
        import kavesto_config as c
        config = c.Config()
        print(config.watched_paths, config.ignored_paths, config.verbose, config.full_reload_on_desync)
        config.after_reload(Path("x.py"), [1, 2])
        print(config.before_reload(Path("x.py")))
        print(c.Plain.ignored_paths is c.BaseConfig.ignored_paths)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:4] == ["['src/**/*.py'] [] True None", "reloaded x.py 2", "None", "True"]
