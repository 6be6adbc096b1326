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
        """Writes the file; returns (seconds to the new value, longest gap in the reload)."""
        with self.cond:
            start_index = len(self.values)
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
        return first - start, max(gaps) if gaps else 0.0

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def measure(lines, saves=5):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        root.mkdir()
        home = Path(tmp) / "home"
        home.mkdir()
        (root / "app.py").write_text(PROGRAM)
        big = root / "big.py"
        big.write_text(module_text(lines, 0))
        env = child_env(home)
        if os.environ.get("KAVESTO_BENCH_NO_GUARDS"):
            env["PYTHONPATH"] = str(REPO) + os.pathsep + str(Path(tmp) / "nopydevd")
            (Path(tmp) / "nopydevd").mkdir()
            (Path(tmp) / "nopydevd" / "pydevd.py").write_text("raise ImportError('disabled for the benchmark')\n")
        run = Run(root, env)
        try:
            run.wait(lambda: run.started and len(run.values) > 50, 120)
            time.sleep(0.5)
            latencies, stalls = [], []
            for version in range(1, saves + 1):
                latency, stall = run.save(big, module_text(lines, version), version)
                latencies.append(latency)
                stalls.append(stall)
            return len(module_text(lines, 0).splitlines()), latencies, stalls
        finally:
            run.stop()


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 4000, 16000, 50000]
    print(f"{'lines':>7} {'median':>9} {'best':>9} {'worst':>9} {'max stall':>10}")
    for size in sizes:
        lines, latencies, stalls = measure(size)
        print(f"{lines:>7} {statistics.median(latencies) * 1000:>7.0f}ms {min(latencies) * 1000:>7.0f}ms "
              f"{max(latencies) * 1000:>7.0f}ms {max(stalls) * 1000:>8.0f}ms", flush=True)


if __name__ == "__main__":
    main()
