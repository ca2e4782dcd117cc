// Terminal holders: each session's program runs in a pseudo-terminal owned by
// a small holder process ("holder.py", shown as "quarn-holder") that serves it
// on a socket of its own. With the keeper agent in the runtime, holders are
// started through its keep mode and outlive the daemon; otherwise the daemon
// starts them itself and ends them when it stops.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { EventEmitter } from 'node:events';
import { execFile, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const HOLDER_SCRIPT = path.join(here, '..', 'holder.py');
export const HOLDER_NAME = 'quarn-holder';
const MAX_FRAME = 4 * 1024 * 1024;

export function python() {
  for (const p of ['/usr/bin/python3', '/usr/local/bin/python3']) {
    if (fs.existsSync(p)) return p;
  }
  return 'python3';
}

// The keeper agent's executable when "Quarn Agent.app" is in the runtime.
export function agentExe(runtime) {
  const exe = path.join(runtime, 'Quarn Agent.app', 'Contents', 'MacOS', 'quarn-agent');
  try {
    return fs.statSync(exe).isFile() ? exe : null;
  } catch {
    return null;
  }
}

function holderArgs({ socket, folder, cols, rows, argv }) {
  return [HOLDER_SCRIPT, socket, folder, String(cols), String(rows), '--', ...argv];
}

// Starts a holder; resolves with {pid, child} (child only when started here).
export function startHolder({ runtime, log, ...spec }) {
  const agent = agentExe(runtime);
  const py = python();
  const args = holderArgs(spec);
  if (agent) {
    return new Promise((resolve, reject) => {
      execFile(agent, ['--keep', log, HOLDER_NAME, py, ...args],
        { cwd: '/', timeout: 10_000, maxBuffer: 64 * 1024 },
        (err, stdout, stderr) => {
          const pid = Number.parseInt(String(stdout).trim(), 10);
          if (!err && pid > 0) resolve({ pid, child: null });
          else reject(new Error(String(stderr).trim() || (err && err.message) || 'the holder didn\'t start'));
        });
    });
  }
  return new Promise((resolve, reject) => {
    let out;
    try {
      out = fs.openSync(log, 'a', 0o600);
    } catch (e) {
      reject(e);
      return;
    }
    const child = spawn(py, args, {
      argv0: HOLDER_NAME,
      cwd: '/',
      detached: true,
      stdio: ['ignore', out, out],
    });
    fs.closeSync(out);
    child.once('error', reject);
    child.once('spawn', () => resolve({ pid: child.pid, child }));
  });
}

// One connection to a holder. Events: "hello" ({pid, holder}), "replay"
// (Buffer: output from before this connection), "output" (Buffer),
// "exit" (status), "close".
export class HolderLink extends EventEmitter {
  constructor(sock) {
    super();
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.exited = false;
    sock.on('data', (d) => this.feed(d));
    sock.on('error', () => {});
    sock.on('close', () => this.emit('close'));
  }

  // Connects, retrying until the holder has made its socket.
  static connect(socketPath, timeoutMs = 3000) {
    const deadline = Date.now() + timeoutMs;
    return new Promise((resolve, reject) => {
      const attempt = () => {
        const s = net.connect(socketPath);
        s.once('connect', () => {
          s.removeAllListeners('error');
          resolve(new HolderLink(s));
        });
        s.once('error', (e) => {
          s.destroy();
          if (Date.now() >= deadline) reject(e);
          else setTimeout(attempt, 50);
        });
      };
      attempt();
    });
  }

  feed(d) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d;
    while (this.buf.length >= 5) {
      const size = this.buf.readUInt32BE(1);
      if (size > MAX_FRAME) {
        this.sock.destroy();
        return;
      }
      if (this.buf.length < 5 + size) return;
      const kind = String.fromCharCode(this.buf[0]);
      const payload = this.buf.subarray(5, 5 + size);
      this.buf = this.buf.subarray(5 + size);
      if (kind === 'o') this.emit('output', Buffer.from(payload));
      else if (kind === 'p') this.emit('replay', Buffer.from(payload));
      else if (kind === 'h' || kind === 'x') {
        let msg = {};
        try {
          msg = JSON.parse(payload.toString('utf8'));
        } catch {
          // a holder of another make: ignore what it says
        }
        if (kind === 'h') this.emit('hello', msg);
        else {
          this.exited = true;
          this.emit('exit', Number.isInteger(msg.status) ? msg.status : null);
        }
      }
    }
  }

  send(kind, payload) {
    if (this.sock.destroyed) return;
    const head = Buffer.alloc(5);
    head.write(kind, 0, 'latin1');
    head.writeUInt32BE(payload.length, 1);
    this.sock.write(Buffer.concat([head, payload]));
  }

  input(data) {
    this.send('i', Buffer.isBuffer(data) ? data : Buffer.from(String(data), 'utf8'));
  }

  resize(cols, rows) {
    const p = Buffer.alloc(4);
    p.writeUInt16BE(Math.max(1, Math.min(cols, 1000)), 0);
    p.writeUInt16BE(Math.max(1, Math.min(rows, 1000)), 2);
    this.send('r', p);
  }

  kill() {
    this.send('k', Buffer.alloc(0));
  }

  close() {
    this.sock.destroy();
  }
}
