// The control socket "daemon.sock": one JSON request per line, one JSON
// reply per line; "subscribe" turns the connection into an event stream.
import fs from 'node:fs';
import net from 'node:net';

export const MAX_LINE = 64 * 1024;
const IDLE_MS = 30_000;
const MAX_BACKLOG = 1024 * 1024;

function line(obj) {
  return JSON.stringify(obj) + '\n';
}

export class ControlServer {
  // info(): {port, build, node}; codes: Codes; sessions: Sessions
  constructor({ path, info, codes, sessions }) {
    this.path = path;
    this.info = info;
    this.codes = codes;
    this.sessions = sessions;
    this.subscribers = new Set();
    this.conns = new Set();
    this.server = net.createServer((c) => this.accept(c));
    this.onSummary = (s) => this.broadcast(line({ t: 'summary', summary: s }));
    this.onNotify = (n) => this.broadcast(line({ t: 'notify', sid: n.sid, title: n.title, body: n.body }));
    sessions.on('summary', this.onSummary);
    sessions.on('notify', this.onNotify);
  }

  // Replaces whatever is left at the path (the home's lock is ours, so no
  // live daemon uses it) and listens with owner-only permissions.
  listen() {
    fs.rmSync(this.path, { force: true });
    const old = process.umask(0o077);
    return new Promise((resolve, reject) => {
      const fail = (e) => {
        process.umask(old);
        reject(e);
      };
      this.server.once('error', fail);
      this.server.listen(this.path, () => {
        process.umask(old);
        this.server.off('error', fail);
        fs.chmodSync(this.path, 0o600);
        resolve();
      });
    });
  }

  close() {
    this.sessions.off('summary', this.onSummary);
    this.sessions.off('notify', this.onNotify);
    this.server.close();
    for (const c of this.conns) c.destroy();
    fs.rmSync(this.path, { force: true });
  }

  broadcast(text) {
    for (const c of this.subscribers) {
      if (c.writableLength > MAX_BACKLOG) c.destroy();
      else c.write(text);
    }
  }

  accept(c) {
    this.conns.add(c);
    let chunks = [];
    let size = 0;
    let done = false;
    c.setTimeout(IDLE_MS, () => {
      if (!this.subscribers.has(c)) c.destroy();
    });
    c.on('error', () => {});
    c.on('close', () => {
      this.conns.delete(c);
      this.subscribers.delete(c);
    });
    c.on('data', (data) => {
      if (done) return;
      let start = 0;
      let nl;
      while ((nl = data.indexOf(10, start)) !== -1) {
        chunks.push(data.subarray(start, nl));
        const request = Buffer.concat(chunks);
        chunks = [];
        size = 0;
        start = nl + 1;
        if (!this.subscribers.has(c)) this.handle(c, request);
        if (c.destroyed) return;
      }
      if (start < data.length) {
        chunks.push(data.subarray(start));
        size += data.length - start;
      }
      if (size > MAX_LINE) {
        // A line without end: answer once and cut the client off.
        done = true;
        chunks = [];
        if (!this.subscribers.has(c)) c.write(line({ ok: false, error: 'request too long' }));
        c.end();
        setTimeout(() => c.destroy(), 1000).unref();
      }
    });
  }

  handle(c, raw) {
    let req;
    try {
      req = JSON.parse(raw.toString('utf8'));
    } catch {
      c.write(line({ ok: false, error: 'bad request: not JSON' }));
      return;
    }
    if (req === null || typeof req !== 'object' || Array.isArray(req)) {
      c.write(line({ ok: false, error: 'bad request: not an object' }));
      return;
    }
    const { port, build, node } = this.info();
    switch (req.op) {
      case 'ping':
        c.write(line({ ok: true, port, pid: process.pid, build, node }));
        return;
      case 'mint-code':
        if (req.purpose !== 'open') {
          c.write(line({ ok: false, error: 'unknown purpose' }));
          return;
        }
        c.write(line({ ok: true, code: this.codes.mint(), port }));
        return;
      case 'subscribe':
        this.subscribers.add(c);
        c.setTimeout(0);
        c.write(line({ t: 'ready', port }));
        c.write(line({ t: 'summary', summary: this.sessions.summary() }));
        return;
      default:
        c.write(line({ ok: false, error: 'unknown op' }));
    }
  }
}
