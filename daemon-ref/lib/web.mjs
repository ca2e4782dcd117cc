// The web interface on 127.0.0.1: sign-in, the pages, the session API and the
// terminal streams. Every request must name this server as "127.0.0.1:PORT"
// in its Host header, so that a page of another site reaching the port
// through a rebound DNS name gets nothing.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { acceptWebSocket } from './ws.mjs';
import { SID_RE } from './sessions.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..');
const MAX_BODY = 64 * 1024;

const ASSETS = {
  '/assets/app.js': ['web/app.js', 'text/javascript'],
  '/assets/app.css': ['web/app.css', 'text/css'],
  '/assets/signin.js': ['web/signin.js', 'text/javascript'],
  '/vendor/xterm.js': ['node_modules/@xterm/xterm/lib/xterm.js', 'text/javascript'],
  '/vendor/xterm.css': ['node_modules/@xterm/xterm/css/xterm.css', 'text/css'],
  '/vendor/addon-fit.js': ['node_modules/@xterm/addon-fit/lib/addon-fit.js', 'text/javascript'],
  '/vendor/addon-webgl.js': ['node_modules/@xterm/addon-webgl/lib/addon-webgl.js', 'text/javascript'],
};

// The files a running daemon serves, relative to the cli's folder.
export const ASSET_FILES = Object.values(ASSETS).map(([file]) => file);

const cache = new Map();
function asset(file) {
  if (!cache.has(file)) cache.set(file, fs.readFileSync(path.join(root, file)));
  return cache.get(file);
}

