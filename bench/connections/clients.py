#!/usr/bin/env python3
"""Clients that hold connections, for bench/connections/run.

  clients.py stalled N       N connections send half a head and stall; while
                             they are held, a console stream runs and 20 normal
                             GETs are timed; the stream must arrive whole.
  clients.py idle N PORT S   N keep-alive connections, one GET each, then held
                             for S seconds ("ready" once all are answered).
"""
import socket
import sys
import threading
import time

HOST = "127.0.0.1"


def connect(port):
    s = socket.create_connection((HOST, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_reply(s):
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the reply")
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        body += s.recv(65536)
    return head.split(b"\r\n")[0], body


def console(result, lines):
    body = b'{"cmd":["./vantrel"]}'
    s = connect(3334)
    s.sendall(b"POST /api/run HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    got = b""
    s.settimeout(120)
    while b"0\r\n\r\n" not in got[-16:]:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    events = got.count(b"data: line ")
    result["stream"] = "%d of %d lines%s" % (events, lines, ", finished" if b"finished successfully" in got else ", CUT")


def stalled(n):
    held = []
    t0 = time.monotonic()
    for _ in range(n):
        s = connect(3334)
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: ")
        held.append(s)
    opened = time.monotonic() - t0
    result = {}
    streamer = threading.Thread(target=console, args=(result, 300))
    streamer.start()
    time.sleep(0.5)
    times = []
    for _ in range(20):
        t = time.monotonic()
        s = connect(3334)
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status, _ = read_reply(s)
        times.append((time.monotonic() - t) * 1000)
        s.close()
        if not status.startswith(b"HTTP/1.1 200"):
            print("GET answered", status)
        time.sleep(0.05)
    streamer.join()
    times.sort()
    print("%d stalled heads held (opened in %.1f s); GET / p50 %.2f ms, max %.2f ms; console stream: %s"
          % (n, opened, times[len(times) // 2], times[-1], result.get("stream")))


def idle(n, port, seconds):
    held = []
    for _ in range(n):
        s = connect(port)
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        held.append(s)
    for s in held:
        read_reply(s)
    print("ready", flush=True)
    time.sleep(seconds)


if __name__ == "__main__":
    if sys.argv[1] == "stalled":
        stalled(int(sys.argv[2]))
    else:
        idle(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
