#!/usr/bin/env python3
"""Clients that hold connections, for bench/connections/run.

  clients.py stalled N       N connections send half a head and stall; while
                             they are held, a console stream runs and 20 normal
                             GETs are timed; the stream must arrive whole.
  clients.py idle N PORT S   N keep-alive connections, one GET each, then held
                             for S seconds ("ready" once all are answered).
  clients.py trickle N S     N connections from 127.0.0.1 trickle request
                             bodies for S seconds, one byte each every 20 s:
                             half chunked POST /api/login, half POST
                             /api/config with a 100 MB Content-Length; one the
                             server ends is opened again at once (20,000 opens
                             at most). Meanwhile GET /login from 127.0.0.2
                             every 0.5 s, timed.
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


LOGIN_HEAD = (b"POST /api/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n10\r\n{")
CONFIG_HEAD = (b"POST /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               b"Content-Length: 100000000\r\n\r\n{")
MAX_OPENS = 20000


def trickle(n, seconds):
    opens = [0]
    answered = {}

    def open_one(i):
        if opens[0] >= MAX_OPENS:
            return None
        opens[0] += 1
        s = socket.create_connection((HOST, 3334), timeout=5)
        s.setblocking(False)
        s.sendall(LOGIN_HEAD if i % 2 == 0 else CONFIG_HEAD)
        return s

    def alive(i, s):
        """False once the server answered or closed; the answer's status is counted."""
        try:
            got = s.recv(4096)
        except BlockingIOError:
            return True
        except OSError:
            got = b""
        status = got.split(b"\r\n")[0][9:12].decode(errors="replace") if got else "none"
        key = ("login " if i % 2 == 0 else "config ") + status
        answered[key] = answered.get(key, 0) + 1
        return False

    conns = [open_one(i) for i in range(n)]
    probes = []
    stop = threading.Event()

    def probe():
        while not stop.is_set():
            t = time.monotonic()
            try:
                s = socket.create_connection((HOST, 3334), timeout=30, source_address=("127.0.0.2", 0))
                s.sendall(b"GET /login HTTP/1.1\r\nHost: localhost\r\n\r\n")
                status, _ = read_reply(s)
                s.close()
                ok = status.startswith(b"HTTP/1.1 200")
            except OSError:
                ok = False
            probes.append((time.monotonic() - t, ok))
            stop.wait(0.5)

    prober = threading.Thread(target=probe)
    prober.start()
    t0 = time.monotonic()
    reopened = 0
    # Each connection sends its next byte 20 s after the last, spread evenly.
    step = 20.0 / n
    i = 0
    while time.monotonic() - t0 < seconds:
        s = conns[i]
        if s is None or not alive(i, s):
            if s is not None:
                s.close()
            conns[i] = open_one(i)
            reopened += conns[i] is not None
        else:
            try:
                s.send(b" ")
            except OSError:
                pass
        i = (i + 1) % n
        time.sleep(step)
    stop.set()
    prober.join()
    held = sum(1 for i, s in enumerate(conns) if s is not None and alive(i, s))
    for s in conns:
        if s is not None:
            s.close()
    worst = max(t for t, _ in probes)
    late = sum(1 for t, ok in probes if t > 2 or not ok)
    print("%d trickling bodies for %d s (%d reopened after the server ended them; %d still open at the end; "
          "ended by the server, by kind and answer: %s); GET /login from another address: %d probes, max %.3f s, %d over 2 s or failed"
          % (n, seconds, reopened, held, answered or "none", len(probes), worst, late))


if __name__ == "__main__":
    if sys.argv[1] == "stalled":
        stalled(int(sys.argv[2]))
    elif sys.argv[1] == "trickle":
        trickle(int(sys.argv[2]), float(sys.argv[3]))
    else:
        idle(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
