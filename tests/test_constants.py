"""Application constants, build switches, colours, platform names, levels and test stages."""
import enum
import importlib
import json
import logging
import signal
import sys

import pytest

from kavesto.trellic import app_constants, build_config
from kavesto.trellic.diagnostics.dev_hooks import TestType as Stage
from kavesto.trellic.diagnostics.log_levels import LogLevel
from kavesto.trellic.utils import os_info
from kavesto.trellic.utils.colors import colored


@pytest.mark.parametrize(
    "text, rgb, expected",
    [
        ("abc", (255, 114, 0), "\x1b[38;2;255;114;0mabc\x1b[0m"),
        ("x", (7, 0, 10), "\x1b[38;2;7;0;10mx\x1b[0m"),
        ("", (1, 2, 3), "\x1b[38;2;1;2;3m\x1b[0m"),
        ("x", [1, 2, 3], "\x1b[38;2;1;2;3mx\x1b[0m"),
        ("x", (300, -1, 0), "\x1b[38;2;300;-1;0mx\x1b[0m"),
        ("a\nb", (1, 2, 3, 4), "\x1b[38;2;1;2;3ma\nb\x1b[0m"),
        ("x", ("r", "g", "b"), "\x1b[38;2;r;g;bmx\x1b[0m"),
    ],
)
def test_colored(text, rgb, expected):
    assert colored(text, rgb) == expected


@pytest.mark.parametrize("rgb, error", [((1, 2), IndexError), (5, TypeError)])
def test_colored_bad_colour(rgb, error):
    with pytest.raises(error):
        colored("x", rgb)


@pytest.fixture
def platform_as(monkeypatch):
    """Re-runs the os_info module body as if the host were another platform."""

    def load(platform):
        monkeypatch.setattr(sys, "platform", platform)
        return importlib.reload(os_info)

    yield load
    monkeypatch.undo()
    importlib.reload(os_info)


