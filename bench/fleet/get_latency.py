# GET /api/devices on a new connection every 10 ms; prints latency figures.
#   get_latency.py COUNT            a fixed number of requests
#   get_latency.py cycle FILE START until the reply shows the monitor's
#                                   write-back; also the cycle's length
#                                   (FILE's mtime - START)
import os, socket, sys, time

REQUEST = b"GET /api/devices HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"


def get():
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", 3334))
    s.sendall(REQUEST)
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    if not data.startswith(b"HTTP/1.1 200"):
        sys.exit("GET /api/devices failed: %r" % data[:80])
    return (time.perf_counter() - t0) * 1000, data


lat = []
if sys.argv[1] == "cycle":
    while True:
        ms, data = get()
        lat.append(ms)
        if b"last_checked" in data:
            break
        time.sleep(0.01)
    print("  cycle ended %.2f s after the panel's start" % (os.stat(sys.argv[2]).st_mtime - float(sys.argv[3])))
else:
    for _ in range(int(sys.argv[1])):
        lat.append(get()[0])
        time.sleep(0.01)
lat.sort()
pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
print("  GET /api/devices: %d requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (len(lat), pick(0.5), pick(0.99), lat[-1]))
