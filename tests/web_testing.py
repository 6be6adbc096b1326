"""Helpers for the web-plugin tests: loopback ports for an application and its page
refresher, plain HTTP requests, and the websocket address in a served page."""
import re
import socket
import time
import urllib.error
import urllib.request

OFFSET = 4512


def port_is_free(port: int) -> bool:
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_app_port(spare: int = 2) -> int:
    """A free loopback port P whose refresher ports P+4512 ... P+4512+spare are free too."""
    for _ in range(200):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port + OFFSET + spare < 65536 and all(port_is_free(port + OFFSET + i) for i in range(spare + 1)):
            return port
    raise AssertionError("no free port pair")


def get(url: str, timeout: float = 5):
    """(status, content type, body text) of a GET; HTTP errors are answers too."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as answer:
            return answer.status, answer.headers.get("Content-Type"), answer.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read().decode("utf-8", "replace")


def wait_for_server(url: str, timeout: float = 20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return get(url, timeout=2)
        except (urllib.error.URLError, ConnectionError, OSError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def websocket_address(page: str) -> str:
    """The websocket address that the injected script of a page connects to."""
    match = re.search(r'let address = protocol \+ "([^"]+)";', page)
    assert match, page
    return "ws://" + match.group(1)


__all__ = ["OFFSET", "port_is_free", "free_app_port", "get", "wait_for_server", "websocket_address"]
