"""The page refresher and the page-reload mixin against real loopback sockets and
a real websocket client."""
import socket
import threading
import time
import types

import pytest
import websocket

from guards_testing import logged  # noqa: F401  (fixture)
from kavesto.trellic.diagnostics.dev_hooks import dev_hooks
from kavesto.trellic.frames import frame_reload_manager as frm
from kavesto.trellic.plugins import page_reload as pr
from web_testing import OFFSET, free_app_port, websocket_address


class Web(pr.PageReloadMixin):
    NAME = "Web"
    injections = 0

    def patch_response_injection(self):
        super().patch_response_injection()
        type(self).injections += 1


@pytest.fixture
def servers():
    """Refreshers made by the test; their servers are shut down at the end."""
    made = []
    yield made
    for refresher in made:
        if refresher.server is not None:
            refresher.server.shutdown_abruptly()


def started(servers, port):
    refresher = pr.PageRefresher("127.0.0.1", port, types.SimpleNamespace(info=lambda msg: None))
    refresher.start()
    servers.append(refresher)
    return refresher


def test_the_script_template():
    template = pr.script_template
    assert len(template) == 1531 and template.count("\n") == 44 and template.endswith("</script>\n")
    assert [template.count(p) for p in ("{info}", "{port}", "{address}")] == [1, 1, 1]
    assert pr.__all__ == ["PageRefresher"]


def test_the_built_script_and_its_injection(servers):
    port = free_app_port() + OFFSET
    refresher = started(servers, port)
    script = refresher.script
    assert script.strip().splitlines()[0] == "<!--Kavesto page trellic-->"
    assert f'protocol + "127.0.0.1:{port}";' in script and "{" + "port}" not in script
    assert websocket_address(script) == f"ws://127.0.0.1:{port}"
    for text, expected in [
        ("<html><head><title>t</title></head></html>", "<html><head>" + script + "<title>t</title></head></html>"),
        ('<HTML lang="en"><HEAD id=h></HEAD></HTML>', '<HTML lang="en"><HEAD id=h>' + script + "</HEAD></HTML>"),
        ("<!doctype html><html><body>x</body></html>", "<!doctype html><html>" + script + "<body>x</body></html>"),
        ("<head>a</head><head>b", "<head>" + script + "a</head><head>b"),
        # not HTML documents: left as they are
        ("plain text", "plain text"),
        ("<header>x</header><htmlish>", "<header>x</header><htmlish>"),
        ("", ""),
    ]:
        assert refresher.inject(text) == expected


def test_pages_receive_reload(servers, logged, monkeypatch):
    refresher = started(servers, free_app_port() + OFFSET)
    clients = [websocket.create_connection(f"ws://127.0.0.1:{refresher.port}", timeout=5) for _ in range(2)]
    deadline = time.monotonic() + 5
    while len(refresher.server.clients) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    count = dev_hooks.page_reload_count
    refresher.reload_page()
    assert [client.recv() for client in clients] == ["reload", "reload"]
    assert dev_hooks.page_reload_count == count + 1

    # The delayed reload comes after the call has returned, and no sooner than the delay.
    returned, reloaded_after_return = threading.Event(), []
    reload_page = refresher.reload_page
    monkeypatch.setattr(refresher, "reload_page", lambda: (reloaded_after_return.append(returned.is_set()),
                                                           reload_page()))
    began = time.monotonic()
    refresher.reload_page_after(0.3)
    returned.set()
    assert clients[0].recv() == "reload" and time.monotonic() - began >= 0.3
    assert reloaded_after_return == [True]
    for client in clients:
        client.close()


def test_taken_ports_are_skipped(servers, logged):
    port = free_app_port(spare=3)
    blockers = []
    for taken in (port + OFFSET, port + OFFSET + 1):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", taken))
        blocker.listen()
        blockers.append(blocker)
    plugin = Web(types.SimpleNamespace())
    before = Web.injections
    try:
        refresher = plugin.create_page_refresher(port)
        servers.append(refresher)
    finally:
        for blocker in blockers:
            blocker.close()
    assert refresher.port == port + OFFSET + 2 and plugin.port_offset == OFFSET + 2
    assert pr.PageReloadMixin.port_offset == OFFSET and Web.injections == before + 1
    texts = [msg for _, msg in logged.texts()]
    assert [t for t in texts if t.startswith("(Web) Couldn't")] == [
        f"(Web) Couldn't create page trellic on {port + OFFSET} port",
        f"(Web) Couldn't create page trellic on {port + OFFSET + 1} port"]
    assert f"(Web) Starting reload websocket server on port {port + OFFSET + 2}" in texts
    assert "(Web) Injecting page trellic" in texts
    with pytest.raises(TypeError):
        plugin.create_page_refresher("5000")


def test_an_application_port_near_the_top_gets_a_free_refresher_port(servers):
    plugin = Web(types.SimpleNamespace())
    refresher = plugin.create_page_refresher(65535 - OFFSET + 1)
    servers.append(refresher)
    assert 0 < refresher.port <= 65535 and refresher.server.port == refresher.port
    assert websocket_address(refresher.script) == f"ws://127.0.0.1:{refresher.port}"


def test_reloads_that_restarted_frames_leave_the_pages(monkeypatch):
    class UpdateFrame:
        pass

    monkeypatch.setattr(frm, "UpdateFrame", UpdateFrame, raising=False)
    sent = []
    plugin = Web(types.SimpleNamespace())
    plugin.on_after_reload("p.py", [])  # no refresher yet: nothing to do
    plugin.page_refresher = types.SimpleNamespace(reload_page=lambda: sent.append(1))
    plugin.on_after_reload("p.py", [object(), UpdateFrame()])
    assert sent == []
    plugin.on_after_reload("p.py", [object()])
    assert sent == [1]
