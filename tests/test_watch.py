"""The file watcher: merging of file events, the path filter, dispatch to the core's callbacks."""
import errno
import hashlib
import os
import subprocess
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
from watchdog import events as ev
from watchdog.observers.polling import PollingObserver

from kavesto.trellic.diagnostics import anonymizer as anonymizer_module
from kavesto.trellic.diagnostics import logger as logger_module
from kavesto.trellic.diagnostics.errors import HandledError
from kavesto.trellic.watch import watcher as watch
from kavesto.trellic.watch.watcher import EventMerger, Watcher
from kavesto_testing import PYTHON

CALLBACKS = ["on_file_modified", "on_other_file_modified", "on_file_created", "on_file_deleted",
             "on_multiple_files_modified", "on_file_moved", "on_file_event"]


def shown(path):
    """A path as the watcher shows it in log lines."""
    return anonymizer_module.anonymizer.alias_path(path)


class RecordingLog:
    """Stands in for the package logger: keeps (level, message, data)."""

    LEVELS = {"debug": "DEBUG", "info": "INFO", "message": "MSG", "warning": "WARNING", "error": "ERROR",
              "critical": "CRITICAL"}

    def __init__(self):
        self.records = []

    def __getattr__(self, name):
        level = self.LEVELS.get(name)
        if level is None:
            if name == "flush":
                return lambda *args, **kwargs: None
            raise AttributeError(name)
        return lambda msg, data=None, **kwargs: self.records.append((level, msg, data))

    def messages(self, level=None):
        return [msg for lvl, msg, _ in self.records if level in (None, lvl)]


@pytest.fixture
def log(monkeypatch):
    recorder = RecordingLog()
    monkeypatch.setattr(logger_module, "app_log", recorder)
    return recorder


class FakeSource:
    """A registered source file's key: outdated when its modification time and its digest both moved."""

    def __init__(self, path):
        self.path = path
        self.mtime = path.stat().st_mtime
        self.digest = hashlib.md5(path.read_bytes()).digest()

    @property
    def is_outdated(self):
        if self.path.stat().st_mtime == self.mtime:
            return False
        return hashlib.md5(self.path.read_bytes()).digest() != self.digest


class Recorder:
    """Callables that record their calls; `wait` polls for a count with a deadline."""

    def __init__(self):
        self.calls = []
        self.cond = threading.Condition()

    def make(self, name):
        def call(*args):
            with self.cond:
                self.calls.append((name, *args))
                self.cond.notify_all()
        return call

    def wait(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.calls) < count:
                left = deadline - time.monotonic()
                assert left > 0, f"only {self.calls}"
                self.cond.wait(left)
            return list(self.calls)


@pytest.fixture
def proj(tmp_path, monkeypatch):
    """A project directory as the working directory, with a fake core around it."""
    root = tmp_path / "proj"
    root.mkdir()
    monkeypatch.chdir(root)
    registry = SimpleNamespace(keys={})
    config = SimpleNamespace(watched_paths=["**/*.py"], ignored_paths=[])
    core = SimpleNamespace(root=str(root), config=config, source_registry=registry)

    def write(name, text="", register=False):
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text) if isinstance(text, bytes) else path.write_text(text)
        if register:
            registry.keys[path.absolute()] = FakeSource(path)
        return path

    return SimpleNamespace(root=root, core=core, config=config, registry=registry, write=write)


@pytest.fixture
def merger(proj, log):
    recorder = Recorder()
    merger = EventMerger(EventMerger.Callbacks(on_event=recorder.make("on_event")), proj.registry)
    merger.recorder = recorder
    yield merger
    if merger.worker is not None:
        merger.join()


def merged(merger):
    return [(type(e).__name__, Path(e.src_path).name, is_source) for _, e, is_source in merger.recorder.calls]


def later_mtime(path):
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10_000_000))


