"""Latency of a "reload" broadcast to 50 connected pages.

The pages are raw websocket clients in a child process (as browsers are other
processes), read with one epoll loop. For each round the server's process notes
the time, broadcasts, and the child reports when the last of the 50 frames
arrived (both clocks are CLOCK_MONOTONIC).

    /usr/bin/python3 bench/websocket_broadcast.py [clients] [rounds]
"""
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

PAGES = r"""
import base64, os, select, socket, sys, time
port, count, rounds = map(int, sys.argv[1:4])
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    response = b""
    while b"\r\n\r\n" not in response:
        response += s.recv(4096)
    socks.append(s)
poll = select.epoll()
for s in socks:
    poll.register(s.fileno(), select.EPOLLIN)
print("ready", flush=True)
for _ in range(rounds):
    pending = {s.fileno(): s for s in socks}
    while pending:
        for fd, _ in poll.poll():
            if fd in pending and len(pending[fd].recv(64)) == 8:  # b"\x81\x06reload"
                del pending[fd]
    print(time.monotonic(), flush=True)
"""


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    from kavesto.trellic.libs.websocket_server import WebsocketServer

    server = WebsocketServer(host="127.0.0.1", port=0, loglevel=50)
    server.run_forever(threaded=True)
    pages = subprocess.Popen([sys.executable, "-c", PAGES, str(server.port), str(count), str(rounds)],
                             stdout=subprocess.PIPE, text=True)
    assert pages.stdout.readline() == "ready\n"
    while len(server.clients) < count:
        time.sleep(0.01)
    latencies, calls = [], []
    for _ in range(rounds):
        time.sleep(0.005)
        start = time.monotonic()
        server.send_message_to_all("reload")
        calls.append(time.monotonic() - start)
        latencies.append(float(pages.stdout.readline()) - start)
    pages.wait()
    server.shutdown_abruptly()

    def stats(values):
        values = sorted(v * 1e6 for v in values)
        return (f"median {statistics.median(values):.0f} us, p95 {values[int(len(values) * 0.95)]:.0f} us, "
                f"max {values[-1]:.0f} us")

    print(f"{count} clients, {rounds} broadcasts")
    print(f"send_message_to_all call: {stats(calls)}")
    print(f"until the last client has the frame: {stats(latencies)}")


if __name__ == "__main__":
    main()
