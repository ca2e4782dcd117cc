// Test helpers: temporary homes, daemons started as real processes, raw
// socket exchanges, a subscription reader and a small WebSocket client.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const CLI = path.join(ROOT, 'cli.mjs');

// Polls `fn` until it returns a truthy value or the deadline passes.
export async function pollUntil(fn, timeoutMs = 5000, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qd.'));
  if (t) t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A runtime folder: BUILD, quarn/ holding the daemon's files (links), and
// optionally a keeper agent program.
export function makeRuntime(dir, { build = '0.1.24+test', agent = null } = {}) {
  const runtime = path.join(dir, 'runtime');
  fs.mkdirSync(path.join(runtime, 'quarn'), { recursive: true });
  fs.writeFileSync(path.join(runtime, 'BUILD'), `  ${build}\n`);
  for (const name of ['cli.mjs', 'holder.py', 'lib', 'web', 'node_modules']) {
    fs.symlinkSync(path.join(ROOT, name), path.join(runtime, 'quarn', name));
  }
  if (agent) {
    const macos = path.join(runtime, 'Quarn Agent.app', 'Contents', 'MacOS');
    fs.mkdirSync(macos, { recursive: true });
    fs.copyFileSync(agent, path.join(macos, 'quarn-agent'));
    fs.chmodSync(path.join(macos, 'quarn-agent'), 0o755);
  }
  return runtime;
}

export function daemonEnv(home, extra = {}) {
  const env = { ...process.env, HOME: path.dirname(home), QUARN_HOME: home, ...extra };
  delete env.QUARN_PORT;
  delete env.CORVEL_HOME;
  delete env.HADRIX_HOME;
  return env;
}

// Starts `node cli start` and waits until it answers a ping.
export async function startDaemon(t, home, { cli = CLI, env = {} } = {}) {
  const child = spawn(process.execPath, [cli, 'start'], {
    cwd: '/',
    env: daemonEnv(home, env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.resume();
  const exited = new Promise((r) => child.once('exit', (code, sig) => r({ code, sig })));
  const d = { child, exited, home, sock: path.join(home, 'daemon.sock'), get stderr() { return stderr; } };
  d.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return exited;
  };
  if (t) t.after(() => d.stop());
  const ping = await pollUntil(async () => {
    if (child.exitCode !== null) throw new Error(`daemon exited: ${stderr}`);
    try {
      return JSON.parse(await exchange(d.sock, '{"op":"ping"}\n'));
    } catch {
      return null;
    }
  }, 5000, 'the daemon to answer');
  d.port = ping.port;
  d.pid = ping.pid;
  return d;
}

// Sends raw bytes and resolves with the first reply line (without its line
// feed); rejects when the connection ends first.
export function exchange(sockPath, bytes, timeoutMs = 3000) {
  return new Promise((resolve, reject) => {
    const c = net.connect(sockPath, () => c.write(bytes));
    let buf = '';
    const timer = setTimeout(() => {
      c.destroy();
      reject(new Error('no reply'));
    }, timeoutMs);
    c.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl !== -1) {
        clearTimeout(timer);
        c.destroy();
        resolve(buf.slice(0, nl));
      }
    });
    c.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    c.on('close', () => {
      clearTimeout(timer);
      reject(new Error(`closed before a reply: ${JSON.stringify(buf)}`));
    });
  });
}

// A subscription: every event line, in order, with a way to wait for one.
export function subscribe(t, sockPath) {
  const lines = [];
  const c = net.connect(sockPath, () => c.write('{"op":"subscribe"}\n'));
  let buf = '';
  c.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) !== -1) {
      lines.push(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
    }
  });
  c.on('error', () => {});
  if (t) t.after(() => c.destroy());
  return {
    lines,
    conn: c,
    // Waits for an event after index `from` that satisfies `pred`.
    async next(pred, from = 0, timeoutMs = 8000) {
      return pollUntil(() => {
        for (let i = from; i < lines.length; i++) {
          const e = JSON.parse(lines[i]);
          if (pred(e)) return { e, i };
        }
        return null;
      }, timeoutMs, `an event after line ${from} of ${JSON.stringify(lines)}`);
    },
  };
}

export function request(port, { method = 'GET', path: p = '/', headers = {}, body = null, host } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port,
      method,
      path: p,
      headers: { Host: host ?? `127.0.0.1:${port}`, ...headers },
    }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

export async function mintCode(sockPath) {
  return JSON.parse(await exchange(sockPath, '{"op":"mint-code","purpose":"open"}\n'));
}

// Signs in with a fresh code and returns the cookie to send.
export async function signIn(d) {
  const { code } = await mintCode(d.sock);
  const r = await request(d.port, { path: `/login?code=${code}` });
  return r.headers['set-cookie'][0].split(';')[0];
}

export async function createSession(d, cookie, body) {
  const r = await request(d.port, {
    method: 'POST',
    path: '/api/sessions',
    headers: { Cookie: cookie, 'Content-Type': 'application/json', Origin: `http://127.0.0.1:${d.port}` },
    body: JSON.stringify(body),
  });
  if (r.status !== 201) throw new Error(`create: ${r.status} ${r.body}`);
  return JSON.parse(r.body).session;
}

// A minimal WebSocket client: resolves with {output(), send(obj), close()},
// or rejects with the refusing HTTP status.
export function openTerm(port, sid, { cookie, origin = `http://127.0.0.1:${port}` } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1',
      port,
      path: `/api/sessions/${sid}/term`,
      headers: {
        Host: `127.0.0.1:${port}`,
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        Origin: origin,
        ...(cookie ? { Cookie: cookie } : {}),
      },
    });
    req.on('response', (res) => {
      res.resume();
      reject(Object.assign(new Error(`refused: ${res.statusCode}`), { status: res.statusCode }));
    });
    req.on('error', reject);
    req.on('upgrade', (_res, socket, head) => {
      let buf = head;
      let out = Buffer.alloc(0);
      const texts = [];
      const feed = (d) => {
        buf = Buffer.concat([buf, d]);
        while (buf.length >= 2) {
          let len = buf[1] & 0x7f;
          let off = 2;
          if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
          else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
          if (buf.length < off + len) return;
          const op = buf[0] & 0x0f;
          const payload = buf.subarray(off, off + len);
          if (op === 2) out = Buffer.concat([out, payload]);
          else if (op === 1) texts.push(payload.toString('utf8'));
          buf = buf.subarray(off + len);
        }
      };
      buf = Buffer.alloc(0);
      feed(head);
      socket.on('data', feed);
      socket.on('error', () => {});
      resolve({
        output: () => out.toString('utf8'),
        texts,
        send(obj) {
          const payload = Buffer.from(JSON.stringify(obj));
          const mask = randomBytes(4);
          const masked = Buffer.from(payload.map((b, i) => b ^ mask[i & 3]));
          const head2 = payload.length < 126
            ? Buffer.from([0x81, 0x80 | payload.length])
            : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
          socket.write(Buffer.concat([head2, mask, masked]));
        },
        close: () => socket.destroy(),
      });
    });
    req.end();
  });
}

export function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export function commandLine(pid) {
  return spawnSync('ps', ['-o', 'command=', '-p', String(pid)], { encoding: 'utf8' }).stdout.trim();
}

// Whether someone holds an flock on the file (util-linux flock, non-blocking).
export function lockIsFree(file) {
  return spawnSync('flock', ['-n', file, 'true']).status === 0;
}