# Each case: registered sources, then steps run within one merge period (file changes
# and events), then what the merger hands on: (event class, file name, is_source).
MERGE_CASES = {
    "two saves of a source": (
        ["a.py"], [("write", "a.py", "x = 2\n"), ("event", "FileModifiedEvent", "a.py"),
                   ("write", "a.py", "x = 3\n"), ("event", "FileModifiedEvent", "a.py")],
        [("FileModifiedEvent", "a.py", True)]),
    "a touch of a source": (
        ["a.py"], [("touch", "a.py"), ("event", "FileModifiedEvent", "a.py")], []),
    "a new file created then written": (
        [], [("write", "n.py", "y = 1\n"), ("event", "FileCreatedEvent", "n.py"), ("event", "FileModifiedEvent", "n.py")],
        [("FileCreatedEvent", "n.py", True)]),
    "only the exact .py suffix is a source": (
        [], [("write", "N.PY", "1"), ("event", "FileCreatedEvent", "N.PY"),
             ("write", "n.pyx", "1"), ("event", "FileCreatedEvent", "n.pyx")],
        [("FileCreatedEvent", "n.pyx", False), ("FileCreatedEvent", "N.PY", False)]),
    "created then deleted": (
        [], [("write", "t.py", "1"), ("event", "FileCreatedEvent", "t.py"),
             ("delete", "t.py"), ("event", "FileDeletedEvent", "t.py")],
        [("FileDeletedEvent", "t.py", False)]),
    "a source moved away": (
        ["a.py"], [("move", "a.py", "b.py"), ("event", "FileMovedEvent", "a.py", "b.py")],
        [("FileDeletedEvent", "a.py", True)]),
    "a new file written over a loaded source": (
        ["a.py"], [("write", "a.py.tmp", "x = 9\n"), ("move", "a.py.tmp", "a.py"), ("event", "FileCreatedEvent", "a.py")],
        [("FileModifiedEvent", "a.py", True)]),
    "the same bytes written over a loaded source": (
        ["a.py"], [("write", "a.py.tmp", "x = 1\n"), ("touch", "a.py.tmp"), ("move", "a.py.tmp", "a.py"),
                   ("event", "FileCreatedEvent", "a.py")],
        []),
    "paths in the order of their latest event": (
        [], [("write", n, n) for n in ("x.txt", "y.txt", "z.txt")]
        + [("event", "FileModifiedEvent", n) for n in ("x.txt", "y.txt", "z.txt", "x.txt")],
        [("FileModifiedEvent", "x.txt", False), ("FileModifiedEvent", "z.txt", False),
         ("FileModifiedEvent", "y.txt", False)]),
}


@pytest.mark.parametrize("sources, steps, expected", MERGE_CASES.values(), ids=MERGE_CASES.keys())
def test_merge_rules(proj, merger, sources, steps, expected):
    for name in sources:
        proj.write(name, "x = 1\n", register=True)
    for step in steps:
        kind, name, *rest = step
        path = proj.root / name
        if kind == "write":  # with a later modification time, however coarse the clock
            later_mtime(proj.write(name, rest[0]))
        elif kind == "touch":
            later_mtime(path)
        elif kind == "delete":
            path.unlink()
        elif kind == "move":
            os.replace(path, proj.root / rest[0])
        else:  # an event: its class, then its paths
            merger.enqueue(getattr(ev, name)(*(str(proj.root / p) for p in rest)))
    merger.join()
    assert merged(merger) == expected
    assert merger.pending_events == [] and merger.worker is None


def test_other_files_are_reported_when_their_stripped_text_changes(proj, merger):
    path = proj.write("page.html", "")
    saves = ["", "<p>\n", "  <p>  \n\n", "<p>x</p>"]
    for text in saves:
        path.write_text(text)
        merger.enqueue(ev.FileModifiedEvent(str(path)))
        merger.join()
    assert merged(merger) == [("FileModifiedEvent", "page.html", False)] * 2
    assert merger.remembered_texts[str(path)] == "<p>x</p>"


def test_a_failing_path_leaves_the_rest_of_the_batch(proj, merger, log):
    (proj.root / "folder.txt").mkdir()
    bad = proj.write("bad.txt", b"\xff\xfe not text")
    good = proj.write("good.txt", "text")
    # newest first: the failing file and the directory are handled before the good file
    for event in [ev.FileModifiedEvent(str(good)), ev.DirModifiedEvent(str(proj.root)),
                  ev.FileModifiedEvent(str(proj.root / "folder.txt")), ev.FileModifiedEvent(str(bad))]:
        merger.enqueue(event)
    merger.join()
    assert merged(merger) == [("FileModifiedEvent", "good.txt", False)]
    assert log.messages("ERROR") == [f"Could not handle the file event for {shown(str(bad))}."]
    assert not merger.lock.locked() and merger.worker is None

    # a callback that fails is one failing path too
    def failing(event, is_source):
        if event.src_path == str(bad):
            raise RuntimeError("handler failed")
        merger.recorder.make("on_event")(event, is_source)

    merger.callbacks = EventMerger.Callbacks(on_event=failing)
    bad.write_text("now text")
    good.write_text("other text")
    merger.enqueue(ev.FileModifiedEvent(str(good)))
    merger.enqueue(ev.FileModifiedEvent(str(bad)))
    merger.join()
    assert merged(merger)[1:] == [("FileModifiedEvent", "good.txt", False)]
    assert len(log.messages("ERROR")) == 2


