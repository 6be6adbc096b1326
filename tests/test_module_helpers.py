"""Module loading by path, attribute helpers, the run marker and retry."""
import functools
import sys
import time
from pathlib import Path

import pytest

from kavesto.trellic import helpers
from kavesto.trellic.utils.utils import (getattr_static, is_patched_frame, is_run_env_set, join_dotted,
                                         load_module_from_path, patch_attribute, path_to_module_name,
                                         split_dotted)


@pytest.mark.parametrize("relative, name", [
    ("pkg/sub/mod.py", "pkg.sub.mod"),
    ("pkg/__init__.py", "pkg"),
    ("__init__.py", "__init__"),
    ("a.pyx/b.py", "ax.b"),
    ("mod.py", "mod"),
    ("pkg/__init__/x.py", "pkg.x"),
])
def test_path_to_module_name(tmp_path, relative, name):
    assert path_to_module_name(tmp_path / relative, tmp_path) == name


def test_path_to_module_name_resolves_both_paths(tmp_path, monkeypatch):
    (tmp_path / "pkg").mkdir()
    monkeypatch.chdir(tmp_path)
    assert path_to_module_name(Path("pkg/../pkg/m.py"), Path(".")) == "pkg.m"
    with pytest.raises(ValueError):
        path_to_module_name(tmp_path.parent / "elsewhere.py", tmp_path)


def test_load_module_from_path_keeps_the_module_out_of_sys_modules(tmp_path):
    source = tmp_path / "pkg" / "conf.py"
    source.parent.mkdir()
    source.write_text("import sys\nVALUE = 42\nNAME = __name__\nLISTED = __name__ in sys.modules\n")
    module = load_module_from_path(source, tmp_path)
    assert (module.VALUE, module.NAME, module.LISTED, module.__file__) == (42, "pkg.conf", False, str(source))
    assert "pkg.conf" not in sys.modules
    other = load_module_from_path(str(source), Path("/nowhere"), module_name="kavesto_config")
    assert other.NAME == "kavesto_config" and other is not module and "kavesto_config" not in sys.modules


@pytest.mark.parametrize("text, error", [
    ("def (:\n", SyntaxError),
    ("raise KeyError('boom')\n", KeyError),
    (None, FileNotFoundError),
])
def test_load_module_from_path_errors_reach_the_caller(tmp_path, text, error):
    source = tmp_path / "bad.py"
    if text is not None:
        source.write_text(text)
    with pytest.raises(error):
        load_module_from_path(source, tmp_path)


def test_getattr_static_runs_no_code():
    ran = []

    class Thing:
        @property
        def prop(self):
            ran.append("getter")
            raise RuntimeError

        def __getattr__(self, name):
            ran.append(name)
            return 1

    thing = Thing()
    assert getattr_static(thing, "prop") is True
    assert getattr_static(thing, "dynamic") is False
    assert getattr_static(Thing, "__getattr__") is True
    assert ran == []


def test_is_run_env_set(monkeypatch):
    monkeypatch.delenv("DM_RUN", raising=False)
    assert is_run_env_set() is False
    monkeypatch.setenv("DM_RUN", "")
    assert is_run_env_set() is True


@pytest.mark.parametrize("name, parts", [("a.b.c", ["a", "b", "c"]), ("", [""]), ("a..b", ["a", "", "b"])])
def test_dotted_names(name, parts):
    assert split_dotted(name) == parts
    assert join_dotted(parts) == name
    assert join_dotted([]) == ""


@pytest.fixture
def library(tmp_path):
    """A library module and a module holding the replacement function."""
    (tmp_path / "lib.py").write_text("def original():\n    return 'original'\n")
    (tmp_path / "patches.py").write_text("import sys\ndef replacement():\n    return sys._getframe()\n"
                                         "def neighbour():\n    return sys._getframe()\n")
    return load_module_from_path(tmp_path / "lib.py", tmp_path), load_module_from_path(tmp_path / "patches.py", tmp_path)


def test_patch_attribute_marks_the_replacements_module(library):
    lib, patches = library
    assert not is_patched_frame(patches.neighbour())
    patch_attribute(lib, "original", patches.replacement)
    assert lib.original is patches.replacement
    assert patches.__dict__["__dm__patched__"] is True
    assert is_patched_frame(patches.neighbour()) and is_patched_frame(lib.original())
    assert not is_patched_frame(sys._getframe())


