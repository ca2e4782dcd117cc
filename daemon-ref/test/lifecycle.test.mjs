import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { CLI, commandLine, daemonEnv, exchange, lockIsFree, startDaemon, tempDir } from './helpers.mjs';

function run(home) {
  return new Promise((resolve) => {
    const c = spawn(process.execPath, [CLI, 'start'], { cwd: '/', env: daemonEnv(home), stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    c.stderr.on('data', (x) => { stderr += x; });
    c.stdout.resume();
    c.on('exit', (code) => resolve({ code, stderr }));
  });
}

test('a second daemon for the same home says so and exits 1', async (t) => {
  const home = path.join(tempDir(t), 'h');
  const first = await startDaemon(t, home);
  assert.equal(fs.readFileSync(path.join(home, 'daemon.lock'), 'utf8'), `{"pid": ${first.pid}}\n`);
  assert.ok(!lockIsFree(path.join(home, 'daemon.lock')));
  const second = await run(home);
  assert.equal(second.code, 1);
  assert.equal(second.stderr, `quarn: another daemon (pid ${first.pid}) is already running for ${home}\n`);
  // The first one is untouched: same lock, same socket.
  assert.equal(fs.readFileSync(path.join(home, 'daemon.lock'), 'utf8'), `{"pid": ${first.pid}}\n`);
  assert.equal(JSON.parse(await exchange(first.sock, '{"op":"ping"}\n')).pid, first.pid);
});

test('the command line ends in the cli path and "start"', async (t) => {
  const home = path.join(tempDir(t), 'h');
  const d = await startDaemon(t, home);
  assert.ok(commandLine(d.pid).endsWith(`${CLI} start`), commandLine(d.pid));
  assert.equal(fs.readlinkSync(`/proc/${d.pid}/cwd`), '/');
});

test('SIGTERM closes the socket, releases the lock and exits 0', async (t) => {
  const home = path.join(tempDir(t), 'h');
  const d = await startDaemon(t, home);
  const lock = path.join(home, 'daemon.lock');
  const { code } = await d.stop();
  assert.equal(code, 0);
  assert.ok(!fs.existsSync(d.sock));
  assert.ok(lockIsFree(lock));
  assert.equal(fs.readFileSync(lock, 'utf8'), '');
  // The home can be served again.
  const again = await startDaemon(t, home);
  assert.equal(fs.readFileSync(lock, 'utf8'), `{"pid": ${again.pid}}\n`);
});

test('SIGINT stops it the same way', async (t) => {
  const home = path.join(tempDir(t), 'h');
  const d = await startDaemon(t, home);
  d.child.kill('SIGINT');
  assert.equal((await d.exited).code, 0);
  assert.ok(!fs.existsSync(d.sock));
  assert.ok(lockIsFree(path.join(home, 'daemon.lock')));
});

test('a stale socket and a stale lock are replaced', async (t) => {
  const home = path.join(tempDir(t), 'h');
  fs.mkdirSync(home);
  fs.writeFileSync(path.join(home, 'daemon.lock'), '{"pid": 4242}\n');
  // A socket left behind by a daemon that was killed: nobody listens on it.
  const old = net.createServer().listen(path.join(home, 'daemon.sock'));
  await new Promise((r) => old.on('listening', r));
  old.close();
  fs.writeFileSync(path.join(home, 'daemon.sock.keep'), '');
  if (!fs.existsSync(path.join(home, 'daemon.sock'))) {
    // node removes its socket on close; leave a plain file in its place
    fs.writeFileSync(path.join(home, 'daemon.sock'), 'stale');
  }
  const d = await startDaemon(t, home);
  assert.ok(fs.statSync(d.sock).isSocket());
  assert.equal(fs.readFileSync(path.join(home, 'daemon.lock'), 'utf8'), `{"pid": ${d.pid}}\n`);
});

test('a daemon killed outright leaves the lock free for the next one', async (t) => {
  const home = path.join(tempDir(t), 'h');
  const d = await startDaemon(t, home);
  d.child.kill('SIGKILL');
  await d.exited;
  assert.ok(fs.existsSync(d.sock));
  const next = await startDaemon(t, home);
  assert.notEqual(next.pid, d.pid);
});