def test_enqueue_logs_the_event_class(proj, merger, log):
    merger.enqueue(ev.DirModifiedEvent(str(proj.root)))
    merger.enqueue(ev.FileModifiedEvent(str(proj.root / "a.py")))
    assert log.records == [
        ("INFO", 'Enqueuing "DirModifiedEvent" event', {"event_type": "modified", "src_path": shown(str(proj.root))}),
        ("INFO", 'Enqueuing "FileModifiedEvent" event',
         {"event_type": "modified", "src_path": shown(str(proj.root / "a.py"))}),
    ]
    worker = merger.worker
    assert worker.daemon and merger.pending_events[0].event_type == "modified"
    merger.join()
    assert merger.worker is None and not worker.is_alive()
    with pytest.raises(AssertionError):
        merger.join()



@pytest.mark.parametrize("late", [0.03, 1.0], ids=["within the period", "after the period"])
def test_the_merge_period_counts_from_the_first_event(proj, merger, monkeypatch, late):
    # The worker starts `late` seconds after the event came in (a loaded machine);
    # it sleeps only what is left of the period (in steps: the work ahead of the
    # reload runs between them), so the period is the only wait.
    slept = []
    monkeypatch.setattr(time, "monotonic", lambda: 50.0 + sum(slept) +
                        (late if threading.current_thread() is merger.worker else 0))
    monkeypatch.setattr(time, "sleep", slept.append)
    path = proj.write("a.py", "x = 1\n", register=True)
    later_mtime(proj.write("a.py", "x = 2\n"))
    merger.enqueue(ev.FileModifiedEvent(str(path)))
    merger.join()
    assert sum(slept) == pytest.approx(max(0.0, EventMerger.merge_period - late))
    assert merged(merger) == [("FileModifiedEvent", "a.py", True)]


def test_the_merge_period_counts_from_the_events_arrival_at_the_watcher(proj, make_watcher, monkeypatch):
    # The watcher's filter (and the worker's start) take their time on a loaded
    # machine: the period runs from the moment the observer handed the event over.
    watcher = make_watcher()
    path = proj.write("a.py", "x = 1\n", register=True)
    later_mtime(proj.write("a.py", "x = 2\n"))
    slept, clock = [], [50.0]
    monkeypatch.setattr(time, "monotonic", lambda: clock[0] + sum(slept))
    monkeypatch.setattr(time, "sleep", slept.append)
    handed_on = Watcher.on_any_event

    def slow_filter(self, event):
        clock[0] = 50.04
        handed_on(self, event)

    monkeypatch.setattr(Watcher, "on_any_event", slow_filter)
    watcher.dispatch(ev.FileModifiedEvent(str(path)))
    watcher.merger.join()
    assert sum(slept) == pytest.approx(EventMerger.merge_period - 0.04)
    assert [call[0] for call in watcher.recorder.calls if call[0] != "on_file_event"] == ["on_file_modified"]


def test_a_negative_merge_period_is_no_wait(proj, merger, monkeypatch):
    monkeypatch.setattr(EventMerger, "merge_period", -1.0)
    path = proj.write("a.py", "x = 1\n", register=True)
    later_mtime(proj.write("a.py", "x = 2\n"))
    merger.enqueue(ev.FileModifiedEvent(str(path)))
    merger.join()
    assert merged(merger) == [("FileModifiedEvent", "a.py", True)]

# --- the watcher ---------------------------------------------------------------------


@pytest.fixture
def make_watcher(proj, log):
    """Builds watchers on the fake core with recording callbacks; stops them at the end."""
    made = []

    def make():
        recorder = Recorder()
        callbacks = Watcher.Callbacks(**{name: recorder.make(name) for name in CALLBACKS})
        watcher = Watcher(core=proj.core, callbacks=callbacks)
        watcher.recorder = recorder
        made.append(watcher)
        return watcher

    yield make
    for watcher in made:
        watcher.stop()
        if watcher.observer.ident is not None:
            watcher.observer.join(5)
        if watcher.merger.worker is not None:
            watcher.merger.join(5)


