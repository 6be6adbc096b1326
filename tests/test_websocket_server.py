"""The page-refresh websocket server against real sockets: raw clients for the
handshake and frame edge cases, the websocket-client library for real clients."""
import errno
import logging
import os
import shutil
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest
import websocket

from kavesto.trellic.diagnostics import logger as logger_module
from kavesto.trellic.libs import websocket_server as ws

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
MASK = b"\x37\xfa\x21\x3d"


class LogRecorder:
    """Stands in for the package logger: keeps (level, message without the module prefix, traceback flag)."""

    LEVELS = {"debug": "DEBUG", "info": "INFO", "warning": "WARNING", "error": "ERROR", "critical": "CRITICAL"}

    def __init__(self):
        self.records = []

    def __getattr__(self, name):
        if name == "flush":
            return lambda *args, **kwargs: None
        level = self.LEVELS[name]

        def log(msg, data=None, include_traceback=False):
            self.records.append((level, str(msg).removeprefix("(websocket) "), include_traceback))

        return log

    def lines(self, *levels):
        return [(level, msg) for level, msg, _ in self.records if not levels or level in levels]


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.005)


@pytest.fixture
def log(monkeypatch):
    recorder = LogRecorder()
    monkeypatch.setattr(logger_module, "app_log", recorder)
    return recorder


@pytest.fixture
def make_server(log):
    """Starts servers on free ports that record their callbacks in `events`; all are shut down at the end."""
    servers = []

    def make(serve=True, **kwargs):
        kwargs.setdefault("loglevel", logging.DEBUG)
        server = ws.WebsocketServer(port=0, **kwargs)
        server.events = []
        server.messages = []
        server.set_fn_new_client(lambda client, srv: server.events.append(("new", client)))
        server.set_fn_client_left(lambda client, srv: server.events.append(("left", client)))
        server.set_fn_message_received(lambda client, srv, msg: server.messages.append((client, srv, msg)))
        servers.append(server)
        if serve:
            server.run_forever(threaded=True)
        return server

    yield make
    for server in servers:
        server.shutdown_abruptly()


@pytest.fixture
def server(make_server):
    return make_server()


def upgrade_request(key=KEY, first="GET /chat HTTP/1.1", upgrade="Upgrade: websocket", extra=""):
    lines = [first, "Host: 127.0.0.1", upgrade, "Connection: Upgrade"]
    if key is not None:
        lines.append(f"Sec-WebSocket-Key: {key}")
    return ("\r\n".join(lines + ["Sec-WebSocket-Version: 13"]) + "\r\n" + extra + "\r\n").encode()


def client_frame(opcode, payload=b"", fin=True, masked=True, length=None):
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if masked else 0
    if n <= 125:
        head += bytes([bit | n])
    elif n <= 0xFFFF:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    return head + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


