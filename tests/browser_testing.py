"""A headless Chromium driven over its DevTools websocket, for the tests that
prove the page refresh in a real browser."""
from __future__ import annotations

import itertools
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

import websocket

from kavesto_testing import SANITIZER_SETTINGS


def chromium_path() -> str | None:
    return shutil.which("chromium")


class Browser:
    """Chromium with one page open at `url`, and a DevTools session on that page."""

    def __init__(self, url: str, timeout: float = 20):
        self.profile = Path(tempfile.mkdtemp(prefix="kavesto-chromium-"))
        argv = [chromium_path(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={self.profile}", "--remote-debugging-port=0"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        # The browser is no process of the tool's: a sanitizer run's preload stays out of it.
        env = {k: v for k, v in os.environ.items() if k not in SANITIZER_SETTINGS}
        self.proc = subprocess.Popen(argv + [url], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True, env=env)
        self._ids = itertools.count(1)
        port_file = self.profile / "DevToolsActivePort"
        deadline = time.monotonic() + timeout
        while not (port_file.exists() and port_file.read_text().count("\n") >= 1):
            assert self.proc.poll() is None, "chromium exited"
            assert time.monotonic() < deadline, "chromium did not open its DevTools port"
            time.sleep(0.05)
        port = int(port_file.read_text().split()[0])
        while True:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as answer:
                pages = [t for t in json.load(answer) if t["type"] == "page"]
            if pages:
                break
            assert time.monotonic() < deadline, "chromium opened no page"
            time.sleep(0.05)
        self.session = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=timeout,
                                                   suppress_origin=True)

    def evaluate(self, expression: str):
        """The value of a JavaScript expression in the page (None while it has none)."""
        ident = next(self._ids)
        self.session.send(json.dumps({"id": ident, "method": "Runtime.evaluate",
                                      "params": {"expression": expression, "returnByValue": True}}))
        while True:
            message = json.loads(self.session.recv())
            if message.get("id") == ident:
                return message.get("result", {}).get("result", {}).get("value")

    def wait_for(self, expression: str, expected, timeout: float = 20):
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value == expected:
                return
            assert time.monotonic() < deadline, f"{expression} is {value!r}, not {expected!r}"
            time.sleep(0.05)

    def close(self) -> None:
        try:
            self.session.close()
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, 9)
                self.proc.wait(10)
            shutil.rmtree(self.profile, ignore_errors=True)


__all__ = ["Browser", "chromium_path"]
