"""One HTTPS request with Python's ssl module, as a browser would make it.

Usage: client.py CAFILE HOST SERVER_NAME METHOD PATH [BODY]
Prints the server certificate's SHA-256 fingerprint, the TLS version, the
seconds from connect to the end of the reply, then the raw reply.
"""
import hashlib
import socket
import ssl
import sys
import time

cafile, host, name, method, path = sys.argv[1:6]
body = sys.argv[6].encode() if len(sys.argv) > 6 else b""
ctx = ssl.create_default_context(cafile=cafile)
ctx.minimum_version = ssl.TLSVersion.TLSv1_2
start = time.monotonic()
with socket.create_connection((host, 3334), timeout=10) as raw:
    with ctx.wrap_socket(raw, server_hostname=name) as tls:
        der = tls.getpeercert(binary_form=True)
        version = tls.version()
        head = (f"{method} {path} HTTP/1.1\r\nHost: localhost:3334\r\nConnection: close\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
        tls.sendall(head.encode() + body)
        reply = b""
        while True:
            chunk = tls.recv(65536)
            if not chunk:
                break
            reply += chunk
print(":".join(f"{b:02X}" for b in hashlib.sha256(der).digest()))
print(version)
print(f"{time.monotonic() - start:.3f}")
sys.stdout.write(reply.decode("latin-1"))
