"""Terminal holder: owns one session's pseudo-terminal and serves it on a
Unix socket of its own, so that the session outlives the daemon.

Usage: holder.py SOCKET FOLDER COLS ROWS -- PROGRAM [ARGS...]

Frames in both directions: one type byte, a 4-byte big-endian length, then
the payload. From the holder: "h" (JSON {"pid": program pid, "holder": own
pid}), "p" (output an earlier client already had, replayed to a new one), "o"
(output bytes nobody had yet),
"x" (JSON {"status": exit status}). To the holder: "i" (input
bytes), "r" (cols and rows as two big-endian 16-bit numbers), "k" (end the
program). One client at a time; a new client replaces the old one and gets
the recent output replayed first.
"""

import errno
import fcntl
import json
import os
import selectors
import signal
import socket
import struct
import sys
import termios
import time

SCROLLBACK = 256 * 1024
MAX_FRAME = 1024 * 1024
SEND_TIMEOUT = 5.0
LINGER = 10.0


def frame(kind, payload):
    return kind + struct.pack(">I", len(payload)) + payload


def set_size(fd, cols, rows):
    cols = max(1, min(cols, 1000))
    rows = max(1, min(rows, 1000))
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def spawn(folder, cols, rows, argv):
    master, slave = os.openpty()
    set_size(slave, cols, rows)
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.close(slave)
            os.close(master)
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
                signal.signal(sig, signal.SIG_DFL)
            os.chdir(folder)
            env = dict(os.environ)
            env["TERM"] = "xterm-256color"
            env["COLORTERM"] = "truecolor"
            os.execvpe(argv[0], argv, env)
        except BaseException as e:  # noqa: BLE001 - the child must never return
            try:
                os.write(2, ("quarn: can't start %s: %s\r\n" % (argv[0], e)).encode())
            finally:
                os._exit(127)
    os.close(slave)
    os.set_blocking(master, False)
    return pid, master


class Holder:
    def __init__(self, path, pid, master):
        self.path = path
        self.pid = pid
        self.master = master
        self.scroll = bytearray()
        self.unseen = 0  # bytes at the end of scroll that no client has had
        self.client = None
        self.inbuf = bytearray()
        self.status = None
        self.sel = selectors.DefaultSelector()
        old = os.umask(0o077)
        try:
            if os.path.exists(path):
                os.unlink(path)
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(path)
        finally:
            os.umask(old)
        self.listener.listen(4)
        self.listener.setblocking(False)
        self.sel.register(self.listener, selectors.EVENT_READ, "listen")
        self.sel.register(master, selectors.EVENT_READ, "pty")

    def send(self, data):
        if self.client is None:
            return
        try:
            self.client.sendall(data)
        except OSError:
            self.drop_client()

    def drop_client(self):
        if self.client is not None:
            try:
                self.sel.unregister(self.client)
            except (KeyError, ValueError):
                pass
            self.client.close()
            self.client = None
            self.inbuf = bytearray()

    def accept(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.drop_client()
        conn.settimeout(SEND_TIMEOUT)
        self.client = conn
        self.sel.register(conn, selectors.EVENT_READ, "client")
        hello = {"pid": self.pid, "holder": os.getpid()}
        self.send(frame(b"h", json.dumps(hello).encode()))
        # What an earlier client saw is replayed; what nobody saw yet is new.
        seen = len(self.scroll) - self.unseen
        if seen > 0:
            self.send(frame(b"p", bytes(self.scroll[:seen])))
        if self.unseen > 0:
            self.send(frame(b"o", bytes(self.scroll[seen:])))
        self.unseen = 0

    def output(self, data):
        self.scroll += data
        if len(self.scroll) > SCROLLBACK:
            del self.scroll[: len(self.scroll) - SCROLLBACK]
        if self.client is None:
            self.unseen = min(self.unseen + len(data), len(self.scroll))
        else:
            self.send(frame(b"o", data))

    def read_pty(self):
        """Reads what the program printed; False once the terminal is gone."""
        while True:
            try:
                data = os.read(self.master, 65536)
            except BlockingIOError:
                return True
            except OSError as e:
                if e.errno == errno.EINTR:
                    continue
                return False
            if not data:
                return False
            self.output(data)

    def write_pty(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                selectors.DefaultSelector().select(0.05)
            except OSError:
                return

    def read_client(self):
        try:
            data = self.client.recv(65536)
        except (BlockingIOError, socket.timeout):
            return
        except OSError:
            data = b""
        if not data:
            self.drop_client()
            return
        self.inbuf += data
        while len(self.inbuf) >= 5:
            kind = bytes(self.inbuf[:1])
            (size,) = struct.unpack(">I", self.inbuf[1:5])
            if size > MAX_FRAME:
                self.drop_client()
                return
            if len(self.inbuf) < 5 + size:
                return
            payload = bytes(self.inbuf[5 : 5 + size])
            del self.inbuf[: 5 + size]
            if kind == b"i":
                self.write_pty(payload)
            elif kind == b"r" and size == 4:
                cols, rows = struct.unpack(">HH", payload)
                try:
                    set_size(self.master, cols, rows)
                except OSError:
                    pass
            elif kind == b"k":
                self.end_program()

    def end_program(self):
        try:
            os.killpg(self.pid, signal.SIGHUP)
        except OSError:
            pass

    def reap(self):
        if self.status is not None:
            return True
        try:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:
            self.status = 0
            return True
        if pid == 0:
            return False
        self.status = os.waitstatus_to_exitcode(st)
        if self.status < 0:
            self.status = 128 - self.status
        return True

    def run(self):
        pty_open = True
        while True:
            for key, _ in self.sel.select(0.5):
                if key.data == "listen":
                    self.accept()
                elif key.data == "pty":
                    if not self.read_pty():
                        pty_open = False
                        self.sel.unregister(self.master)
                elif key.data == "client" and self.client is not None:
                    self.read_client()
            if not pty_open:
                # The terminal is gone: the program has ended (or is ending).
                while not self.reap():
                    selectors.DefaultSelector().select(0.05)
                break
            if self.reap():
                # The program ended while something else still holds the
                # terminal open: take what is left and finish.
                self.read_pty()
                break
        # Nobody is connected (the daemon has not come yet, or is restarting):
        # wait a little for one, so that the last output and the exit status
        # are not lost.
        deadline = time.monotonic() + LINGER
        while self.client is None and time.monotonic() < deadline:
            for key, _ in self.sel.select(0.2):
                if key.data == "listen":
                    self.accept()
        self.send(frame(b"x", json.dumps({"status": self.status}).encode()))
        self.finish()
        return self.status

    def finish(self):
        try:
            os.unlink(self.path)
        except OSError:
            pass
        self.listener.close()
        self.drop_client()


def main(argv):
    if len(argv) < 7 or argv[5] != "--":
        sys.stderr.write("usage: holder.py SOCKET FOLDER COLS ROWS -- PROGRAM [ARGS...]\n")
        return 2
    path, folder = argv[1], argv[2]
    try:
        cols, rows = int(argv[3]), int(argv[4])
    except ValueError:
        cols, rows = 80, 24
    program = argv[6:]
    # The holder outlives terminals and hang-ups of whoever started it;
    # a plain "terminate" ends the program with it.
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    pid, master = spawn(folder, cols, rows, program)
    holder = Holder(path, pid, master)

    def terminate(_sig, _frame):
        holder.end_program()
        holder.finish()
        os._exit(143)

    signal.signal(signal.SIGTERM, terminate)
    return holder.run()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
