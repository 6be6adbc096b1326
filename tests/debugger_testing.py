"""A stand-in IDE for pydevd, and child programs that run under the real debugger.

pydevd connects to its IDE over a socket and speaks a line protocol: each message
is "command id, tab, sequence number, tab, text" and a new line; pydevd
URL-quotes the texts it sends. `FakeIde` listens on the loopback interface,
answers the connection with the IDE's opening commands (the protocol version,
breakpoints, run) and collects what pydevd sends.

`start_debugged(project, code, ide)` runs `code` in a child interpreter that is
first attached to `ide` through `pydevd.settrace`; the code may call
`wait_suspended(thread)`.
"""
from __future__ import annotations

import re
import socket
import textwrap
import threading
import time
from urllib.parse import unquote_plus

from kavesto_testing import PYTHON, Child

CMD_RUN = 101
CMD_THREAD_CREATE = 103
CMD_THREAD_SUSPEND = 105
CMD_THREAD_RUN = 106
CMD_SET_BREAK = 111
CMD_REMOVE_BREAK = 112
CMD_VERSION = 501


class FakeIde:
    def __init__(self, breakpoints: list[tuple[str, int]] = (), by_id: bool = False):
        self.breakpoints = list(breakpoints)
        self.by_id = by_id
        self.messages: list[tuple[int, int, str]] = []
        self._cond = threading.Condition()
        self._seq = 1
        self._server = socket.socket()
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(1)
        self.port = self._server.getsockname()[1]
        self._conn: socket.socket | None = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        self._server.settimeout(60)
        try:
            conn, _ = self._server.accept()
        except OSError:
            return
        self._conn = conn
        self.send(CMD_VERSION, "1.1\tUNIX\t" + ("ID" if self.by_id else "LINE"))
        for number, (path, line) in enumerate(self.breakpoints, 1):
            self.set_break(path, line, number)
        self.send(CMD_RUN, "")
        reader = conn.makefile("rb")
        for raw in reader:
            cmd, seq, text = raw.decode("utf-8").rstrip("\n").split("\t", 2)
            with self._cond:
                self.messages.append((int(cmd), int(seq), unquote_plus(text)))
                self._cond.notify_all()

    def send(self, cmd_id: int, text: str) -> None:
        with self._cond:
            seq = self._seq
            self._seq += 2
        self._conn.sendall(f"{cmd_id}\t{seq}\t{text}\n".encode("utf-8"))

    def set_break(self, path: str, line: int, breakpoint_id: int = 1, func_name: str = "None") -> None:
        if self.by_id:
            fields = [breakpoint_id, "python-line", path, line, func_name, "None", "None", "None", "False", "NONE"]
        else:
            fields = ["python-line", path, line, func_name, "NONE", "None", "None"]
        self.send(CMD_SET_BREAK, "\t".join(map(str, fields)))

    def expect(self, cmd_id: int, pattern: str = "", timeout: float = 20, after: int = 0) -> str:
        """The text of the first message `cmd_id` from index `after` on whose text
        matches the regular expression; waits for it."""
        regex = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for cmd, _, text in self.messages[after:]:
                    if cmd == cmd_id and regex.search(text):
                        return text
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"pydevd sent no {cmd_id} matching {pattern!r}; got:\n"
                                         + "\n".join(f"{c} {t[:300]}" for c, _, t in self.messages))
                self._cond.wait(min(left, 0.1))

    def texts(self, cmd_id: int) -> list[str]:
        with self._cond:
            return [text for cmd, _, text in self.messages if cmd == cmd_id]

    def close(self) -> None:
        for sock in (self._conn, self._server):
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass


ATTACH = """\
import os, sys, time
import pydevd
pydevd.settrace("127.0.0.1", port={port}, suspend=False, patch_multiprocessing=False)

def wait_suspended(thread, deadline=20):
    # Until pydevd holds the thread suspended.
    end = time.monotonic() + deadline
    while getattr(getattr(thread, "additional_info", None), "pydev_state", None) != 2:
        assert time.monotonic() < end, "not suspended"
        time.sleep(0.01)

"""


def start_debugged(project, code: str, ide: FakeIde, compiled: bool = True, **env: str) -> Child:
    """Runs `code` (dedented) as the child's main script, attached to `ide`;
    `compiled` picks pydevd's compiled tracer or its pure-Python one."""
    script = project.write("debugged_main.py", ATTACH.format(port=ide.port) + textwrap.dedent(code), dedent=False)
    child_env = project.env(PYDEVD_USE_CYTHON="YES" if compiled else "NO", **env)
    return Child([PYTHON, str(script)], cwd=project.root, env=child_env)


def frames_of(suspend_xml: str) -> list[tuple[str, str, str]]:
    """(name, file, line) of each frame element of a thread-suspend message."""
    return [(name, unquote_plus(path), line)
            for name, path, line in re.findall(r'<frame id="\d+" name="([^"]*)" file="([^"]*)" line="(\d+)">', suspend_xml)]


__all__ = ["FakeIde", "start_debugged", "frames_of", "CMD_THREAD_SUSPEND", "CMD_THREAD_RUN", "CMD_SET_BREAK",
           "CMD_REMOVE_BREAK", "CMD_THREAD_CREATE"]
