"""Client crowds for the soak benchmark (loopback only, bounded).

  clients.py hold PID N      N keep-alive connections, each answered once and
                             then held open; prints the panel's RSS meanwhile.
  clients.py leave PID N     N clients that start an event stream and go away
                             mid-stream (in waves); prints children and
                             descriptor counts before and after.
"""
import os
import socket
import sys
import time

PORT = 3334


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(pid):
    """States of the panel's child processes (Z for a zombie)."""
    states = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            states.append(fields[0])
    return states


def read_head(s, timeout=30):
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def hold(pid, n):
    before = rss_kib(pid)
    socks, ok, failed = [], 0, 0
    start = time.monotonic()
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.sendall(b"GET /api/devices HTTP/1.1\r\nHost: localhost\r\n\r\n")
            socks.append(s)
        except OSError:
            failed += 1
    for s in socks:
        try:
            if read_head(s, 20).startswith(b"HTTP/1.1 200"):
                ok += 1
            else:
                failed += 1
        except OSError:
            failed += 1
    took = time.monotonic() - start
    time.sleep(2)
    held = sum(1 for s in socks if s.fileno() >= 0)
    print(f"held connections: {held} open, {ok} answered 200, {failed} failed, all answered in {took:.1f} s")
    print(f"panel RSS: {before} KiB before, {rss_kib(pid)} KiB with them held ({rss_kib(pid) / 1024:.1f} MiB), "
          f"{len(os.listdir(f'/proc/{pid}/task'))} threads")
    for s in socks:
        s.close()


def leave(pid, n, wave=200):
    body = b'{"cmd":["./vantrel","second"]}'
    req = (b"POST /api/run HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    fds_before = fds(pid)
    started, errors = 0, 0
    t0 = time.monotonic()
    for first in range(0, n, wave):
        socks = []
        for i in range(first, min(n, first + wave)):
            try:
                s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
                s.sendall(req)
                socks.append((i, s))
            except OSError:
                errors += 1
        for i, s in socks:
            try:
                if i % 3 >= 1:
                    head = read_head(s)
                    if head.startswith(b"HTTP/1.1 200"):
                        started += 1
                    if i % 3 == 2 and head.endswith(b"\r\n\r\n"):
                        # wait for the first event, unless it came with the head
                        s.settimeout(2)
                        s.recv(4096)
                if i % 2:
                    # close with a reset
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except socket.timeout:
                pass
            except OSError:
                errors += 1
            s.close()
    sent = time.monotonic() - t0
    peak_children = len(children(pid))
    deadline = time.monotonic() + 120
    while children(pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    left = children(pid)
    drained = time.monotonic() - t0
    deadline = time.monotonic() + 30
    while fds(pid) > fds_before and time.monotonic() < deadline:
        time.sleep(0.2)
    print(f"clients leaving streams: {n} ({started} saw the stream start, {errors} client errors), "
          f"sent in {sent:.1f} s, children drained in {drained:.1f} s")
    print(f"children after: {len(left)} ({left.count('Z')} zombies); children right after the last wave: {peak_children}")
    print(f"panel descriptors: {fds_before} before, {fds(pid)} after")


if __name__ == "__main__":
    mode, pid, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    {"hold": hold, "leave": leave}[mode](pid, n)
