"""Cost of reloading a module: a generated 2,000-line module (functions and
values) with 10 function bodies and a few values changed between versions.

- in process: the sandbox load alone (read, parse into the source model, compile,
  run in a fresh module, build its tree), then one whole module update (the
  running tree rebuilt, the sandbox, the comparison and the member actions);
- end to end: a real `python3 -m kavesto run` child; the time from the save to
  the "Hot reloaded file" line (this includes the watcher's merge period, 0.1 s
  by default).

    /usr/bin/python3 bench/modules.py

Goal: a whole module update under 100 ms; save to "Hot reloaded file" under
0.5 s.
"""
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import types
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests"))

from kavesto.trellic import app_constants  # noqa: E402
from kavesto.trellic.diagnostics.logger import app_log  # noqa: E402
from kavesto.trellic.frames.frame_reload_manager import GuardInjector  # noqa: E402
from kavesto.trellic.objects import modules  # noqa: E402
from kavesto_testing import PYTHON, child_env  # noqa: E402
from modules_testing import make_world  # noqa: E402


def text(version):
    lines = ["import functools", "import os", ""]
    for i in range(100):
        lines.append(f"VALUE_{i:03d} = {i + (version if i % 20 == 0 else 0)}")
    lines.append("")
    for i in range(310):
        changed = version if i % 31 == 7 else 0
        lines += [f"def f{i:03d}(a, b={i}, *, c=None):", f"    total = a + b + {changed}",
                  "    for k in range(3):", "        total += k", "    return total", ""]
    return "\n".join(lines) + "\n"


def timed(fn, runs):
    times = []
    for i in range(runs):
        t = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def in_process(root, injected=False):
    app_log._logger.disabled = True
    world = make_world(root)
    if injected:
        bridge = types.SimpleNamespace(callbacks=types.SimpleNamespace(on_frame_exit=[]))
        world.core.plugin_manager.plugins = []  # no memento makers
        world.core.guard_injector = GuardInjector(core=world.core, debugger_bridge=bridge)
        print("with guard injection and the bytecode cache:")
    else:
        print("without guard injection:")
    path = root / "generated.py"
    node = world.load("generated", text(0))

    def compile_step(i):
        if i % 2 == 0:  # a changed file: a miss; then the same file again: a hit
            path.write_text(text(i + 1))
        fresh = world.core.module_registry.build(py_obj=world.live("generated", path), path=path)
        fresh.parse_source()
        fresh.compile_code()

    if injected:
        misses, hits = [], []
        for i in range(20):
            t = time.perf_counter()
            compile_step(i)
            (misses if i % 2 == 0 else hits).append(time.perf_counter() - t)
        print(f"  first load's parse and compile step: miss {min(misses) * 1000:.1f} ms, "
              f"bytecode cache hit {min(hits) * 1000:.1f} ms")

    def sandbox(i):
        path.write_text(text(i + 1))
        modules.SandboxModule(path=path, sym=node.name, module_name=node.fullname).run()

    best, median = timed(sandbox, 15)
    print(f"  sandbox load (read, parse, compile, run, tree): best {best * 1000:.1f} ms, median {median * 1000:.1f} ms")

    counts = []

    def update(i):
        path.write_text(text(i + 1))
        journal = []
        for action in modules.UpdateModule.build(path):
            action.execute(journal)
        counts.append(len(journal))

    best, median = timed(update, 15)
    print(f"  whole module update ({counts[-1]} actions): best {best * 1000:.1f} ms, median {median * 1000:.1f} ms")
    app_log._logger.disabled = False


def end_to_end(root):
    (root / "big.py").write_text(text(0))
    (root / "app.py").write_text("import time, big\nprint('started', flush=True)\nwhile True:\n    time.sleep(0.05)\n")
    home = root.parent / "home"
    home.mkdir(exist_ok=True)
    proc = subprocess.Popen([PYTHON, "-m", "kavesto", "run", "app.py"], cwd=root, env=child_env(home, checked=False),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    reloaded = threading.Event()
    started = threading.Event()

    def watch(stream, marker, event):
        for line in stream:
            if marker in line:
                event.set()

    threading.Thread(target=watch, args=(proc.stdout, "started", started), daemon=True).start()
    threading.Thread(target=watch, args=(proc.stderr, "Hot reloaded file", reloaded), daemon=True).start()
    try:
        if not started.wait(30):
            raise RuntimeError("the program did not start")
        times = []
        for i in range(6):
            reloaded.clear()
            t = time.perf_counter()
            (root / "big.py").write_text(text(i + 1))
            if not reloaded.wait(30):
                raise RuntimeError("no reload")
            times.append(time.perf_counter() - t)
            time.sleep(0.3)
        print(f"end to end (guards injected), save to 'Hot reloaded file': best {min(times) * 1000:.0f} ms, "
              f"median {statistics.median(times) * 1000:.0f} ms")
    finally:
        proc.kill()
        proc.wait()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        root.mkdir()
        app_constants.USER_DATA_DIR = Path(tmp) / "home" / ".kavesto"
        print(f"module: {len(text(0).splitlines())} lines")
        in_process(root)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        root.mkdir()
        app_constants.USER_DATA_DIR = Path(tmp) / "home" / ".kavesto"
        in_process(root, injected=True)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        root.mkdir()
        end_to_end(root)


if __name__ == "__main__":
    main()
