import test from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { Codes, CODE_TTL_MS } from '../lib/codes.mjs';
import { mintCode, openTerm, request, signIn, startDaemon, tempDir, createSession } from './helpers.mjs';

test('codes are single-use and expire after a minute', () => {
  let now = 1_000_000;
  const codes = new Codes(() => now);
  const a = codes.mint();
  assert.match(a, /^[A-Za-z0-9_-]+$/);
  assert.ok(codes.consume(a));
  assert.ok(!codes.consume(a), 'used twice');
  const b = codes.mint();
  now += CODE_TTL_MS - 1;
  assert.ok(codes.consume(b), 'just inside the minute');
  const c = codes.mint();
  now += CODE_TTL_MS;
  assert.ok(!codes.consume(c), 'expired');
  for (const bad of [undefined, null, '', 'nope', 42]) assert.ok(!codes.consume(bad));
});

test('web interface', async (t) => {
  const home = path.join(tempDir(t), 'h');
  const d = await startDaemon(t, home);

  await t.test('Host guard', async () => {
    for (const host of ['localhost:' + d.port, 'evil.example:' + d.port, '127.0.0.1', `127.0.0.1:${d.port + 1}`]) {
      for (const p of ['/', '/login?code=x', '/api/sessions', '/assets/app.js']) {
        const r = await request(d.port, { path: p, host });
        assert.equal(r.status, 403, `${host} ${p}`);
      }
    }
    // HTTP/1.0 without any Host header
    const raw = await new Promise((resolve) => {
      const c = net.connect(d.port, '127.0.0.1', () => c.write('GET / HTTP/1.0\r\n\r\n'));
      let b = '';
      c.on('data', (x) => { b += x; });
      c.on('end', () => resolve(b));
    });
    assert.match(raw, /^HTTP\/1\.1 403 /);
    const code = (await mintCode(d.sock)).code;
    const bad = await request(d.port, { path: `/login?code=${code}`, host: `localhost:${d.port}` });
    assert.equal(bad.status, 403);
    assert.equal(bad.headers['set-cookie'], undefined);
    // The refused request did not use the code up.
    const ok = await request(d.port, { path: `/login?code=${code}` });
    assert.equal(ok.status, 302);
  });

  await t.test('without a session: "Signing in…" pages and no data', async () => {
    for (const p of ['/', '/s/abc', '/settings']) {
      const r = await request(d.port, { path: p });
      assert.equal(r.status, 200);
      assert.match(r.body, /Signing in…/);
      assert.doesNotMatch(r.body, /app\.js/);
    }
    assert.equal((await request(d.port, { path: '/api/sessions' })).status, 401);
    assert.equal((await request(d.port, { path: '/api/sessions', headers: { Cookie: `quarn_${d.port}=forged` } })).status, 401);
    await assert.rejects(openTerm(d.port, 'abc'), { status: 401 });
  });

  await t.test('the title bar: room for window buttons only under an overlay title bar', async () => {
    const r = await request(d.port, { path: '/' });
    const script = /<script>([^<]*__QUARN_TITLEBAR__[^<]*)<\/script>/.exec(r.body);
    assert.ok(script, 'the page reads window.__QUARN_TITLEBAR__ in its head');
    for (const [titlebar, overlay] of [['overlay', true], ['native', false], [undefined, false]]) {
      const classes = new Set();
      const document = { documentElement: { classList: { toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)) } } };
      new Function('window', 'document', script[1])({ __QUARN_TITLEBAR__: titlebar }, document);
      assert.equal(classes.has('overlay'), overlay, String(titlebar));
    }
    const css = (await request(d.port, { path: '/assets/app.css' })).body;
    assert.match(css, /html\.overlay \.bar \{ padding-left: 84px; \}/, 'the wide bar is for overlay pages only');
    assert.match(css, /\n\.bar \{[^}]*padding: 0 12px;/, 'the normal bar');
  });

  await t.test('login: a code signs in once, with a strict cookie', async () => {
    const { code } = await mintCode(d.sock);
    const r = await request(d.port, { path: `/login?code=${code}` });
    assert.equal(r.status, 302);
    assert.equal(r.headers.location, '/');
    const [cookie] = r.headers['set-cookie'];
    assert.match(cookie, new RegExp(`^quarn_${d.port}=[A-Za-z0-9_-]+; Path=/; HttpOnly; SameSite=Strict$`));
    const again = await request(d.port, { path: `/login?code=${code}` });
    assert.equal(again.status, 403);
    assert.equal(again.headers['set-cookie'], undefined);
    const unknown = await request(d.port, { path: '/login?code=made-up' });
    assert.equal(unknown.status, 403);
    const page = await request(d.port, { path: '/', headers: { Cookie: cookie.split(';')[0] } });
    assert.match(page.body, /app\.js/);
    const list = await request(d.port, { path: '/api/sessions', headers: { Cookie: cookie.split(';')[0] } });
    assert.deepEqual(JSON.parse(list.body), { sessions: [] });
  });

  await t.test('changes need our own origin; folders must exist', async () => {
    const cookie = await signIn(d);
    const post = (headers, body) => request(d.port, {
      method: 'POST', path: '/api/sessions', body: JSON.stringify(body),
      headers: { Cookie: cookie, 'Content-Type': 'application/json', ...headers },
    });
    assert.equal((await post({ Origin: 'http://evil.example' }, { folder: '/tmp' })).status, 403);
    assert.equal((await post({ 'Content-Type': 'text/plain' }, { folder: '/tmp' })).status, 415);
    const missing = await post({}, { folder: '/no/such/folder' });
    assert.equal(missing.status, 400);
    assert.equal(JSON.parse(missing.body).error, 'There is no folder at /no/such/folder.');
    assert.equal((await post({}, { folder: 'relative' })).status, 400);
    const s = await createSession(d, cookie, { folder: '/tmp', command: 'sleep 30' });
    await assert.rejects(openTerm(d.port, s.sid, { cookie, origin: 'http://evil.example' }), { status: 403 });
    const term = await openTerm(d.port, s.sid, { cookie });
    term.close();
  });
});
