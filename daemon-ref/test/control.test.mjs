import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { exchange, makeRuntime, startDaemon, subscribe, tempDir } from './helpers.mjs';

test('control socket: exact replies', async (t) => {
  const dir = tempDir(t);
  const runtime = makeRuntime(dir, { build: '0.1.24+abc' });
  const home = path.join(dir, 'h');
  const d = await startDaemon(t, home, { cli: path.join(runtime, 'quarn', 'cli.mjs') });
  assert.equal(fs.statSync(d.sock).mode & 0o777, 0o600);

  await t.test('ping', async () => {
    const reply = await exchange(d.sock, '{"op":"ping"}\n');
    assert.equal(reply, `{"ok":true,"port":${d.port},"pid":${d.child.pid},"build":"0.1.24+abc","node":${JSON.stringify(process.execPath)}}`);
  });

  await t.test('mint-code', async () => {
    const reply = await exchange(d.sock, '{"op":"mint-code","purpose":"open"}\n');
    const m = /^\{"ok":true,"code":"([A-Za-z0-9_-]+)","port":(\d+)\}$/.exec(reply);
    assert.ok(m, reply);
    assert.equal(Number(m[2]), d.port);
    const other = JSON.parse(await exchange(d.sock, '{"op":"mint-code","purpose":"open"}\n'));
    assert.notEqual(other.code, m[1]);
  });

  await t.test('errors', async () => {
    const cases = [
      ['{"op":"mint-code","purpose":"admin"}\n', '{"ok":false,"error":"unknown purpose"}'],
      ['{"op":"mint-code"}\n', '{"ok":false,"error":"unknown purpose"}'],
      ['{"op":"reboot"}\n', '{"ok":false,"error":"unknown op"}'],
      ['{}\n', '{"ok":false,"error":"unknown op"}'],
      ['{"op":\n', '{"ok":false,"error":"bad request: not JSON"}'],
      ['\xff\xfe\n', '{"ok":false,"error":"bad request: not JSON"}'],
      ['[1,2]\n', '{"ok":false,"error":"bad request: not an object"}'],
      ['null\n', '{"ok":false,"error":"bad request: not an object"}'],
      ['"ping"\n', '{"ok":false,"error":"bad request: not an object"}'],
    ];
    for (const [req, want] of cases) assert.equal(await exchange(d.sock, req), want, req);
  });

  await t.test('a request written one byte at a time', async () => {
    const reply = await new Promise((resolve, reject) => {
      const c = net.connect(d.sock);
      const bytes = Buffer.from('{"op":"ping"}\n');
      let i = 0;
      const step = () => {
        if (i < bytes.length) {
          c.write(bytes.subarray(i, i + 1));
          i += 1;
          setTimeout(step, 2);
        }
      };
      c.on('connect', step);
      let buf = '';
      c.on('data', (x) => {
        buf += x;
        if (buf.includes('\n')) {
          c.destroy();
          resolve(buf);
        }
      });
      c.on('error', reject);
    });
    assert.match(reply, /^\{"ok":true,"port":\d+,/);
  });

  await t.test('subscribe: ready first, then the summary', async () => {
    const s = subscribe(t, d.sock);
    await s.next((e) => e.t === 'summary');
    assert.equal(s.lines[0], `{"t":"ready","port":${d.port}}`);
    assert.equal(s.lines[1], '{"t":"summary","summary":{"working":0,"waiting":[]}}');
  });

  await t.test('a client sending 1 MiB without a line feed is cut off; others are served', async () => {
    const flood = net.connect(d.sock);
    let got = '';
    flood.on('data', (x) => { got += x; });
    const closed = new Promise((resolve) => flood.on('close', resolve));
    flood.on('error', () => {});
    const chunk = Buffer.alloc(64 * 1024, 'a');
    await new Promise((resolve) => flood.on('connect', resolve));
    for (let i = 0; i < 16 && !flood.destroyed; i++) {
      flood.write(chunk);
      assert.match(await exchange(d.sock, '{"op":"ping"}\n'), /^\{"ok":true/);
    }
    await closed;
    assert.equal(got, '{"ok":false,"error":"request too long"}\n');
    assert.match(await exchange(d.sock, '{"op":"ping"}\n'), /^\{"ok":true/);
    assert.equal(d.child.exitCode, null);
  });
});