def test_watched_roots(proj, make_watcher, tmp_path, log):
    proj.write("src/lib/x.py")
    proj.write("app.py")
    (tmp_path / "shared").mkdir()
    root = proj.root.resolve()
    proj.config.watched_paths[:] = ["**/*.py", "src/*/lib/*.py", "app.py", "src", "missing/x.py",
                                    str(tmp_path / "shared") + "/**", "../shared/**/*.py", "**/*.py"]
    watcher = make_watcher()
    expected = [root, root / "src/lib", root, root / "src", root / "missing/x.py", tmp_path.resolve() / "shared",
                tmp_path.resolve() / "shared", root]
    assert watcher.watched_roots() == expected
    # a root that names nothing is not scheduled (the observer could not start on it)
    assert watcher.scheduled_roots == [r for r in expected if r.name != "x.py"]
    assert log.messages("WARNING") == [f"Not watching {shown(root / 'missing/x.py')}: no such directory."]
    # a project path above the working directory, as the core adds them
    assert watcher.is_watched(tmp_path / "shared/pkg/m.py")
    assert not watcher.is_watched(tmp_path / "other/m.py")
    watcher.start()


@pytest.mark.parametrize(
    "name, watched",
    [
        ("a.py", True),
        ("pkg/deep/m.py", True),
        ("a.txt", False),
        (".hidden.py", False),  # dot-names at any depth
        ("pkg/.hidden.py", False),
        (".git/hook.py", False),  # one level below a dot-directory at the root
        ("pkg/a.py~", False),
        ("venv/x.py", False),
        ("kavesto_config.py", False),
        ("pkg/kavesto_config.py", False),
        ("skip/me.py", False),  # configured ignore
        ("pkg/é.py", True),  # paths beyond ASCII
        ("pkg/.é.py", False),
        ("r\udce9/m.py", True),  # a name the file system's encoding cannot decode
        ("r\udce9/.m.py", False),
    ],
)
def test_is_watched_with_default_and_configured_ignores(proj, make_watcher, name, watched):
    proj.config.ignored_paths.append("skip/**")
    watcher = make_watcher()
    assert watcher.is_watched(proj.root / name) is watched
    assert watcher.is_watched(Path(name)) is watched  # relative paths count from the working directory


def test_patterns_added_later_and_paths_outside_the_roots(proj, make_watcher, tmp_path):
    watcher = make_watcher()
    assert not watcher.is_watched(proj.root / "t.html")
    watcher.add_watched_path("**/*.html")
    assert watcher.is_watched(proj.root / "t.html")
    assert proj.config.watched_paths == ["**/*.py"]  # the watcher keeps its own copies
    watcher.add_ignored_path("**/gen_*")
    assert not watcher.is_watched(proj.root / "gen_x.py")
    watcher.ignored_patterns.remove("**/gen_*")  # the lists changed in place count too
    assert watcher.is_watched(proj.root / "gen_x.py")
    # outside every root: judged by the globs alone
    watcher.add_watched_path(str(tmp_path / "elsewhere") + "/*.py")
    assert watcher.is_watched(tmp_path / "elsewhere/e.py")
    assert not watcher.is_watched(tmp_path / "other/e.py")


def test_a_glob_that_does_not_compile_fails_each_time_it_is_reached(proj, make_watcher):
    watcher = make_watcher()
    watcher.add_watched_path("[z-a]")
    assert watcher.is_watched(proj.root / "a.py")  # matched before the bad glob is reached
    for _ in range(2):  # its failure is not kept in place of a matcher
        with pytest.raises(HandledError, match="bad character range"):
            watcher.is_watched(proj.root / "a.txt")
    watcher.watched_patterns.remove("[z-a]")
    assert not watcher.is_watched(proj.root / "a.txt")


