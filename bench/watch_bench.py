"""File watcher benchmark (a script, not a test).

    /usr/bin/python3 bench/watch_bench.py [--saves N] [--dirs N]

1. Latency from a file's write to the watcher's callback, for a registered source
   file saved N times, reported against `merge_events_period`.
2. Start-up time and memory of a watcher on a generated tree of directories
   (20,000 by default): constructing it (roots, scheduling) and starting the
   observer (one inotify watch per directory), and the resident memory added.
"""
import argparse
import hashlib
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from kavesto.trellic.diagnostics import logger as logger_module  # noqa: E402
from kavesto.trellic.watch.watcher import EventMerger, Watcher  # noqa: E402

CALLBACKS = ["on_file_modified", "on_other_file_modified", "on_file_created", "on_file_deleted",
             "on_multiple_files_modified", "on_file_moved", "on_file_event"]


class QuietLog:
    """The package logger, silenced: the benchmark measures the watcher, not the console."""

    def __getattr__(self, name):
        return lambda *args, **kwargs: None


class Source:
    def __init__(self, path):
        self.path = path
        self.remember()

    def remember(self):
        self.mtime = self.path.stat().st_mtime
        self.digest = hashlib.md5(self.path.read_bytes()).digest()

    @property
    def is_outdated(self):
        if self.path.stat().st_mtime == self.mtime:
            return False
        return hashlib.md5(self.path.read_bytes()).digest() != self.digest


def make_watcher(root, on_modified=None):
    registry = SimpleNamespace(keys={})
    core = SimpleNamespace(root=str(root), source_registry=registry,
                           config=SimpleNamespace(watched_paths=["**/*.py"], ignored_paths=[]))
    handlers = {name: (lambda *args: None) for name in CALLBACKS}
    if on_modified:
        handlers["on_file_modified"] = on_modified
    return Watcher(core=core, callbacks=Watcher.Callbacks(**handlers)), registry


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def latency(saves):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp).resolve()
        os.chdir(root)
        source = root / "app.py"
        source.write_text("x = 0\n")
        arrived = threading.Event()
        watcher, registry = make_watcher(root, on_modified=lambda path: arrived.set())
        registry.keys[source] = entry = Source(source)
        watcher.start()
        times = []
        for i in range(1, saves + 1):
            arrived.clear()
            t0 = time.perf_counter()
            source.write_text(f"x = {i}\n")
            if not arrived.wait(5):
                raise SystemExit(f"save {i} never reached the callback")
            times.append(time.perf_counter() - t0)
            entry.remember()
            time.sleep(0.02)  # let the worker end before the next save
        watcher.stop()
        calls = 2000
        t0 = time.perf_counter()
        for _ in range(calls):
            watcher.is_watched(root / "pkg" / "sub" / "mod.py")
        per_call = (time.perf_counter() - t0) / calls
    period = EventMerger.merge_period
    ms = [t * 1000 for t in times]
    over = [t - period * 1000 for t in ms]
    print(f"write -> on_file_modified, {saves} saves, merge_events_period {period * 1000:.0f} ms:")
    print(f"  median {statistics.median(ms):.1f} ms, p95 {sorted(ms)[int(len(ms) * 0.95) - 1]:.1f} ms, "
          f"max {max(ms):.1f} ms; over the period: median {statistics.median(over):.1f} ms")
    print(f"is_watched (the import hook's test, 6 ignore globs and 1 watched glob): {per_call * 1e6:.0f} us a call")


def startup(dirs):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp).resolve()
        # packages of 100 sub-packages of 10 directories each, until there are `dirs`
        made = 0

        def mkdir(path):
            nonlocal made
            if made < dirs and not path.exists():
                path.mkdir()
                made += 1

        for t in range(20 + dirs // 22000 * 20):
            mkdir(root / f"pkg{t}")
            for s in range(100):
                mkdir(root / f"pkg{t}" / f"sub{s}")
                for k in range(10):
                    mkdir(root / f"pkg{t}" / f"sub{s}" / f"d{k}")
        total = sum(1 for _ in os.walk(root)) - 1  # without the root itself
        os.chdir(root)
        before = rss_kib()
        t0 = time.perf_counter()
        watcher, _ = make_watcher(root)
        t1 = time.perf_counter()
        watcher.start()
        t2 = time.perf_counter()
        after = rss_kib()
        watcher.stop()
        watcher.observer.join(30)
        t3 = time.perf_counter()
    print(f"watcher on {total} directories ({type(watcher.observer).__name__}):")
    print(f"  construct {1000 * (t1 - t0):.1f} ms, start {1000 * (t2 - t1):.1f} ms, stop+join {1000 * (t3 - t2):.1f} ms, "
          f"resident memory +{(after - before) / 1024:.1f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--saves", type=int, default=50)
    parser.add_argument("--dirs", type=int, default=20000)
    args = parser.parse_args()
    logger_module.app_log = QuietLog()
    latency(args.saves)
    startup(args.dirs)


if __name__ == "__main__":
    main()
