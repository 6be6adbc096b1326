"""Cost of the bridge's trace-dispatch wrappers on frames that pydevd traces.

    /usr/bin/python3 bench/debugger_trace.py

For each of pydevd's tracers (compiled, pure Python) a child interpreter attaches
to a stand-in IDE, which puts a breakpoint on a line of the measured function
that never runs (so pydevd traces the function's frames), and times a loop of
line events and a run of calls, with and without the bridge.
"""
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "tests"), str(REPO)]

MEASURED = """\
def loop(n):
    total = 0
    for i in range(n):
        total += i
    if n < 0:
        print("never")
    return total

def call():
    if call is None:
        print("never")
    return 1
"""

CHILD = """\
import sys, time
import pydevd
pydevd.settrace("127.0.0.1", port={port}, suspend=False, patch_multiprocessing=False)
sys.path.insert(0, {root!r})
import measured
if {bridge}:
    from kavesto.trellic.debugger.debugger_bridge import DebuggerBridge
    DebuggerBridge().callbacks.on_frame_exit.append(lambda frame: None)

def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)

lines = 200_000
line_time = best(lambda: measured.loop(lines)) / (2 * lines)  # two line events per turn
calls = 20_000
call_time = best(lambda: [measured.call() for _ in range(calls)]) / calls
print(f"{{line_time * 1e9:.0f}} {{call_time * 1e9:.0f}}", flush=True)
"""


def run(compiled: bool, bridge: bool) -> tuple[str, str]:
    from debugger_testing import FakeIde

    with tempfile.TemporaryDirectory() as root:
        measured = Path(root, "measured.py")
        measured.write_text(MEASURED)
        ide = FakeIde([(str(measured), 6), (str(measured), 11)])
        code = CHILD.format(port=ide.port, root=root, bridge=bridge)
        env = dict(os.environ, PYTHONPATH=str(REPO), PYDEVD_DISABLE_FILE_VALIDATION="1",
                   PYDEVD_USE_CYTHON="YES" if compiled else "NO")
        try:
            out = subprocess.run(["/usr/bin/python3", "-c", textwrap.dedent(code)], env=env, capture_output=True,
                                 text=True, timeout=300)
        finally:
            ide.close()
        if out.returncode != 0:
            raise SystemExit(out.stderr)
        line, call = out.stdout.split()[-2:]
        return line, call


def main():
    for compiled in (True, False):
        name = "compiled" if compiled else "pure Python"
        plain, wrapped = run(compiled, False), run(compiled, True)
        print(f"pydevd {name} tracer: line event {plain[0]} ns -> {wrapped[0]} ns with the bridge; "
              f"traced call {plain[1]} ns -> {wrapped[1]} ns")


if __name__ == "__main__":
    main()