function page(title, body, scripts) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${title}</title>
<link rel="stylesheet" href="/vendor/xterm.css">
<link rel="stylesheet" href="/assets/app.css">
<script>document.documentElement.classList.toggle('overlay', window.__QUARN_TITLEBAR__ === 'overlay');</script>
</head>
<body>
${body}
${scripts.map((s) => `<script src="${s}"></script>`).join('\n')}
</body>
</html>
`;
}

const SIGNIN_PAGE = (message) => page('Quarn', `<header class="bar" data-quarn-drag-region><span class="brand" data-quarn-drag-region>Quarn</span></header>
<main class="signin">
<div class="mark">&gt;_</div>
<h1 id="signin-title">${message ? 'Sign in again' : 'Signing in…'}</h1>
<p id="signin-status" role="status">${message}</p>
<button id="signin-again" class="accent"${message ? '' : ' hidden'}>Sign in</button>
</main>`, ['/assets/signin.js']);

const APP_PAGE = page('Quarn', '<div id="app"></div>', [
  '/vendor/xterm.js', '/vendor/addon-fit.js', '/vendor/addon-webgl.js', '/assets/app.js',
]);

function cookies(req) {
  const out = {};
  for (const part of (req.headers.cookie || '').split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, {
    'Content-Type': type,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(body);
}

function json(res, status, obj) {
  send(res, status, 'application/json', JSON.stringify(obj));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (d) => {
      size += d.length;
      if (size > MAX_BODY) {
        reject(new Error('too large'));
        req.destroy();
      } else chunks.push(d);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

export class WebServer {
  constructor({ codes, sessions, port = 0 }) {
    this.codes = codes;
    this.sessions = sessions;
    this.wantPort = port;
    this.port = 0;
    this.streams = new Set();
    this.sockets = new Set();
    this.server = http.createServer((req, res) => {
      this.handle(req, res).catch(() => {
        if (!res.headersSent) json(res, 500, { error: 'internal error' });
        else res.destroy();
      });
    });
    this.server.on('upgrade', (req, socket) => this.upgrade(req, socket));
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    this.server.on('clientError', (_e, socket) => socket.destroy());
    this.onList = () => this.pushList();
    sessions.on('list', this.onList);
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.wantPort, '127.0.0.1', () => {
        this.server.off('error', reject);
        this.port = this.server.address().port;
        this.origin = `http://127.0.0.1:${this.port}`;
        this.cookie = `quarn_${this.port}`;
        resolve(this.port);
      });
    });
  }

  close() {
    this.sessions.off('list', this.onList);
    this.server.close();
    for (const s of this.sockets) s.destroy();
  }

  hostOk(req) {
    return req.headers.host === `127.0.0.1:${this.port}`;
  }

  // A request that changes something must come from our own pages.
  originOk(req) {
    const o = req.headers.origin;
    return o === undefined || o === this.origin;
  }

  signedIn(req) {
    return this.codes.hasSession(cookies(req)[this.cookie]);
  }

  async handle(req, res) {
    if (!this.hostOk(req)) return send(res, 403, 'text/plain; charset=utf-8', 'This address is not served here.\n');
    const url = new URL(req.url, this.origin);
    const p = url.pathname;
    const get = req.method === 'GET' || req.method === 'HEAD';
    if (get && ASSETS[p]) {
      const [file, type] = ASSETS[p];
      return send(res, 200, `${type}; charset=utf-8`, asset(file), { 'Cache-Control': 'no-cache' });
    }
    if (get && p === '/login') {
      if (this.codes.consume(url.searchParams.get('code'))) {
        const token = this.codes.openSession();
        res.writeHead(302, {
          Location: '/',
          'Set-Cookie': `${this.cookie}=${token}; Path=/; HttpOnly; SameSite=Strict`,
          'Cache-Control': 'no-store',
        });
        return res.end();
      }
      return send(res, 403, 'text/html; charset=utf-8', SIGNIN_PAGE('This sign-in link has expired or was already used.'));
    }
    const authed = this.signedIn(req);
    if (p.startsWith('/api/')) {
      if (!authed) return json(res, 401, { error: 'not signed in' });
      if (!get && !this.originOk(req)) return json(res, 403, { error: 'refused' });
      return this.api(req, res, p);
    }
    if (get && (p === '/' || p === '/settings' || (p.startsWith('/s/') && SID_RE.test(p.slice(3))))) {
      return send(res, 200, 'text/html; charset=utf-8', authed ? APP_PAGE : SIGNIN_PAGE(''));
    }
    return send(res, 404, 'text/plain; charset=utf-8', 'Not found\n');
  }

  async api(req, res, p) {
    if (p === '/api/sessions' && req.method === 'GET') {
      return json(res, 200, { sessions: this.sessions.list() });
    }
    if (p === '/api/sessions' && req.method === 'POST') {
      if (!/^application\/json\b/.test(req.headers['content-type'] || '')) return json(res, 415, { error: 'JSON only' });
      let body;
      try {
        body = JSON.parse(await readBody(req));
      } catch {
        return json(res, 400, { error: 'bad request' });
      }
      if (body === null || typeof body !== 'object') return json(res, 400, { error: 'bad request' });
      try {
        const session = await this.sessions.create({
          folder: body.folder,
          command: typeof body.command === 'string' ? body.command : null,
          cols: Number.isInteger(body.cols) ? body.cols : 100,
          rows: Number.isInteger(body.rows) ? body.rows : 30,
        });
        return json(res, 201, { session });
      } catch (e) {
        return json(res, 400, { error: e.message });
      }
    }
    const m = /^\/api\/sessions\/([A-Za-z0-9_-]{1,64})$/.exec(p);
    if (m && req.method === 'DELETE') {
      return this.sessions.remove(m[1]) ? json(res, 200, {}) : json(res, 404, { error: 'no such session' });
    }
    if (p === '/api/events' && req.method === 'GET') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(`data: ${JSON.stringify({ sessions: this.sessions.list() })}\n\n`);
      const keepAlive = setInterval(() => res.write(': \n\n'), 25_000);
      this.streams.add(res);
      req.on('close', () => {
        clearInterval(keepAlive);
        this.streams.delete(res);
      });
      return undefined;
    }
    return json(res, 404, { error: 'not found' });
  }

  pushList() {
    if (this.pending || this.streams.size === 0) return;
    this.pending = setTimeout(() => {
      this.pending = null;
      const text = `data: ${JSON.stringify({ sessions: this.sessions.list() })}\n\n`;
      for (const r of this.streams) r.write(text);
    }, 50);
  }

  upgrade(req, socket) {
    const refuse = (status) => {
      socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    };
    socket.on('error', () => {});
    if (!this.hostOk(req)) return refuse('403 Forbidden');
    if (req.headers.origin !== this.origin) return refuse('403 Forbidden');
    if (!this.signedIn(req)) return refuse('401 Unauthorized');
    const m = /^\/api\/sessions\/([A-Za-z0-9_-]{1,64})\/term$/.exec(new URL(req.url, this.origin).pathname);
    const s = m && this.sessions.get(m[1]);
    if (!s) return refuse('404 Not Found');
    const ws = acceptWebSocket(req, socket);
    if (!ws) return refuse('400 Bad Request');
    const viewer = {
      output: (buf) => ws.send(buf),
      exit: (status) => ws.send(JSON.stringify({ exit: status })),
    };
    const backlog = s.backlog();
    if (backlog.length) ws.send(backlog);
    if (s.exited) viewer.exit(s.status);
    s.viewers.add(viewer);
    ws.on('message', (msg) => {
      if (typeof msg !== 'string') return;
      let m2;
      try {
        m2 = JSON.parse(msg);
      } catch {
        return;
      }
      if (m2 === null || typeof m2 !== 'object') return;
      if (typeof m2.i === 'string') this.sessions.input(s.sid, m2.i);
      if (Array.isArray(m2.r)) this.sessions.resize(s.sid, m2.r[0], m2.r[1]);
    });
    ws.on('close', () => s.viewers.delete(viewer));
    return undefined;
  }
}