@pytest.mark.parametrize("replacement", [functools.partial(print), type("Cls", (), {})])
def test_patch_attribute_refuses_what_cannot_be_marked(library, replacement):
    lib, _ = library
    with pytest.raises(AttributeError):
        patch_attribute(lib, "original", replacement)
    assert lib.original() == "original"


def test_patch_attribute_sets_a_native_function_unmarked(library):
    lib, patches = library
    patch_attribute(lib, "original", len)
    assert lib.original is len and "__dm__patched__" not in patches.__dict__


# --- retry --------------------------------------------------------------------------

@pytest.fixture
def sleeps(monkeypatch):
    """Records the sleeps of retry instead of sleeping."""
    recorded = []
    monkeypatch.setattr(time, "sleep", recorded.append)
    return recorded


def sequence(*outcomes):
    """A condition that gives (or raises) each outcome in turn; counts its calls."""
    calls = []

    def condition():
        outcome = outcomes[len(calls)]
        calls.append(outcome)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    condition.calls = calls
    return condition


@pytest.mark.parametrize("outcomes, result, slept", [
    (["", "", "", "", ""], "", [0.1] * 5),
    ([OSError(), OSError(), "text"], "text", []),
    ([None, "late"], "late", [0.1]),
    ([0, OSError(), 0, 0, 0], 0, [0.1] * 4),
])
def test_retry_results(sleeps, outcomes, result, slept):
    timeouts = []
    condition = sequence(*outcomes)
    got = helpers.retry(tries=5, interval=0.1, condition=condition, on_timeout=lambda: timeouts.append(1))
    assert got == result and type(got) is type(result)
    assert sleeps == slept
    assert timeouts == ([] if result else [1])


@pytest.mark.parametrize("outcomes", [[OSError("1"), OSError("2"), OSError("3")], [0, 0, KeyError("last")]])
def test_retry_last_error_propagates_without_timeout(sleeps, outcomes):
    timeouts = []
    with pytest.raises(type(outcomes[-1])) as err:
        helpers.retry(tries=3, interval=0.1, condition=sequence(*outcomes), on_timeout=lambda: timeouts.append(1))
    assert err.value is outcomes[-1] and timeouts == []


@pytest.mark.parametrize("interruption", [KeyboardInterrupt(), SystemExit(3)])
def test_retry_lets_interruptions_through(sleeps, interruption):
    condition = sequence(interruption, "never")
    with pytest.raises(type(interruption)):
        helpers.retry(tries=5, interval=0.1, condition=condition)
    assert len(condition.calls) == 1


def test_retry_with_no_tries(sleeps):
    timeouts = []
    assert helpers.retry(tries=0, interval=1, on_timeout=lambda: timeouts.append(1)) is None
    assert timeouts == [1]
    with pytest.raises(RuntimeError, match="^Timeout waiting for condition$"):
        helpers.retry(tries=0, interval=1, raise_on_timeout=True)
    assert sleeps == []


def test_retry_timeout_error(sleeps):
    with pytest.raises(RuntimeError, match="Timeout waiting for condition"):
        helpers.retry(tries=2, interval=0.5, condition=lambda: [], raise_on_timeout=True)
    assert sleeps == [0.5, 0.5]


def test_retry_repeats_a_failing_action(sleeps):
    action = sequence(OSError(), "done")
    calls = []
    assert helpers.retry(tries=3, interval=0.1, before_try=action) is True
    assert action.calls == [action.calls[0], "done"] and sleeps == []
    # before_try runs at the start of each attempt, ahead of the condition.
    helpers.retry(tries=2, interval=0.1, before_try=lambda: calls.append("before"),
                  condition=lambda: calls.append("condition"))
    assert calls == ["before", "condition", "before", "condition"]


def test_retry_sleeps_between_falsy_attempts():
    start = time.monotonic()
    assert helpers.retry(tries=5, interval=0.1, condition=lambda: "") == ""
    assert time.monotonic() - start >= 0.45


def test_retry_is_exported_by_the_package():
    assert helpers.utils.__all__ == ["retry"] and helpers.retry is helpers.utils.retry