def test_paths_through_a_symbolic_link(proj, make_watcher, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(proj.root)
    watcher = make_watcher()
    assert watcher.is_watched(link / "a.py")
    assert not watcher.is_watched(link / ".hidden/a.py")
    assert not watcher.is_watched(link / "a.txt")
    # Files that exist (resolved by the C library) and a loop of links (the interpreter's way).
    (proj.root / ".hidden").mkdir()
    for name in ("a.py", ".hidden/b.py"):
        (proj.root / name).write_text("")
    into_hidden = tmp_path / "into_hidden"
    into_hidden.symlink_to(proj.root / ".hidden")
    assert watcher.is_watched(link / "a.py") and watcher.is_watched(proj.root / "a.py")
    assert not watcher.is_watched(into_hidden / "b.py")  # ignored by its resolved form
    assert not watcher.is_watched(into_hidden / "missing.py")  # a missing file too
    # A path under a file, through a link into an ignored folder.
    (proj.root / "skip").mkdir()
    (proj.root / "skip/f.py").write_text("")
    (proj.root / "into_skip").symlink_to(proj.root / "skip")
    watcher.add_ignored_path("skip/**")
    assert not watcher.is_watched(proj.root / "into_skip/f.py/x.py")
    assert watcher.is_watched(proj.root / "missing/x.py") and watcher.is_watched(proj.root / "a.py/x.py")
    watcher.ignored_patterns.remove("skip/**")
    (proj.root / "loop.py").symlink_to(proj.root / "loop.py")
    with pytest.raises(HandledError, match="Symlink loop"):
        watcher.is_watched(proj.root / "loop.py")
    # A directory moved away and a link put in its place while the program runs:
    # each answer looks at the path as it is then, the last part's link too.
    (proj.root / "pkg").mkdir()
    (proj.root / "pkg/m.py").write_text("")
    assert watcher.is_watched(proj.root / "pkg/m.py")
    (proj.root / "pkg").rename(proj.root / ".pkg")
    (proj.root / "pkg").symlink_to(proj.root / ".pkg")
    assert not watcher.is_watched(proj.root / "pkg/m.py")
    (proj.root / "pkg").unlink()
    (proj.root / "pkg").mkdir()
    (proj.root / "pkg/m.py").symlink_to(proj.root / ".pkg/m.py")
    assert not watcher.is_watched(proj.root / "pkg/m.py")
    (proj.root / "pkg/m.py").unlink()
    (proj.root / "pkg/m.py").write_text("")
    assert watcher.is_watched(proj.root / "pkg/m.py")


def test_match_patterns_are_anchored_at_the_root(proj, make_watcher):
    watcher = make_watcher()
    root = str(proj.root.resolve()).lstrip("/")
    assert watcher.to_match_pattern("src/**/*.py") == f"start/{root}/src/**/*.py"
    assert watcher.to_match_pattern("/opt/*.py") == "start/opt/*.py"
    assert watcher.make_absolute(Path("a/b")) == Path(proj.core.root, "a", "b")


def test_match_patterns_resolve_their_paths_as_pathlib_does(proj, make_watcher):
    """Links before a missing part, a dangling link, a part under a file: each
    glob's path as `Path.resolve()` gives it."""
    (proj.root / "real").mkdir()
    (proj.root / "real/f.py").write_text("")
    (proj.root / "link").symlink_to(proj.root / "real")
    (proj.root / "dangling").symlink_to(proj.root / "gone")
    watcher = make_watcher()
    for glob in ["**/*.py", "real/**", "real/f.py", "link/**/*.py", "link/f.py", "real/f.py/*", "link/f.py/x",
                 "dangling/*.py", "dangling", "gone/link/*", str(proj.root / "link") + "/*.py", "r\udce9/*.py"]:
        resolved = str(Path(proj.core.root, glob.replace("*", "__star__")).resolve()).replace("__star__", "*")
        assert watcher.to_match_pattern(glob) == "start/" + resolved.lstrip("/"), glob


def test_watcher_identity(proj, make_watcher):
    first, second = make_watcher(), make_watcher()
    assert hash(first) == hash(second) == hash(proj.core.root)
    assert first != second and first == first
    assert len({first, second}) == 2


def enqueued(watcher):
    return [(type(e).__name__, Path(e.src_path).name) for e in watcher.merger.pending_events[::-1]]


def test_dispatch_filters_event_types_and_paths(proj, make_watcher, tmp_path):
    watcher = make_watcher()
    r = proj.root
    outside = tmp_path / "outside.py"
    for event in [
        ev.FileClosedEvent(str(r / "a.py")),
        ev.FileModifiedEvent(str(r / "a.py")),
        ev.FileModifiedEvent(str(r / "a.txt")),
        ev.FileModifiedEvent(str(r / "pkg/.b.py")),
        ev.FileDeletedEvent(str(r / "b.py")),
        ev.FileMovedEvent(str(r / "c.py"), str(r / "c.py~")),  # into an ignored path: passes by its source
        ev.FileMovedEvent(str(r / "d.py.tmp"), str(r / "d.py")),  # onto a watched path: a creation there
        ev.FileMovedEvent(str(outside), str(tmp_path / "e.py")),  # neither end watched
        ev.DirCreatedEvent(str(r / "pkg.py")),
    ]:
        watcher.dispatch(event)
    assert enqueued(watcher) == [("FileModifiedEvent", "a.py"), ("FileDeletedEvent", "b.py"),
                                 ("FileMovedEvent", "c.py"), ("FileCreatedEvent", "d.py"),
                                 ("DirCreatedEvent", "pkg.py")]


def test_a_closed_watcher_hands_on_nothing(proj, make_watcher):
    """Closing at the end of the process leaves the observer running, events dropped."""
    watcher = make_watcher()
    watcher.start()
    watcher.close()
    assert watcher.observer.is_alive()
    watcher.dispatch(ev.FileModifiedEvent(str(proj.root / "a.py")))
    assert watcher.merger.pending_events == [] and watcher.merger.worker is None


def test_dispatch_drops_an_event_it_cannot_filter(proj, make_watcher, log):
    watcher = make_watcher()
    watcher.add_watched_path("[z-a]")  # a bad glob: every filter call fails
    watcher.dispatch(ev.FileModifiedEvent(str(proj.root / "x.txt")))
    assert watcher.merger.pending_events == []
    assert watcher.merger.worker is None
    assert log.messages("ERROR")  # reported by the internal-error guard


def test_dispatch_drops_the_tools_own_cache_writes(proj, make_watcher):
    """The tool's data folder is never part of the project, even for globs that
    would take it in; a move out of it onto a watched path still counts."""
    watcher = make_watcher()
    watcher.add_watched_path("**/*")
    data = proj.root / ".kavesto" / "bytecode"
    assert watcher.is_watched(data / "m.py")
    for event in [ev.FileCreatedEvent(str(data / "m.py")), ev.FileModifiedEvent(str(data / "m.py")),
                  ev.FileMovedEvent(str(data / "a.tmp"), str(data / "a"))]:
        watcher.dispatch(event)
    assert watcher.merger.pending_events == []
    watcher.dispatch(ev.FileMovedEvent(str(data / "b.tmp"), str(proj.root / "b.py")))
    assert enqueued(watcher) == [("FileCreatedEvent", "b.py")]


# event, is_source, then the callbacks called (name and argument file names) and the log line
DISPATCH_CASES = [
    (ev.FileModifiedEvent, True, [("on_file_modified", "m.py")], "Handling modify event for "),
    (ev.FileModifiedEvent, False, [("on_other_file_modified", "m.py")], "Handling other source modify event for "),
    (ev.FileDeletedEvent, True, [("on_file_deleted", "m.py")], "Handling delete event for "),
    (ev.FileCreatedEvent, True, [("on_file_created", "m.py")], "Handling create event for "),
    (ev.DirModifiedEvent, False, [], None),
]


@pytest.mark.parametrize("cls, is_source, calls, line", DISPATCH_CASES)
def test_merged_events_reach_the_callbacks(proj, make_watcher, log, cls, is_source, calls, line):
    watcher = make_watcher()
    path = str(proj.root / "m.py")
    event = cls(path)
    watcher.on_merged_event(event, is_source)
    got = watcher.recorder.calls
    assert got[0] == ("on_file_event", Path(path))
    assert [(name, arg.name) for name, arg in got[1:]] == calls
    assert all(arg.is_absolute() for _, arg in got[1:])
    data = {"event_type": event.event_type, "src_path": shown(path)}
    assert log.records == ([("INFO", f"{line}{shown(path)}.", data)] if line else [])
    assert (watcher.last_source_event is not None) is is_source
    if is_source:
        assert watcher.last_source_event.fs_event is event


def test_moved_events_reach_on_file_moved(proj, make_watcher):
    watcher = make_watcher()
    watcher.on_merged_event(ev.FileMovedEvent("a.py", "sub/../b.py"), False)
    # The core looks modules up by absolute, normalised paths.
    assert watcher.recorder.calls == [("on_file_event", Path("a.py")),
                                      ("on_file_moved", Path("a.py").absolute(), Path("b.py").absolute())]


def test_burst_of_source_events_within_the_grace_period(proj, make_watcher, monkeypatch):
    clock = [1024.0]
    monkeypatch.setattr(time, "time", lambda: clock[0])
    monkeypatch.setattr(Watcher, "grace_period", 0.5)  # exact in binary, so the boundary is exact
    watcher = make_watcher()
    a, b, c = (str(proj.root / n) for n in ("a.py", "b.py", "c.txt"))

    def merged_event(cls, path, is_source, at):
        clock[0] = at
        watcher.recorder.calls.clear()
        watcher.on_merged_event(cls(path), is_source)
        return [call[0] for call in watcher.recorder.calls if call[0] != "on_file_event"]

    assert merged_event(ev.FileModifiedEvent, a, True, 1024.0) == ["on_file_modified"]
    assert merged_event(ev.FileModifiedEvent, a, True, 1024.25) == ["on_file_modified"]  # same file: no burst
    assert merged_event(ev.FileModifiedEvent, c, False, 1024.5) == ["on_other_file_modified"]  # not a source
    assert watcher.last_source_event.fs_event.src_path == a
    # the boundary belongs to the period
    assert merged_event(ev.FileModifiedEvent, b, True, 1024.75) == ["on_multiple_files_modified", "on_file_modified"]
    assert watcher.recorder.calls[1] == ("on_multiple_files_modified", [Path(a), Path(b)])
    # a new .py file is a source event too; just outside the period there is no burst
    assert merged_event(ev.FileCreatedEvent, a, True, 1025.375) == ["on_file_created"]
    assert merged_event(ev.FileCreatedEvent, c, True, 1025.5) == ["on_multiple_files_modified", "on_file_created"]


def test_a_failing_callback_is_reported_and_leaves_the_state(proj, make_watcher):
    watcher = make_watcher()

    def fail(path):
        raise RuntimeError("core failed")

    watcher.callbacks.on_file_modified = fail
    with pytest.raises(Exception) as info:
        watcher.on_merged_event(ev.FileModifiedEvent(str(proj.root / "a.py")), True)
    assert isinstance(info.value.__cause__ or info.value.__context__, RuntimeError)
    assert watcher.last_source_event is None


# --- real saves through the observer ---------------------------------------------------


def wait_for(recorder, name, count=1, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        calls = [c for c in recorder.calls if c[0] == name]
        if len(calls) >= count:
            return calls
        assert time.monotonic() < deadline, f"no {name} in {recorder.calls}"
        time.sleep(0.01)


def plain_save(path, text):
    path.write_text(text)
    later_mtime(path)


def rename_save(path, text):
    """Write a temporary file, then rename it over the file."""
    tmp = path.with_name(path.name + ".tmp~")
    tmp.write_text(text)
    later_mtime(tmp)
    os.replace(tmp, path)


def backup_save(path, text):
    """Move the file aside to a backup, write a new one, drop the backup."""
    backup = path.with_name(path.name + "~")
    os.replace(path, backup)
    plain_save(path, text)
    backup.unlink()


def test_saves_on_disk_reach_the_callbacks(proj, make_watcher, log):
    source = proj.write("pkg/mod.py", "x = 1\n", register=True)
    watcher = make_watcher()
    watcher.start()
    assert log.messages("INFO")[-1] == "Starting Watchdog"

    # a plain save, a save through a temporary file renamed over the source, and a
    # save that moves the old file aside to a backup and writes a new one
    for value, save in enumerate([plain_save, rename_save, backup_save], start=2):
        watcher.recorder.calls.clear()
        save(source, f"x = {value}\n")
        assert wait_for(watcher.recorder, "on_file_modified") == [("on_file_modified", source.absolute())]
    assert f"Handling modify event for {shown(str(source))}." in log.messages("INFO")
    time.sleep(2 * EventMerger.merge_period)
    assert [c[0] for c in watcher.recorder.calls] == ["on_file_event", "on_file_modified"]

    # moved into an ignored path: the source is gone
    os.replace(source, source.with_name("mod.py~"))
    assert wait_for(watcher.recorder, "on_file_deleted") == [("on_file_deleted", source.absolute())]


def test_two_sources_saved_at_once(proj, make_watcher):
    a = proj.write("a.py", "a = 1\n", register=True)
    b = proj.write("b.py", "b = 1\n", register=True)
    watcher = make_watcher()
    watcher.start()
    a.write_text("a = 2\n")
    later_mtime(a)
    wait_for(watcher.recorder, "on_file_modified")
    b.write_text("b = 2\n")
    later_mtime(b)
    burst = wait_for(watcher.recorder, "on_multiple_files_modified")
    assert burst == [("on_multiple_files_modified", [Path(a), Path(b)])]


def test_the_watch_limit_falls_back_to_polling(proj, make_watcher, log, monkeypatch):
    import ctypes

    from watchdog.observers import inotify_c

    def no_more_watches(fd, path, mask):
        ctypes.set_errno(errno.ENOSPC)
        return -1

    monkeypatch.setattr(inotify_c, "inotify_add_watch", no_more_watches)
    source = proj.write("a.py", "x = 1\n", register=True)
    watcher = make_watcher()
    watcher.start()
    assert isinstance(watcher.observer, PollingObserver) and watcher.observer.daemon
    (warning,) = log.messages("WARNING")
    assert "fs.inotify.max_user_watches" in warning
    source.write_text("x = 2\n")
    later_mtime(source)
    wait_for(watcher.recorder, "on_file_modified", timeout=15)


def test_stop_from_a_handler_while_events_wait(proj, make_watcher):
    a = proj.write("a.py", "a = 1\n", register=True)
    b = proj.write("b.py", "b = 1\n", register=True)
    watcher = make_watcher()
    stopped = threading.Event()

    def on_file_modified(path):
        # another save arrives while this batch is handled, so the observer's thread
        # waits in enqueue; then a handler that ends the run stops the watcher
        b.write_text("b = 2\n")
        time.sleep(0.3)
        watcher.stop()
        stopped.set()

    watcher.callbacks.on_file_modified = on_file_modified
    watcher.start()
    a.write_text("a = 2\n")
    later_mtime(a)
    assert stopped.wait(10)
    watcher.observer.join(5)
    assert not watcher.observer.is_alive()


# --- through the tool ------------------------------------------------------------------

LOOP_APP = """
import time
import helper
print("started", flush=True)
while True:
    time.sleep(0.05)
"""


def test_editor_saves_reload_a_running_module(project):
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", LOOP_APP)
    child = project.start("run", "app.py", env=project.env(tool_log=True))
    child.expect("^started")
    path = project.root / "helper.py"
    for value, save in enumerate([rename_save, backup_save], start=2):
        save(path, f"VALUE = {value}\n")
        child.expect(f'Handling modify event for {path}.')
        child.expect(f'Hot reloaded file "{path}"')


def test_the_tool_ignores_writes_to_its_own_output_files(project):
    """A watched *.log that the program's standard error goes to: the records the
    tool writes there (a build whose console shows them) are no file events, while
    another watched log file still is."""
    project.write("kavesto_config.py", """
        from kavesto.trellic.config import BaseConfig
        class Config(BaseConfig):
            watched_paths = ["**/*.log"]
        """)
    project.write("helper.py", "VALUE = 1\n")
    project.write("app.py", LOOP_APP)
    err = project.root / "run.log"
    with open(err, "w") as stderr:
        proc = subprocess.Popen([PYTHON, "-m", "kavesto", "run", "app.py"], cwd=project.root,
                                env=project.env(tool_log=True), stdout=subprocess.PIPE, stderr=stderr, text=True)
    try:
        while proc.stdout.readline().strip() != "started":
            assert proc.poll() is None, err.read_text()
        (project.root / "other.log").write_text("x\n")
        deadline = time.monotonic() + 10
        while "other.log." not in err.read_text():
            assert time.monotonic() < deadline, err.read_text()
            time.sleep(0.05)
        time.sleep(1)
        text = err.read_text()
        assert "other.log" in text and "run.log" not in text and len(text) < 20000
    finally:
        proc.kill()
        proc.wait(10)


def test_the_program_imports_ctypes_util_for_itself(project):
    """The observer is loaded without `ctypes.util` (watchdog imports it unused);
    the program's own import of it is the real module."""
    project.write("app.py", """
        import sys
        print("loaded before", "ctypes.util" in sys.modules, flush=True)
        import ctypes.util
        print("found", ctypes.util.find_library("c"), flush=True)
    """)
    child = project.start("run", "app.py")
    child.expect("^loaded before False$")
    child.expect("^found libc")
