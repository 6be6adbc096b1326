"""Helpers for tests that run the tool, or a plain interpreter, as a child process.

What a test sees of a `kavesto run` child is what the user sees: the banner,
the program's own output, the reload's action lines ("Update Method: m.C.f")
and the tool's messages. The tool's log records stay off the console, as in a
release build. A test that truly needs the records (a record's text or its data
dictionary that no user-visible output shows) starts the child with
`project.env(tool_log=True)`: the child's build switches then turn the console
handler on, and each record arrives on the child's standard error as one line
"[LEVEL]:(seconds)message" followed by its data, pretty-printed. The switch is
made by tests/support/tool_log/sitecustomize.py on the child's path, never by
anything the tool reads from the user's environment. In the same way
`project.env(full_reload=True)` makes every reload of the child build the new
version from nothing (tests/support/full_reload/), the reference that the
reuse of unchanged blocks is compared with. Every child also checks each
module update's running tree, which takes unchanged classes over from the last
update, against a full build, and fails the reload on any difference
(tests/support/checked/; `child_env(checked=False)` for the benchmarks).
"""
from __future__ import annotations

import os
import re
import signal
import subprocess
import textwrap
import threading
import time
from dataclasses import dataclass
from pathlib import Path

# Debian's system interpreter, by its full path: another python3 earlier on PATH
# may not see Debian's packages.
PYTHON = "/usr/bin/python3"
REPO = Path(__file__).resolve().parent.parent
SANITIZER_SETTINGS = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


TOOL_LOG_SUPPORT = Path(__file__).resolve().parent / "support" / "tool_log"
FULL_RELOAD_SUPPORT = Path(__file__).resolve().parent / "support" / "full_reload"
CHECKED_SUPPORT = Path(__file__).resolve().parent / "support" / "checked"


def child_env(home: Path, tool_log: bool = False, full_reload: bool = False, checked: bool = True,
              **extra: str) -> dict[str, str]:
    """A small, predictable environment for a child interpreter; with `tool_log`
    the tool's log records show on the child's standard error, with
    `full_reload` every reload builds the new version from nothing (one of the
    two at a time: each is a `sitecustomize`). Each module update of a child
    checks its running tree against a full build (`checked`, and each of the
    other two too; the benchmarks turn it off)."""
    if tool_log and full_reload:
        raise ValueError("tool_log and full_reload can't be combined")
    support = ([str(TOOL_LOG_SUPPORT)] if tool_log else [str(FULL_RELOAD_SUPPORT)] if full_reload
               else [str(CHECKED_SUPPORT)] if checked else [])
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "PYTHONPATH": os.pathsep.join(support + [str(REPO)]),
        "LANG": "C.UTF-8",
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYDEVD_DISABLE_FILE_VALIDATION": "1",
    }
    # A sanitizer run (README) keeps its runtime and options in the children.
    env.update({name: os.environ[name] for name in SANITIZER_SETTINGS if name in os.environ})
    env.update(extra)
    return env


@dataclass
class Project:
    """A temporary project directory with its own HOME."""

    root: Path
    home: Path

    def write(self, relpath: str, text: str, dedent: bool = True) -> Path:
        path = self.root / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text) if dedent else text, encoding="utf-8")
        return path

    def env(self, tool_log: bool = False, full_reload: bool = False, **extra: str) -> dict[str, str]:
        return child_env(self.home, tool_log=tool_log, full_reload=full_reload, **extra)

    def python(self, *args: str, code: str | None = None, env: dict[str, str] | None = None,
               timeout: float = 60, input: str | None = None) -> subprocess.CompletedProcess:
        """Runs a plain child interpreter in the project and waits for it."""
        argv = [PYTHON, *args] if code is None else [PYTHON, "-c", textwrap.dedent(code), *args]
        return subprocess.run(argv, cwd=self.root, env=env or self.env(), capture_output=True,
                              text=True, timeout=timeout, input=input)

    def kavesto(self, *args: str, env: dict[str, str] | None = None,
                timeout: float = 60) -> subprocess.CompletedProcess:
        """Runs `python3 -m kavesto ARGS` to its end."""
        return self.python("-m", "kavesto", *args, env=env, timeout=timeout)

    def start(self, *args: str, env: dict[str, str] | None = None) -> "Child":
        """Starts `python3 -m kavesto ARGS` in the background."""
        return Child([PYTHON, "-m", "kavesto", *args], cwd=self.root, env=env or self.env())


class Child:
    """A running child process whose output is collected line by line."""

    def __init__(self, argv: list[str], cwd: Path, env: dict[str, str]):
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, start_new_session=True)
        self.lines: list[tuple[str, str]] = []  # (stream, line)
        self.mark = 0  # index just past the last line that `expect` matched
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=("out", self.proc.stdout), daemon=True),
            threading.Thread(target=self._read, args=("err", self.proc.stderr), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _read(self, name: str, stream) -> None:
        for line in stream:
            with self._cond:
                self.lines.append((name, line.rstrip("\n")))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def stdout(self) -> str:
        with self._cond:
            return "\n".join(l for s, l in self.lines if s == "out")

    @property
    def stderr(self) -> str:
        with self._cond:
            return "\n".join(l for s, l in self.lines if s == "err")

    @property
    def output(self) -> str:
        with self._cond:
            return "\n".join(l for _, l in self.lines)

    def expect(self, pattern: str, timeout: float = 20, start: int | None = None) -> re.Match:
        """Waits for a line matching the regular expression, from line `start` on
        (by default just past the previous match); returns the match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = self.mark if start is None else start
            while True:
                for i in range(seen, len(self.lines)):
                    m = regex.search(self.lines[i][1])
                    if m:
                        self.mark = i + 1
                        return m
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(r.is_alive() for r in self._readers)):
                    raise AssertionError(f"no line matching {pattern!r} (exit status {self.proc.returncode}) "
                                         f"in:\n{self.output_unlocked()}")
                self._cond.wait(min(left, 0.1))

    def output_unlocked(self) -> str:
        return "\n".join(f"[{s}] {l}" for s, l in self.lines)

    def signal(self, signum: int = signal.SIGINT, group: bool = False) -> None:
        if group:
            os.killpg(self.proc.pid, signum)
        else:
            self.proc.send_signal(signum)

    def wait(self, timeout: float = 20) -> int:
        code = self.proc.wait(timeout)
        for r in self._readers:
            r.join(5)
        return code

    def kill(self) -> None:
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(10)


__all__ = ["PYTHON", "REPO", "Project", "Child", "child_env"]
