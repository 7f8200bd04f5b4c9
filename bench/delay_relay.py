#!/usr/bin/env python3
"""A TCP relay on loopback that holds every byte back for a fixed time in each direction.

usage: delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS [LIMIT_MIB]

Each accepted connection gets its own connection to 127.0.0.1:TARGET_PORT; what one side sends
reaches the other DELAY_MS later (so the round trip grows by twice DELAY_MS). At most LIMIT_MIB
(default 32) MiB wait in each direction; a full direction stops reading, so the senders still feel back-pressure. An
end of stream is passed on after the same delay. SIGUSR1 lifts the delay for what arrives from
then on, SIGUSR2 puts it back (a benchmark uses this to finish a slow delivery quickly once its
rate is measured). Runs until killed.
"""
import collections
import signal
import socket
import sys
import threading
import time

LIMIT = 32 << 20
DELAY = [0.0]
DELAYED = [True]


def pipe(src, dst):
    queue = collections.deque()
    cond = threading.Condition()
    held = [0]

    def reader():
        while True:
            try:
                data = src.recv(1 << 20)
            except OSError:
                data = b""
            with cond:
                while held[0] > LIMIT:
                    cond.wait()
                queue.append((time.monotonic() + (DELAY[0] if DELAYED[0] else 0.0), data))
                held[0] += len(data)
                cond.notify_all()
            if not data:
                return

    def writer():
        while True:
            with cond:
                while not queue:
                    cond.wait()
                due, data = queue[0]
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            with cond:
                queue.popleft()
                held[0] -= len(data)
                cond.notify_all()
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                dst.sendall(data)
            except OSError:
                try:
                    src.shutdown(socket.SHUT_RD)
                except OSError:
                    pass
                return

    for fn in (reader, writer):
        threading.Thread(target=fn, daemon=True).start()


def main():
    listen_port, target_port, delay_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    DELAY[0] = delay_ms / 1000.0
    if len(sys.argv) > 4:
        global LIMIT
        LIMIT = int(sys.argv[4]) << 20
    signal.signal(signal.SIGUSR1, lambda *_: DELAYED.__setitem__(0, False))
    signal.signal(signal.SIGUSR2, lambda *_: DELAYED.__setitem__(0, True))
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(64)
    while True:
        client, _ = server.accept()
        try:
            target = socket.create_connection(("127.0.0.1", target_port))
        except OSError:
            client.close()
            continue
        for s in (client, target):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pipe(client, target)
        pipe(target, client)


if __name__ == "__main__":
    main()
