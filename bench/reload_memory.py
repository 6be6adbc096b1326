"""Memory per reload: the resident set of a `python3 -m kavesto run` child while
one module of ordinary code is saved again and again, two versions in turn. After
a warm-up, the growth per reload is measured over the following reloads, against
a plain interpreter that runs `importlib.reload` of the same module as often.

    /usr/bin/python3 bench/reload_memory.py [reloads] [warm-up]
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

PYTHON = "/usr/bin/python3"
REPO = Path(__file__).resolve().parent.parent

# A module of ordinary code (functions, a decorator, an enum, a dataclass, a class
# with a property and a static method) and its next version: the lifetime tests' own.
VERSIONS = [REPO / "tests" / "fixtures" / "lifetimes" / name for name in ("work.py", "work_v2.py")]

APP = textwrap.dedent("""
    import os, sys, time
    import work
    print("started", os.getpid(), flush=True)
    if os.environ.get("PLAIN_RELOADS"):
        import importlib
        versions = [open(p).read() for p in os.environ["VERSIONS"].split(os.pathsep)]
        for i in range(int(os.environ["PLAIN_RELOADS"])):
            with open(work.__file__, "w") as f:
                f.write(versions[(i + 1) % 2])
            importlib.reload(work)
            sys.stdin.readline()
            print("reloaded", i, flush=True)
        sys.stdin.readline()
        sys.exit(0)
    c = work.Counter()
    while True:
        time.sleep(0.01)
        c.step(); work.total(range(3)); work.Point().norm()
""")


CONFIG = textwrap.dedent("""
    from kavesto.trellic.config import BaseConfig

    class Config(BaseConfig):
        def after_reload(self, path, actions):
            print("after_reload", flush=True)
""")


def rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Lines:
    """A child's output, line by line, with a wait for a line that starts with a text."""

    def __init__(self, proc):
        self.proc, self.lines, self.cond = proc, [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_for(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.lines):
                    if line.startswith(prefix):
                        del self.lines[: i + 1]
                        return line
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError(f"no line {prefix!r}; output: {''.join(self.lines)[-2000:]}")
                self.cond.wait(0.05)


def series(argv, root, env, reloads, warmup, save):
    """RSS (kB) after the warm-up and after `reloads` more reloads; `save(i)` makes reload i happen."""
    proc = subprocess.Popen(argv, cwd=root, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, bufsize=1)
    lines = Lines(proc)
    try:
        pid = int(lines.wait_for("started").split()[1])
        for i in range(warmup):
            save(proc, lines, i)
        before = rss_kb(pid)
        for i in range(warmup, warmup + reloads):
            save(proc, lines, i)
        return before, rss_kb(pid)
    finally:
        proc.kill()
        proc.wait()


def main():
    reloads = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    warmup = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        work = root / "work.py"
        texts = [path.read_text() for path in VERSIONS]
        work.write_text(texts[0])
        (root / "app.py").write_text(APP)
        (root / "kavesto_config.py").write_text(CONFIG)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "PYTHONPATH": str(REPO),
               "PYTHONDONTWRITEBYTECODE": "1", "DM_PRINTLOGO": "False", "LANG": "C.UTF-8",
               "VERSIONS": os.pathsep.join(map(str, VERSIONS))}

        def tool_save(proc, lines, i):
            work.write_text(texts[(i + 1) % 2])
            lines.wait_for("after_reload")

        def plain_save(proc, lines, i):
            proc.stdin.write("\n")
            proc.stdin.flush()
            lines.wait_for("reloaded")

        tool = series([PYTHON, "-m", "kavesto", "run", "app.py"], root, env, reloads, warmup, tool_save)
        plain = series([PYTHON, "app.py"], root, {**env, "PLAIN_RELOADS": str(reloads + warmup + 1)},
                       reloads, warmup, plain_save)
    for name, (before, after) in (("kavesto run", tool), ("plain importlib.reload", plain)):
        per = (after - before) / reloads
        print(f"{name:24s} RSS {before / 1024:6.1f} -> {after / 1024:6.1f} MB over {reloads} reloads "
              f"after {warmup}: {per:6.2f} kB per reload")
    tool_per = (tool[1] - tool[0]) / reloads
    plain_per = (plain[1] - plain[0]) / reloads
    print(f"growth per reload above plain: {tool_per - plain_per:.2f} kB")


if __name__ == "__main__":
    main()
