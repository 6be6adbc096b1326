"""Choice of the file-system observer class, with the host's platform tests replaced."""
import importlib
import importlib.abc
import importlib.util
import sys
import warnings

import pytest
import watchdog.observers
import watchdog.utils.platform
from watchdog.observers.inotify import InotifyObserver
from watchdog.observers.polling import PollingObserver
from watchdog.utils import UnsupportedLibc

from kavesto.trellic.watch import observers

OBSERVER_MODULES = {
    "inotify": "InotifyObserver",
    "kqueue": "KqueueObserver",
    "read_directory_changes": "WindowsApiObserver",
    "fsevents": "FSEventsObserver",
}
FAKES = {name: type(cls, (), {}) for name, cls in OBSERVER_MODULES.items()}


class PlannedImports(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Serves the watchdog observer modules from a plan: a fake class, or an exception on import."""

    def __init__(self, plan):
        self.plan = plan
        self.requested = []

    def find_spec(self, name, path=None, target=None):
        short = name.rpartition(".")[2]
        if not name.startswith("watchdog.observers.") or short not in OBSERVER_MODULES:
            return None
        self.requested.append(short)
        action = self.plan.get(short, "fake")
        if isinstance(action, BaseException):
            raise action
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        short = module.__name__.rpartition(".")[2]
        setattr(module, OBSERVER_MODULES[short], FAKES[short])


@pytest.fixture
def choose(monkeypatch):
    """Runs the observers module body again on a pretended platform with planned imports."""

    def run(platform, plan):
        for test in ("is_linux", "is_darwin", "is_bsd", "is_windows"):
            monkeypatch.setattr(watchdog.utils.platform, test, lambda t=test: t == f"is_{platform}")
        finder = PlannedImports(plan)
        for short in OBSERVER_MODULES:
            if plan.get(short) != "real":
                monkeypatch.delitem(sys.modules, f"watchdog.observers.{short}", raising=False)
                monkeypatch.setattr(watchdog.observers, short, None, raising=False)
        monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                importlib.reload(observers)
            finally:
                # Only the choice's own warnings: a collection during the reload may
                # finalise another test's leftovers and add a ResourceWarning.
                messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
        return observers.Observer, messages, finder.requested

    yield run
    monkeypatch.undo()
    importlib.reload(observers)


FALLBACK = "Failed to import read_directory_changes. Fall back to polling."


@pytest.mark.parametrize(
    "platform, plan, expected, messages",
    [
        ("linux", {"inotify": "real"}, InotifyObserver, []),
        ("linux", {"inotify": UnsupportedLibc("no inotify")}, PollingObserver, []),
        ("darwin", {}, FAKES["kqueue"], []),
        ("darwin", {"kqueue": ImportError("no kqueue")}, PollingObserver, []),
        ("darwin", {"kqueue": OSError("broken")}, PollingObserver, []),
        ("bsd", {}, FAKES["kqueue"], []),
        ("windows", {}, FAKES["read_directory_changes"], []),
        ("windows", {"read_directory_changes": ImportError("no winapi")}, PollingObserver, [FALLBACK]),
        ("unknown", {}, PollingObserver, []),
    ],
)
def test_observer_choice(choose, platform, plan, expected, messages):
    chosen, warned, requested = choose(platform, plan)
    assert chosen is expected
    assert warned == messages
    assert "fsevents" not in requested
    assert observers.__all__ == ["Observer"]


@pytest.mark.parametrize(
    "platform, plan, error",
    [
        ("linux", {"inotify": ImportError("other")}, ImportError),
        ("bsd", {"kqueue": ImportError("no kqueue")}, ImportError),
    ],
)
def test_uncaught_import_errors_fail_the_module(choose, platform, plan, error):
    with pytest.raises(error):
        choose(platform, plan)


def test_windows_warning_as_error_fails_after_the_choice(choose, monkeypatch):
    def strict_warn(message, *args, **kwargs):
        raise UserWarning(message)

    monkeypatch.setattr(warnings, "warn", strict_warn)
    with pytest.raises(UserWarning, match="Fall back to polling"):
        choose("windows", {"read_directory_changes": ImportError("no winapi")})
    assert observers.Observer is PollingObserver