LINUX_SIGNALS = ["SIGRTMIN", "SIGHUP", "SIGQUIT", "SIGILL", "SIGINT", "SIGTRAP", "SIGABRT", "SIGBUS",
                 "SIGFPE", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM"]


@pytest.mark.parametrize(
    "platform, name, sep, signals, predicate",
    [
        ("linux", "linux", "/", LINUX_SIGNALS, "is_linux"),
        ("darwin", "darwin", "/", LINUX_SIGNALS[1:], "is_darwin"),
        ("win32", "windows", "\\", ["SIGILL", "SIGINT", "SIGABRT", "SIGFPE", "SIGSEGV", "SIGTERM"], "is_windows"),
        ("freebsd13", "bsd", "/", [], "is_bsd"),
        ("openbsd7", "bsd", "/", [], "is_bsd"),
        ("sunos5", "unknown", "/", [], None),
    ],
)
def test_os_info_per_platform(platform_as, platform, name, sep, signals, predicate):
    info = platform_as(platform)
    assert info.__platform__ == name == info.get_platform_name()
    assert info.SEP == sep
    assert info.signals == [getattr(signal, s) for s in signals]
    for pred in ("is_linux", "is_bsd", "is_darwin", "is_windows"):
        assert getattr(info, pred)() is (pred == predicate)


def test_os_info_constants():
    assert (os_info.PLATFORM_WINDOWS, os_info.PLATFORM_LINUX, os_info.PLATFORM_BSD, os_info.PLATFORM_DARWIN,
            os_info.PLATFORM_UNKNOWN) == ("windows", "linux", "bsd", "darwin", "unknown")
    assert os_info.signals[0] == signal.SIGRTMIN


def test_log_levels():
    assert LogLevel.__bases__ == (int, enum.Enum)
    assert [(m.name, int(m)) for m in LogLevel] == [
        ("DEBUG", logging.DEBUG), ("INFO", logging.INFO), ("MSG", 25),
        ("WARNING", logging.WARNING), ("ERROR", logging.ERROR), ("CRITICAL", logging.CRITICAL)]
    assert LogLevel(25) is LogLevel.MSG and LogLevel.MSG == 25 and hash(LogLevel.MSG) == hash(25)
    assert LogLevel.INFO < LogLevel.MSG < LogLevel.WARNING and LogLevel.MSG < logging.WARNING
    assert sorted([LogLevel.CRITICAL, 25, LogLevel.DEBUG]) == [LogLevel.DEBUG, 25, LogLevel.CRITICAL]


def test_test_stages():
    assert Stage.__bases__ == (str, enum.Enum)
    assert [m.value for m in Stage] == ["unit", "integr", "e2e", "cluster"]
    assert Stage.CLUSTER == "cluster" and Stage("integr") is Stage.INTEGRATION


DEV_FIELDS = ["attach_pydevd", "pydevd_port", "peerglass_project_root", "run_peerglass", "peerglass_port",
              "log_file", "raise_source_process_error", "raise_injection_error", "raise_startup_error",
              "raise_reload_error", "raise_frame_reload_error", "reload_delay", "peerglass_timeout",
              "incremental_reload", "early_reload_work",
              "check_running_tree"]


def test_build_settings_release_values():
    assert build_config.__all__ == ["build_settings"]
    first = build_config.build_settings()
    first.log_settings.buffer_capacity = 99
    first.log_settings.log_limit = 1
    first.dev.log_file = "/tmp/x.log"
    second = build_config.build_settings()
    assert first is not second
    assert first.dev is second.dev and first.log_settings is second.log_settings
    assert list(build_config.DevSettings.__annotations__)[:len(DEV_FIELDS)] == DEV_FIELDS
    assert all(getattr(second.dev, f) is None for f in DEV_FIELDS)
    assert (second.test_type, second.quiet, second.debug, second.anonymize_output, second.exit_delay) == (None,) * 5
    assert second.debug_logging is False
    ls = second.log_settings
    assert (ls.buffer_capacity, ls.log_limit, ls.flush_interval) == (5, 50, 30)
    assert list(build_config.BuildSettings.__annotations__) == [
        "test_type", "quiet", "debug", "anonymize_output", "debug_logging", "exit_delay"]


def test_build_settings_derived_names():
    """The diagnostics' names follow the declared switches, so one value decides
    both; the console shows records only when a build turns it on."""
    record = build_config.build_settings()
    assert record.console_logging is False and record.plain_output is True
    assert record.log_settings.max_buffer_capacity == 50
    assert record.dev.peerglass_server_port is None and record.dev.peerglass_timeout is None
    record.quiet = True
    record.anonymize_output = True
    assert record.console_logging is False and record.plain_output is False
    record.console_logging = True
    assert record.quiet is False
    record.console_logging = None
    assert record.quiet is None and record.console_logging is False
    record.dev.peerglass_port = 8123
    assert record.dev.peerglass_server_port == 8123
    build_config.build_settings()
    assert record.dev.peerglass_server_port is None


def test_app_constants_values():
    c = app_constants
    assert c.SUPPORTED_PYTHON_VERSIONS == ["3.11"]
    assert c.PACKAGE_NAME == "kavesto" and c.RUN_ENV_VAR == "DM_RUN" and c.CORE_BUILTIN_NAME == "__dm_core__"
    assert c.DATA_DIR_NAME == ".kavesto" and c.BRAND_RGB == (255, 114, 0) and c.BANNER_PADDING == 0
    assert c.BRAND_CELL == "\x1b[48;5;202m \x1b[0m"
    assert not c.USER_CONFIG_FILE.is_absolute() and str(c.USER_CONFIG_FILE) == "kavesto_config.py"
    assert c.USER_DATA_DIR.is_absolute() and c.USER_DATA_DIR.name == ".kavesto"
    assert c.__all__ == [
        "SUPPORTED_PYTHON_VERSIONS", "CRASH_REPORT_DSN", "INTERNAL_ERROR_TEXT", "ERROR_HINT_TEXT",
        "FULL_RELOAD_TEXT", "FRAME_CODE_ERROR_TEXT", "GUARD_ERROR_TEXT", "DESYNC_TEXT", "OBSOLETE_LIBRARY_TEXT",
        "USER_CONFIG_FILE", "CORE_BUILTIN_NAME", "DATA_DIR_NAME"]
    for name in ("RUNNER_ERROR_TEXT", "PYTHON_NOT_FOUND_TEXT", *c.__all__[2:9]):
        assert isinstance(getattr(c, name), str) and getattr(c, name)


def test_banner(monkeypatch):
    from kavesto.__version__ import version

    banner = app_constants.make_banner()
    rule, title, rule2 = banner.split("\n")
    assert banner.count("\n") == 2 and rule == rule2
    assert title == f"Kavesto {version}" and rule == "\u25a0" * len(title)
    assert app_constants.COLORED_BANNER == "\x1b[38;2;255;114;0m" + banner + "\x1b[0m"

    monkeypatch.setattr(app_constants, "BANNER_PADDING", 2)
    rule, title, _ = app_constants.make_banner().split("\n")
    assert title == f"  Kavesto {version}" and len(rule) == len(title.strip()) + 4


def test_import_time_values_in_child(project):
    """Home directory and crash-report DSN are read when the module is first imported."""
    code = """
        import json
        from kavesto.trellic import app_constants as c
        print(json.dumps([str(c.USER_DATA_DIR), c.CRASH_REPORT_DSN]))
    """
    plain = project.python(code=code)
    assert plain.returncode == 0, plain.stderr
    assert json.loads(plain.stdout) == [str(project.home / ".kavesto"), ""]
    dsn = project.python(code=code, env=project.env(KAVESTO_CRASH_REPORT_DSN="https://k@example.invalid/1"))
    assert json.loads(dsn.stdout)[1] == "https://k@example.invalid/1"


def test_submodules_in_fresh_interpreter(project):
    result = project.python(code="""
        import sys, pickle
        import kavesto.trellic.app_constants, kavesto.trellic.build_config, kavesto.trellic.utils.os_info
        import kavesto.trellic.utils.colors, kavesto.trellic.diagnostics.log_levels
        from kavesto.trellic.diagnostics.dev_hooks import TestType
        for name in ("kavesto.trellic.utils", "kavesto.trellic.utils.os_info", "kavesto.trellic.build_config"):
            assert name in sys.modules, name
        assert sys.modules["kavesto.trellic.utils"].os_info is sys.modules["kavesto.trellic.utils.os_info"]
        assert pickle.loads(pickle.dumps(TestType.E2E)) is TestType.E2E
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
