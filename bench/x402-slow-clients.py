#!/usr/bin/env python3
"""Unpaid requests of new payers while a paywall holds 1,000 idle keep-alive connections and
100 clients that send their request one byte a second. Prints the latency of each fresh
request (connect, send, whole answer) as p50, p99 and max in milliseconds.
Usage: x402-slow-clients.py PORT [PATH] [FRESH]"""
import resource
import socket
import sys
import threading
import time

port = int(sys.argv[1])
path = sys.argv[2] if len(sys.argv) > 2 else "/answer"
fresh = int(sys.argv[3]) if len(sys.argv) > 3 else 200
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n".encode()


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return None
        body += chunk
    return int(head.split(b" ")[1])


idle = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    assert read_answer(s) == 402
    idle.append(s)

stop = threading.Event()
slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]


def trickle():
    i = 0
    while not stop.is_set():
        for s in slow:
            try:
                s.send(request[i % len(request):i % len(request) + 1])
            except OSError:
                pass
        i += 1
        stop.wait(1.0)


t = threading.Thread(target=trickle)
t.start()
time.sleep(2)
lat = []
for _ in range(fresh):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    status = read_answer(s)
    lat.append((time.perf_counter() - t0) * 1000)
    s.close()
    assert status == 402, status
    time.sleep(0.02)
stop.set()
t.join()
still = sum(1 for s in idle if s.fileno() >= 0)
lat.sort()
print(f"fresh unpaid requests: {len(lat)}, p50 {lat[len(lat) // 2]:.2f} ms, "
      f"p99 {lat[int(len(lat) * 0.99) - 1]:.2f} ms, max {lat[-1]:.2f} ms "
      f"(1000 idle keep-alive + 100 one-byte-a-second clients open)")
