"""How long a save takes to reach a running program, by module size.

A real `python3 -m kavesto run` child runs a program that prints the value of
`big.value()` every 2 ms, with the monotonic clock (shared with this process on
Linux). The benchmark makes a one-line edit of `big.py` (the body of `value`)
and takes the time from the write to the first line that shows the new value,
median of 5 saves per size. The program also prints the time since its previous
loop turn: the longest of these during a reload is the longest stall of its main
thread during a reload (a plain loop turn is ~2 ms, so the stall is the gap
less the period).

The generated module mixes module values, plain functions and classes with
methods and properties, about the shape of an application module.

    /usr/bin/python3 bench/save_latency.py [LINES ...]      (default 1000 4000 16000 50000)
    KAVESTO_BENCH_NO_GUARDS=1 ...                            pydevd not importable: no guards
    KAVESTO_BENCH_PHASES=1 ...                               and where each save's time goes

With KAVESTO_BENCH_PHASES the program first wraps the reload's steps (the
module update's, the sandbox's, the watcher's hand-off) so that each prints its
start and end with the reload thread's CPU time; the benchmark then prints, per
size, the median over the saves after the first (which compiles every
statement) of each step's wall time and CPU time in ms: "event" from the write
to the watcher's having its first event (where the merge period starts), "wait"
from the write to the reload's start (the period and the hand-over after it), the
running tree, the new text's source model, its compile and run, its tree, the
comparison, the actions (with the turn that hands the interpreter to the
program's threads once they are in place), and "after": from the update's end
to the end of the file's handling (hooks, the report, the deferred stores, the
young collection), before which the next save is not handled.

Goals (default merge period 0.1 s, guards on): 1,000 lines <= 115 ms;
4,000 <= 200 ms; 16,000 <= 600 ms; 50,000 <= 2 s; no stall above 50 ms.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

from kavesto_testing import PYTHON, child_env  # noqa: E402

PROGRAM = """\
import sys, time
import big

print("started", flush=True)
last = time.monotonic()
while True:
    now = time.monotonic()
    sys.stdout.write(f"{now:.6f} {big.value()} {now - last:.6f}\\n")
    sys.stdout.flush()
    last = now
    time.sleep(0.002)
"""

# Installed by the program itself when the phases are asked for.
PHASE_MARKS = """\
import builtins, sys, time
from kavesto.trellic import app_constants
from kavesto.trellic.objects import modules


def marked(label, call):
    def run(*args, **kwargs):
        sys.stderr.write(f"@@ {time.monotonic():.6f} {time.thread_time() * 1000:.3f} {label} >\\n")
        try:
            return call(*args, **kwargs)
        finally:
            sys.stderr.write(f"@@ {time.monotonic():.6f} {time.thread_time() * 1000:.3f} {label} <\\n")

    return run


for cls, name, label in [(modules.UpdateModule, "execute", "update"),
                         (modules.Module, "build_children", "tree"),  # the sandbox's too: a subclass
                         (modules.SandboxModule, "create_source_module", "source"),
                         (modules.SandboxModule, "compile_code", "compile"),
                         (modules.SandboxModule, "exec_code", "exec"),
                         (modules.Module, "compare", "compare")]:
    setattr(cls, name, marked(label, getattr(cls, name)))
watcher = getattr(builtins, app_constants.CORE_BUILTIN_NAME).watcher
callbacks = watcher.callbacks
on_file_modified = marked("file", callbacks.on_file_modified)


def file_modified(*args, **kwargs):
    # When the merge period of this batch began: the watcher had the first event.
    sys.stderr.write(f"@@ {watcher.merger._batch_start:.6f} 0 event >\\n")
    return on_file_modified(*args, **kwargs)


