#!/usr/bin/env python3
"""Waits until the daemon's page has loaded in Quarn's window: the daemon of
HOME answers its ping with a port, and a client holds a connection to that
port through three looks a second apart (the signed-in page keeps its event
stream open; the offline page holds none, and signing in is over well
before that).
Usage: page-loaded.py HOME SECONDS   exit 0 once loaded, 1 at the deadline."""
import json
import socket
import sys
import time


def ping(home):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect(home + "/daemon.sock")
            s.sendall(b'{"op":"ping"}\n')
            data = b""
            while not data.endswith(b"\n") and len(data) < 65536:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        port = json.loads(data).get("port")
        return port if isinstance(port, int) else None
    except (OSError, ValueError, AttributeError):
        return None


def clients_of(port):
    """The local ends of established connections to 127.0.0.1:port."""
    want = "0100007F:%04X" % port
    out = set()
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[2] == want and fields[3] == "01":
                    out.add(fields[1])
    except OSError:
        pass
    return out


def main():
    home, limit = sys.argv[1], float(sys.argv[2])
    deadline = time.monotonic() + limit
    looks = []
    while time.monotonic() < deadline:
        port = ping(home)
        looks = (looks + [clients_of(port) if port else set()])[-3:]
        if len(looks) == 3 and set.intersection(*looks):
            return 0
        time.sleep(1)
    return 1


if __name__ == "__main__":
    sys.exit(main())