class Raw:
    """A hand-driven client socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise EOFError
        self.buffer += chunk

    def read(self, n):
        while len(self.buffer) < n:
            self._fill()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def upgrade(self, request=None):
        self.send(request or upgrade_request())
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n"

    def frame(self):
        """(first byte, raw header, payload) of one server frame."""
        b1, b2 = self.read(2)
        assert not b2 & 0x80, "the server never masks"
        n, header = b2 & 0x7F, bytes([b1, b2])
        if n == 126:
            ext = self.read(2)
            n, header = struct.unpack(">H", ext)[0], header + ext
        elif n == 127:
            ext = self.read(8)
            n, header = struct.unpack(">Q", ext)[0], header + ext
        return b1, header, self.read(n)

    def rest(self):
        """Everything until the server closes the connection."""
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            pass
        out, self.buffer = self.buffer, b""
        return out

    def close(self):
        self.sock.close()


def connect(server):
    raw = Raw(server.port)
    raw.upgrade()
    wait_for(lambda: any(e[0] == "new" and e[1]["handler"].client_address[1] == raw.sock.getsockname()[1]
                         for e in server.events))
    return raw


def ws_client(server, **kwargs):
    return websocket.create_connection(f"ws://127.0.0.1:{server.port}", timeout=5, **kwargs)


# --- handshake ---


@pytest.mark.parametrize("request_bytes, key", [
    (upgrade_request(), KEY),
    # request line in lower case, header names and the upgrade value in capitals,
    # spaces around the colon and at the ends of the key line
    (b"get / HTTP/1.1\r\nUPGRADE: WebSocket\r\nSec-WebSocket-Key :  " + KEY.encode() + b"  \r\n\r\n", KEY),
    # a later header line with the same name wins
    (upgrade_request(key="first==", extra=f"sec-websocket-key: {KEY}\r\n"), KEY),
], ids=["plain", "cases-and-spaces", "repeated-key"])
def test_handshake_is_answered_and_registers_the_client(server, request_bytes, key):
    raw = Raw(server.port)
    response = raw.upgrade(request_bytes)
    assert response == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        b"Sec-WebSocket-Accept: " + ACCEPT.encode() + b"\r\n\r\n")
    wait_for(lambda: server.clients)
    raw.send(client_frame(ws.OPCODE_TEXT, "hi"))
    wait_for(lambda: server.messages)
    (client, srv, text), = server.messages
    assert (srv, text) == (server, "hi")
    assert client is server.clients[0]
    assert list(client) == ["id", "handler", "address"]
    assert client["id"] == 1 and client["address"] == raw.sock.getsockname()
    assert [e[0] for e in server.events] == ["new"]


@pytest.mark.parametrize("origin, allowed", [
    ("http://localhost:5000", True),
    ("http://127.0.0.1:8000", True),
    ("https://evil.example", False),
    ("null", False),
])
def test_only_pages_of_this_machine_may_connect(server, origin, allowed):
    if allowed:
        client = websocket.create_connection(f"ws://127.0.0.1:{server.port}", timeout=5, origin=origin)
        wait_for(lambda: server.clients)
        client.close()
    else:
        with pytest.raises(websocket.WebSocketBadStatusException) as refused:
            websocket.create_connection(f"ws://127.0.0.1:{server.port}", timeout=5, origin=origin)
        assert refused.value.status_code == 403
        assert not server.clients


@pytest.mark.parametrize("headers", [
    {"Origin": "http://evil.example", "Host": "evil.example:{port}"},  # a name rebound to the loopback address
    {"Host": "evil.example:{port}"},
])
def test_the_host_must_name_this_server(server, log, headers):
    headers = {k: v.format(port=server.port) for k, v in headers.items()}
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(f"ws://127.0.0.1:{server.port}", timeout=5, suppress_origin="Origin" not in headers,
                                    **{k.lower(): v for k, v in headers.items()})
    assert refused.value.status_code == 403 and not server.clients
    assert ("WARNING", "Refused a websocket handshake: the Host header does not name this server.") in log.lines()


def test_a_handshake_that_never_completes_is_ended(server, log):
    server.handshake_timeout = 0.3
    silent, slow = Raw(server.port), Raw(server.port)
    # one line arriving now and then does not stretch the deadline
    started = time.monotonic()
    slow.send(b"GET / HTTP/1.1\r\n")
    for _ in range(3):
        time.sleep(0.15)
        try:
            slow.send(b"X-Wait: 1\r\n")
        except OSError:
            break
    assert silent.rest() == b"" and slow.rest() == b""
    assert time.monotonic() - started < 3
    wait_for(lambda: not server._connections)
    timed_out = ("WARNING", "Refused a websocket handshake: it was not done within the time allowed.")
    assert log.lines().count(timed_out) == 2
    # an open page stays connected past the handshake's time
    client = ws_client(server)
    time.sleep(0.5)
    wait_for(lambda: server.clients)
    server.send_message_to_all("reload")
    assert client.recv() == "reload"
    client.close()


def test_connections_beyond_the_cap_are_refused(server, log):
    server.max_connections = 2
    stalled = [Raw(server.port), Raw(server.port)]
    wait_for(lambda: len(server._connections) == 2)
    extra = Raw(server.port)
    assert extra.rest() == b""  # closed at once
    assert any(msg.startswith("Refused a connection from 127.0.0.1:") and msg.endswith("2 connections are open already.")
               for _, msg in log.lines("WARNING"))
    for raw in stalled:
        raw.close()
    wait_for(lambda: not server._connections)
    client = ws_client(server)
    wait_for(lambda: server.clients)
    client.close()


@pytest.mark.parametrize("request_bytes, logged", [
    (upgrade_request(first="POST / HTTP/1.1"),
     ("WARNING", "Refused a websocket handshake: the request is not a GET request.")),
    (upgrade_request(extra="no colon on this line\r\n"),
     ("WARNING", "Refused a websocket handshake: a header line has no ':'.")),
    (upgrade_request(extra="X-Name: \xff\r\n").replace(b"\xc3\xbf", b"\xff"),
     ("WARNING", "Refused a websocket handshake: a line of the request is not valid UTF-8.")),
    (upgrade_request(extra="Cookie: " + "c" * 70000 + "\r\n"),
     ("WARNING", "Refused a websocket handshake: the request is larger than 65536 bytes.")),
    (upgrade_request(extra="".join(f"X-{i}: {i}\r\n" for i in range(100))),
     ("WARNING", "Refused a websocket handshake: the request has more than 100 header lines.")),
    (upgrade_request(key=None), ("WARNING", "Client tried to connect but was missing a key")),
    (upgrade_request(upgrade="X-Nothing: here"), None),
    (upgrade_request(upgrade="Upgrade: websocket, h2c"), None),
    (b"", ("INFO", "Client closed connection before the handshake.")),
], ids=["post", "no-colon", "not-utf8", "too-large", "too-many-headers", "no-key", "no-upgrade",
        "upgrade-list", "nothing"])
def test_refused_handshakes_close_without_a_response(server, log, request_bytes, logged):
    raw = Raw(server.port)
    raw.send(request_bytes)
    raw.sock.shutdown(socket.SHUT_WR)
    assert raw.rest() == b""
    wait_for(lambda: server.events)
    assert server.events == [("left", None)]  # never registered, but its end is reported
    assert server.clients == [] and server.id_counter == 0
    warnings = log.lines("WARNING", "ERROR", "INFO")
    assert [line for line in warnings if not line[1].startswith(("Listening", "Starting"))] == (
        [logged] if logged else [])
    # the server goes on serving
    client = ws_client(server)
    wait_for(lambda: server.clients)
    assert server.clients[0]["id"] == 1
    client.close()


# --- frames from the client ---


def test_messages_pings_and_refused_frames_keep_the_connection(server, log):
    raw = connect(server)
    raw.send(client_frame(ws.OPCODE_TEXT, b""))
    raw.send(client_frame(ws.OPCODE_TEXT, "h\u00e9llo"))
    raw.send(client_frame(ws.OPCODE_TEXT, "x" * 200))      # 16-bit length
    raw.send(client_frame(ws.OPCODE_TEXT, "y" * 70000))    # 64-bit length
    raw.send(client_frame(ws.OPCODE_PING, "abc"))
    assert raw.frame()[1:] == (b"\x8a\x03", b"abc")        # the pong carries the ping's text
    raw.send(client_frame(ws.OPCODE_PONG, "ignored"))
    # a fragmented message with a ping between its fragments
    raw.send(client_frame(ws.OPCODE_TEXT, "Hel", fin=False))
    raw.send(client_frame(ws.OPCODE_PING, "p"))
    raw.send(client_frame(ws.OPCODE_CONTINUATION, "lo ", fin=False))
    raw.send(client_frame(ws.OPCODE_CONTINUATION, "world"))
    assert raw.frame()[1:] == (b"\x8a\x01", b"p")
    # refused frames are skipped whole and the stream stays in step
    raw.send(client_frame(ws.OPCODE_BINARY, b"\x81\x85zzzzz"))
    raw.send(client_frame(ws.OPCODE_CONTINUATION, "stray"))
    raw.send(client_frame(ws.OPCODE_TEXT, "after"))
    wait_for(lambda: len(server.messages) == 6)
    assert [m[2] for m in server.messages] == ["", "h\u00e9llo", "x" * 200, "y" * 70000, "Hello world", "after"]
    assert all(m[0] is server.clients[0] and m[1] is server for m in server.messages)
    assert log.lines("WARNING") == [("WARNING", "Binary frames are not supported."),
                                    ("WARNING", "Continuation frame without a message to continue.")]
    assert [e[0] for e in server.events] == ["new"]


@pytest.mark.parametrize("frames, logged, answer", [
    (client_frame(ws.OPCODE_TEXT, "x", masked=False), ("WARNING", "Client must always be masked."), b""),
    (client_frame(ws.OPCODE_CLOSE_CONN, b"\x03\xe8", masked=False),
     ("INFO", "Client asked to close connection."), b"\x88\x02\x03\xe8"),
    (client_frame(ws.OPCODE_CLOSE_CONN, b"\x03\xe8"), ("INFO", "Client asked to close connection."),
     b"\x88\x02\x03\xe8"),
    (client_frame(0x3), ("WARNING", "Unknown opcode 0x3."), b""),
    (client_frame(0xB), ("WARNING", "Unknown opcode 0xb."), b""),
    (client_frame(ws.OPCODE_TEXT, b"\xc3\x28"), ("WARNING", "Client sent text that is not valid UTF-8."),
     b"\x88\x02\x03\xef"),
    (client_frame(ws.OPCODE_PING, b"\xff"), ("WARNING", "Client sent text that is not valid UTF-8."),
     b"\x88\x02\x03\xef"),
    (client_frame(ws.OPCODE_TEXT, length=ws.MAX_MESSAGE_BYTES + 1),
     ("WARNING", "Client sent a message larger than 1048576 bytes."), b"\x88\x02\x03\xf1"),
    (client_frame(ws.OPCODE_TEXT, "a", fin=False) + client_frame(ws.OPCODE_TEXT, "b"),
     ("WARNING", "Client started a message before it finished the previous one."), b"\x88\x02\x03\xea"),
    (b"", ("WARNING", "Client must always be masked."), b""),  # the peer closes without a CLOSE frame
    (client_frame(ws.OPCODE_TEXT, "hello")[:8], ("WARNING", "Client closed connection in the middle of a frame."),
     b""),
], ids=["unmasked", "unmasked-close", "close", "opcode-3", "opcode-b", "bad-utf8", "bad-utf8-ping", "too-big",
        "interleaved", "end-of-stream", "cut-frame"])
def test_frames_that_end_the_connection(server, log, frames, logged, answer):
    raw = connect(server)
    client = server.clients[0]
    raw.send(frames)
    raw.sock.shutdown(socket.SHUT_WR)
    assert raw.rest() == answer
    wait_for(lambda: len(server.events) == 2)
    assert server.events == [("new", client), ("left", client)]
    assert server.clients == [] and server.messages == []
    assert log.lines("INFO", "WARNING", "ERROR")[-1] == logged


def test_a_reset_connection_is_an_ordinary_leave(server, log):
    raw = connect(server)
    raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    raw.close()
    wait_for(lambda: len(server.events) == 2)
    assert server.clients == []
    assert log.lines("INFO", "WARNING")[-1] == ("INFO", "Client closed connection.")


def test_a_pong_to_a_gone_client_ends_its_connection_quietly(server, log):
    raw = connect(server)
    server.clients[0]["handler"].connection.shutdown(socket.SHUT_WR)  # the answer can't be written
    raw.send(client_frame(ws.OPCODE_PING, "abc"))
    wait_for(lambda: len(server.events) == 2)
    assert log.lines("INFO", "WARNING", "ERROR")[-1] == ("INFO", "Client closed connection.")


def test_an_error_in_a_callback_ends_that_connection_only(server, log):
    def fail(client, srv, msg):
        raise RuntimeError("callback failed")

    server.set_fn_message_received(fail)
    raw = connect(server)
    other = ws_client(server)
    wait_for(lambda: len(server.clients) == 2)  # registered once its handshake is answered
    raw.send(client_frame(ws.OPCODE_TEXT, "boom"))
    assert raw.rest() == b""
    wait_for(lambda: any(e[0] == "left" for e in server.events))
    (level, text, traceback), = [r for r in log.records if r[0] == "ERROR"]
    assert text == f"Error in the connection with 127.0.0.1:{raw.sock.getsockname()[1]}." and traceback
    server.send_message_to_all("still here")
    assert other.recv() == "still here"
    other.close()


# --- frames to the client ---


def test_text_frames_take_the_length_form_of_their_utf8_size(server):
    raw = connect(server)
    client = server.clients[0]
    cases = [("a" * 125, b"\x81\x7d"), ("a" * 126, b"\x81\x7e\x00\x7e"), ("a" * 65535, b"\x81\x7e\xff\xff"),
             ("a" * 65536, b"\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"),
             ("\u00e9" * 100, b"\x81\x7e\x00\xc8"),  # 100 characters, 200 bytes
             (b"abc", b"\x81\x03"), (b"", b"\x81\x00"), ("", b"\x81\x00")]
    for message, header in cases:
        server.send_message(client, message)
        b1, got_header, payload = raw.frame()
        assert got_header == header
        assert payload == (message if isinstance(message, bytes) else message.encode())


@pytest.mark.parametrize("message, logged", [
    (b"\xff\xfe", ("WARNING", "Can't send message, message is not valid UTF-8")),
    (5, ("WARNING", "Can't send message, message has to be a string or bytes. Got <class 'int'>")),
    ("\ud800", ("ERROR", "Could not encode data to UTF-8 -- 'utf-8' codec can't encode character '\\ud800' in "
                         "position 0: surrogates not allowed")),
])
def test_messages_that_cannot_be_sent_are_refused_with_a_log_line(server, log, message, logged):
    raw = connect(server)
    handler = server.clients[0]["handler"]
    assert handler.send_text(message) is False
    server.send_message_to_all(message)
    assert log.lines("WARNING", "ERROR") == [logged, logged]
    server.send_message_to_all("next")
    assert raw.frame()[2] == b"next"  # nothing was written before it


def test_close_frames_and_their_bounds(server):
    raw = connect(server)
    handler = server.clients[0]["handler"]
    for status in (999, 1016):
        with pytest.raises(ValueError, match=f"^CLOSE status must be between 1000 and 1015, got {status}$"):
            handler.send_close(status)
    with pytest.raises(ValueError, match="^We only support short closing reasons at the moment$"):
        handler.send_close(1000, b"r" * 124)
    handler.send_close()
    assert raw.frame()[1:] == (b"\x88\x02", b"\x03\xe8")
    handler.send_close(1015, b"r" * 123)
    assert raw.frame()[1:] == (b"\x88\x7d", b"\x03\xf7" + b"r" * 123)
    server.send_message(server.clients[0], "usable")  # the connection stays open
    assert raw.frame()[2] == b"usable"


def test_text_helpers():
    assert ws.encode_to_UTF8("h\u00e9") == b"h\xc3\xa9"
    assert ws.try_decode_UTF8(b"h\xc3\xa9") == "h\u00e9"
    assert ws.try_decode_UTF8(b"") == ""
    assert ws.try_decode_UTF8(b"\xc3") is False
    assert ws.WebSocketHandler.calculate_response_key(KEY) == ACCEPT
    assert ws.WebSocketHandler.make_handshake_response(KEY).endswith(f"Sec-WebSocket-Accept: {ACCEPT}\r\n\r\n")


# --- the registry and broadcasts ---


def test_broadcast_reaches_every_client_and_ids_are_never_reused(server):
    server.send_message_to_all("nobody listens")  # no client: nothing happens
    clients = []
    for _ in range(5):
        clients.append(ws_client(server))
        wait_for(lambda: len(server.clients) == len(clients))
    assert [c["id"] for c in server.clients] == [1, 2, 3, 4, 5]
    server.send_message_to_all("reload")
    assert [c.recv() for c in clients] == ["reload"] * 5
    clients.pop(0).close()
    wait_for(lambda: len(server.clients) == 4)
    clients.append(ws_client(server))
    wait_for(lambda: len(server.clients) == 5)
    assert [c["id"] for c in server.clients] == [2, 3, 4, 5, 6]
    for c in clients:
        c.close()


def test_a_broken_client_does_not_stop_a_broadcast(server, log):
    clients = []
    for _ in range(3):
        clients.append(ws_client(server))
        wait_for(lambda: len(server.clients) == len(clients))
    broken = server.clients[1]
    broken["handler"].connection.shutdown(socket.SHUT_WR)  # its next write fails
    server.send_message_to_all("reload")
    assert clients[0].recv() == "reload" and clients[2].recv() == "reload"
    warning, = log.lines("WARNING")
    assert warning[1].startswith(f"Couldn't send to client 2 at 127.0.0.1:{broken['address'][1]}: ")
    wait_for(lambda: broken not in server.clients)
    for c in clients:
        c.close()


def test_concurrent_broadcasts_pongs_and_leaving_clients(server):
    """Frames from a broadcast and from pongs never interleave on one connection, and
    clients leaving during a broadcast break no walk of the registry."""
    stayers = [ws_client(server) for _ in range(4)]
    leavers = [ws_client(server) for _ in range(4)]
    wait_for(lambda: len(server.clients) == 8)
    for client in server.clients:  # small send buffers: frames go out in several writes
        client["handler"].connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    count, body = 150, "m" * 20000
    failures = []

    def broadcast():
        try:
            for i in range(count):
                server.send_message_to_all(f"{i}:{body}")
        except Exception as exc:  # pragma: no cover - the failure is the assertion
            failures.append(exc)

    sender = threading.Thread(target=broadcast)
    sender.start()
    for i, leaver in enumerate(leavers):
        leaver.recv()
        leaver.close() if i % 2 else leaver.sock.close()
    received = {id(c): [] for c in stayers}

    def read(client):
        for _ in range(count):
            client.ping("p" * 100)
            received[id(client)].append(client.recv())

    readers = [threading.Thread(target=read, args=(c,)) for c in stayers]
    for t in readers:
        t.start()
    for t in readers + [sender]:
        t.join(15)
    assert failures == []
    for c in stayers:
        assert received[id(c)] == [f"{i}:{body}" for i in range(count)]
        c.close()
    wait_for(lambda: server.clients == [])


# --- ports, logging, shutdown ---


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def test_a_taken_port_fails_the_constructor_and_the_next_port_is_tried(make_server, log):
    first = make_server()
    assert ("INFO", f"Listening on port {first.port} for clients..") in log.lines()
    before = open_fds()
    with pytest.raises(OSError) as caught:
        ws.WebsocketServer(port=first.port)
    assert caught.value.errno == errno.EADDRINUSE
    assert open_fds() - before == set()  # the failed socket is closed
    port = first.port
    while True:  # what the page refresher does: the next port up
        try:
            second = ws.WebsocketServer(port=port)
            break
        except OSError:
            port += 1
    try:
        assert second.port == port > first.port and second.host == "127.0.0.1"
    finally:
        second.server_close()


@pytest.mark.parametrize("level, expected", [
    (logging.CRITICAL, []),
    (logging.WARNING, [("WARNING", "Client must always be masked.")]),
])
def test_the_log_level_of_the_server(make_server, log, level, expected):
    server = make_server(loglevel=level)
    raw = connect(server)
    raw.send(client_frame(ws.OPCODE_TEXT, "x", masked=False))
    assert raw.rest() == b""
    wait_for(lambda: len(server.events) == 2)
    assert log.lines() == expected


def connection_threads(server):
    ports = {sock.getsockname()[1] for sock in server.own_sockets}
    return [t for t in threading.enumerate()
            if t.name.startswith("websocket client") and int(t.name.rsplit(":", 1)[1]) in ports]


@pytest.mark.parametrize("args, close_payload", [((), b"\x03\xe8"), ((1001, b"bye"), b"\x03\xe9bye")])
def test_graceful_shutdown_closes_every_connection_and_joins_the_threads(server, args, close_payload):
    raws = [connect(server) for _ in range(3)]
    records = list(server.clients)
    idle = Raw(server.port)                     # connected, sends nothing
    half = Raw(server.port)
    half.send(upgrade_request()[:20])            # in the middle of its handshake
    server.own_sockets = [r.sock for r in raws + [idle, half]]
    wait_for(lambda: len(connection_threads(server)) == 5)
    started = time.monotonic()
    server.shutdown_gracefully(*args)
    assert time.monotonic() - started < 2
    for raw in raws:
        assert raw.frame()[1:] == (bytes([0x88, len(close_payload)]), close_payload)
        assert raw.rest() == b""
    assert idle.rest() == b"" and half.rest() == b""
    assert connection_threads(server) == [] and not server.thread.is_alive()
    assert server.clients == []
    left = [client for kind, client in server.events if kind == "left"]
    # each client is reported once with its record, then once more with none when its thread ends
    assert [c for c in left if c is not None] == records
    assert left.count(None) == 5
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", server.port), timeout=1)


def test_abrupt_shutdown_sends_no_close_frame(server):
    raw = connect(server)
    server.own_sockets = [raw.sock]
    server.shutdown_abruptly()
    assert raw.rest() == b""
    assert connection_threads(server) == []


def test_a_bad_close_status_fails_before_any_client_is_told(server):
    raw = connect(server)
    with pytest.raises(ValueError, match="got 1016"):
        server.shutdown_gracefully(1016)
    server.send_message_to_all("still open")
    assert raw.frame()[2] == b"still open"


def test_shutdown_of_a_server_that_never_served_returns(make_server):
    server = make_server(serve=False)
    started = time.monotonic()
    server.shutdown_gracefully()
    server.shutdown_abruptly()  # twice is harmless
    assert time.monotonic() - started < 1
    assert server.socket.fileno() == -1


def test_run_forever_twice_is_refused(server):
    with pytest.raises(RuntimeError, match="already serving"):
        server.run_forever(threaded=True)
    assert server.thread.daemon and server.thread.is_alive()


def test_an_error_of_the_serving_loop_is_logged_and_raised_not_an_exit(make_server, log):
    server = make_server(serve=False)
    server.server_close()
    with pytest.raises(ValueError):  # the loop can't watch a closed socket
        server.run_forever()
    (level, text, traceback), = [r for r in log.records if r[0] == "ERROR"]
    assert traceback and "file descriptor" in text


def test_unthreaded_server_ends_on_keyboard_interrupt(project):
    result = project.python(code="""
        import _thread, logging, signal, threading
        from kavesto.trellic.diagnostics import logger as logger_module
        from kavesto.trellic.libs import websocket_server as ws

        # A child started with SIGINT ignored (the tests run as a background job)
        # would take no interrupt from `interrupt_main`.
        signal.signal(signal.SIGINT, signal.default_int_handler)

        class Log:
            def __getattr__(self, name):
                return lambda msg, *args, **kwargs: print(name, msg, flush=True)

        logger_module.app_log = Log()
        server = ws.WebsocketServer(port=0, loglevel=logging.INFO)
        threading.Timer(0.3, _thread.interrupt_main).start()
        server.run_forever()
        print("returned", server.thread is threading.main_thread(), server.socket.fileno())
    """)
    assert result.returncode == 0, result.stderr
    assert "info (websocket) Starting WebsocketServer on main thread." in result.stdout
    assert "info (websocket) Server terminated.\nreturned True -1" in result.stdout


# --- the thread class ---


class CallLog:
    def __init__(self):
        self.calls = []

    def error(self, msg, *args, **kwargs):
        self.calls.append((msg, kwargs))


def test_thread_with_logged_exception():
    with pytest.raises(Exception, match="^Missing 'logger' in kwargs$"):
        ws.ThreadWithLoggedException(target=print)

    def boom(value, *, suffix):
        raise ValueError(value + suffix)

    logger = CallLog()
    thread = ws.WebsocketServerThread(target=boom, args=("bo",), kwargs={"suffix": "om"}, logger=logger, daemon=True)
    thread.start()
    thread.join()
    assert isinstance(thread.exception, ValueError) and str(thread.exception) == "boom"
    (msg, kwargs), = logger.calls
    divider = "*" * 80
    shown = repr(thread).replace("stopped", "started")  # its text form while it ran
    assert msg == f"{divider}\nException in child thread {shown}: boom\n{divider}"
    assert kwargs == {"exc_info": True}
    assert not hasattr(thread, "_target") and not hasattr(thread, "_args")

    quiet = ws.ThreadWithLoggedException(target=lambda: None, logger=logger)
    quiet.start()
    quiet.join()
    assert quiet.exception is None and len(logger.calls) == 1


# --- TLS ---


@pytest.fixture
def certificate(tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    return str(key), str(cert)


def test_tls_needs_both_files(make_server, certificate, log):
    key, cert = certificate
    secure = make_server(key=key, cert=cert)
    client = websocket.create_connection(f"wss://127.0.0.1:{secure.port}", timeout=5,
                                         sslopt={"cert_reqs": ssl.CERT_NONE})
    wait_for(lambda: secure.clients)
    secure.send_message_to_all("reload")
    assert client.recv() == "reload"
    client.close()

    for half in ({"key": key}, {"cert": cert}):
        plain = make_server(**half)
        client = ws_client(plain)
        wait_for(lambda: plain.clients)
        client.close()

    broken = make_server(key=key, cert=str(cert) + ".missing")
    with pytest.raises(Exception):
        websocket.create_connection(f"wss://127.0.0.1:{broken.port}", timeout=5, sslopt={"cert_reqs": ssl.CERT_NONE})
    assert [line for line in log.lines("WARNING") if line[1].startswith("SSL not available")]
    assert broken.events == []  # served no life: neither registered nor reported


def test_running_servers_let_their_clients_go_at_interpreter_exit(project):
    result = project.python(code="""
        import time, websocket
        from kavesto.trellic.libs import websocket_server as ws

        server = ws.WebsocketServer(port=0)
        server.set_fn_client_left(lambda client, srv: print("left", client and client["id"], flush=True))
        server.run_forever(threaded=True)
        clients = [websocket.create_connection(f"ws://127.0.0.1:{server.port}", timeout=5) for _ in range(2)]
        while len(server.clients) < 2:
            time.sleep(0.01)
    """)
    assert result.returncode == 0, result.stderr
    # Each client leaves once with its record; a handler thread that ends after
    # the termination reports itself again with none, at any point in between.
    lines = result.stdout.splitlines()
    assert [l for l in lines if l != "left None"] == ["left 1", "left 2"], result.stdout
    assert result.stderr == ""
