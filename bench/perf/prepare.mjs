// Prepares the reference daemon of a home for a performance run and tidies
// up after it, through its socket and its web interface.
//   node prepare.mjs HOME sessions N FOLDER   start N busy sessions; prints their ids, comma-separated
//   node prepare.mjs HOME code                mints a login code; prints "PORT CODE"
//   node prepare.mjs HOME remove SID,...      ends the sessions
import net from 'node:net';
import http from 'node:http';
import path from 'node:path';

const [home, what, ...rest] = process.argv.slice(2);

// Prints steadily: a numbered, coloured line every 20 ms.
const BUSY = "i=0; while :; do i=$((i+1)); printf '\\033[3%dm%08d\\033[0m the quick brown fox jumps over the " +
  "lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz\\n' $((i%8)) $i; sleep 0.02; done";

function rpc(request) {
  return new Promise((resolve, reject) => {
    const c = net.createConnection(path.join(home, 'daemon.sock'));
    let buf = '';
    c.on('connect', () => c.write(JSON.stringify(request) + '\n'));
    c.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        c.destroy();
        const reply = JSON.parse(buf.slice(0, nl));
        if (reply.ok === false) reject(new Error(reply.error));
        else resolve(reply);
      }
    });
    c.on('error', reject);
  });
}

function request(port, method, target, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers: { Host: `127.0.0.1:${port}`, ...headers } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function cookie() {
  const { code, port } = await rpc({ op: 'mint-code', purpose: 'open' });
  const r = await request(port, 'GET', `/login?code=${code}`, {});
  if (r.status !== 302) throw new Error(`login answered ${r.status}`);
  return { port, cookie: String(r.headers['set-cookie']).split(';')[0] };
}

if (what === 'code') {
  const { code, port } = await rpc({ op: 'mint-code', purpose: 'open' });
  console.log(`${port} ${code}`);
} else if (what === 'sessions') {
  const [n, folder] = rest;
  const { port, cookie: c } = await cookie();
  const ids = [];
  for (let i = 0; i < Number(n); i++) {
    const r = await request(port, 'POST', '/api/sessions', { Cookie: c, 'Content-Type': 'application/json' },
      JSON.stringify({ folder, command: BUSY }));
    if (r.status !== 201) throw new Error(`the session didn't start: ${r.body}`);
    ids.push(JSON.parse(r.body).session.sid);
  }
  console.log(ids.join(','));
} else if (what === 'remove') {
  const { port, cookie: c } = await cookie();
  for (const sid of String(rest[0] || '').split(',').filter(Boolean)) {
    await request(port, 'DELETE', `/api/sessions/${sid}`, { Cookie: c });
  }
} else {
  console.error('usage: node prepare.mjs HOME sessions N FOLDER | code | remove SID,...');
  process.exit(2);
}