callbacks.on_file_modified = file_modified
"""
PHASES = ("event", "wait", "running tree", "source", "compile", "exec", "new tree", "compare", "actions", "after")


def phase_times(marks, start):
    """(wall, cpu) ms of each phase of one save from its marks [(time, cpu ms, label, edge)]."""
    at = {}
    trees = []
    for t, cpu, label, edge in marks:
        if label == "tree":
            trees.append((t, cpu))
        else:
            at.setdefault((label, edge), (t, cpu))
    if len(trees) < 4 or any(key not in at for key in [("file", ">"), ("update", "<"), ("compare", "<")]):
        return None
    spans = {"running tree": (trees[0], trees[1]), "new tree": (trees[2], trees[3]),
             "actions": (at[("compare", "<")], at[("update", "<")]), "after": (at[("update", "<")], at[("file", "<")])}
    for name, label in [("source", "source"), ("compile", "compile"), ("exec", "exec"), ("compare", "compare")]:
        spans[name] = (at[(label, ">")], at[(label, "<")])
    out = {name: ((b[0] - a[0]) * 1000, b[1] - a[1]) for name, (a, b) in spans.items()}
    out["wait"] = ((at[("file", ">")][0] - start) * 1000, 0.0)
    if ("event", ">") in at:
        out["event"] = ((at[("event", ">")][0] - start) * 1000, 0.0)
    return out


BLOCK = '''\
CONSTANT_{i} = {i}
NAMES_{i} = ("a{i}", "b{i}", "c{i}")


def helper_{i}(a, b={i}, *, c=None):
    """Adds its arguments."""
    total = a + b
    for k in range(3):
        total += k
    if c is not None:
        total += c
    return total


class Record{i}:
    """A small record."""

    kind = "record-{i}"

    def __init__(self, x, y=0):
        self.x = x
        self.y = y

    def total(self):
        return self.x + self.y + CONSTANT_{i}

    @property
    def label(self):
        return f"{{self.kind}}:{{self.x}}"

    @staticmethod
    def make(x):
        return Record{i}(x)


'''
BLOCK_LINES = BLOCK.count("\n")


def module_text(lines, version):
    head = f'def value():\n    return "v{version}"\n\n\n'
    blocks = max(1, (lines - 4) // BLOCK_LINES)
    return head + "".join(BLOCK.format(i=i) for i in range(blocks))


class Run:
    def __init__(self, root, env):
        self.proc = subprocess.Popen([PYTHON, "-m", "kavesto", "run", "app.py"], cwd=root, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.cond = threading.Condition()
        self.values = []  # (monotonic time, value, gap before it)
        self.started = False
        self.err = []
        threading.Thread(target=self._out, daemon=True).start()
        threading.Thread(target=self._err, daemon=True).start()

    def _out(self):
        for line in self.proc.stdout:
            parts = line.split()
            with self.cond:
                if line.startswith("started"):
                    self.started = True
                elif len(parts) == 3 and re.fullmatch(r"[\d.]+", parts[0]):
                    self.values.append((float(parts[0]), parts[1], float(parts[2])))
                self.cond.notify_all()

    def _err(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def wait(self, pred, timeout):
        with self.cond:
            if not self.cond.wait_for(pred, timeout):
                raise RuntimeError("the program did not answer:\n" + "".join(self.err[-30:]))

    def save(self, path, text, version):
        """Writes the file; returns (seconds to the new value, longest gap in the reload, the phases
        when they are marked)."""
        with self.cond:
            start_index = len(self.values)
        marks_from = len(self.err)
        start = time.monotonic()
        path.write_text(text)
        new = f"v{version}"
        self.wait(lambda: any(v == new for _, v, _ in self.values[start_index:]), 60)
        with self.cond:
            seen = self.values[start_index:]
        first = next(t for t, v, _ in seen if v == new)
        # Let the reload finish (the value is in before the last actions run), then read the stalls.
        time.sleep(max(0.5, 2 * (first - start)))
        with self.cond:
            seen = self.values[start_index:]
        gaps = [gap for t, _, gap in seen]
        marks = [(float(t), float(cpu), label, edge) for t, cpu, label, edge in
                 (line.split()[1:] for line in self.err[marks_from:] if line.startswith("@@ "))]
        return first - start, max(gaps) if gaps else 0.0, phase_times(marks, start)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def measure(lines, saves=5):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        root.mkdir()
        home = Path(tmp) / "home"
        home.mkdir()
        phases = bool(os.environ.get("KAVESTO_BENCH_PHASES"))
        (root / "app.py").write_text(("import phase_marks\n" if phases else "") + PROGRAM)
        if phases:
            (root / "phase_marks.py").write_text(PHASE_MARKS)
        big = root / "big.py"
        big.write_text(module_text(lines, 0))
        env = child_env(home, checked=False)
        if os.environ.get("KAVESTO_BENCH_NO_GUARDS"):
            env["PYTHONPATH"] = str(REPO) + os.pathsep + str(Path(tmp) / "nopydevd")
            (Path(tmp) / "nopydevd").mkdir()
            (Path(tmp) / "nopydevd" / "pydevd.py").write_text("raise ImportError('disabled for the benchmark')\n")
        run = Run(root, env)
        try:
            run.wait(lambda: run.started and len(run.values) > 50, 120)
            time.sleep(0.5)
            latencies, stalls, splits = [], [], []
            for version in range(1, saves + 1):
                latency, stall, split = run.save(big, module_text(lines, version), version)
                latencies.append(latency)
                stalls.append(stall)
                if split and version > 1:
                    splits.append(split)
            return len(module_text(lines, 0).splitlines()), latencies, stalls, splits
        finally:
            run.stop()


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 4000, 16000, 50000]
    print(f"{'lines':>7} {'median':>9} {'best':>9} {'worst':>9} {'max stall':>10}")
    split_lines = []
    for size in sizes:
        lines, latencies, stalls, splits = measure(size)
        print(f"{lines:>7} {statistics.median(latencies) * 1000:>7.0f}ms {min(latencies) * 1000:>7.0f}ms "
              f"{max(latencies) * 1000:>7.0f}ms {max(stalls) * 1000:>8.0f}ms", flush=True)
        if splits:
            nan = (float("nan"), float("nan"))
            wall = " ".join(f"{statistics.median(s.get(p, nan)[0] for s in splits):>8.1f}" for p in PHASES)
            cpu = " ".join(f"{statistics.median(s.get(p, nan)[1] for s in splits):>8.1f}" for p in PHASES)
            split_lines += [f"{lines:>7} wall {wall}", f"{lines:>7} cpu  {cpu}"]
    if split_lines:
        print("\nms per phase, median of the saves after the first:")
        print(" " * 12 + " ".join(f"{p[:8]:>8}" for p in PHASES))
        print("\n".join(split_lines))


if __name__ == "__main__":
    main()
