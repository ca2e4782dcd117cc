import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { userShell } from '../lib/sessions.mjs';
import { ROOT, createSession, makeRuntime, openTerm, pollUntil, processAlive, request, signIn, startDaemon, tempDir } from './helpers.mjs';

const FAKE_AGENT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fake-agent.cjs');

// The real keeper agent too, when a build has placed it (QUARN_TEST_AGENT
// names another one).
function builtAgent() {
  const candidates = [process.env.QUARN_TEST_AGENT, ...['release', 'asan'].map((p) =>
    path.join(ROOT, '..', 'build', p, 'Quarn.app', 'Contents', 'Resources', 'runtime', 'Quarn Agent.app', 'Contents', 'MacOS', 'quarn-agent'))];
  return candidates.find((c) => c && fs.existsSync(c)) ?? null;
}
const AGENTS = [['a stand-in agent', FAKE_AGENT]];
if (builtAgent()) AGENTS.push(['quarn-agent', builtAgent()]);

// Holders serving sessions of this home: [{pid, command}]
function holdersOf(home) {
  const out = spawnSync('ps', ['-eo', 'pid=,command='], { encoding: 'utf8' }).stdout;
  return out.split('\n').map((l) => l.trim()).filter((l) => l.includes(home))
    .map((l) => ({ pid: Number(l.split(/\s+/)[0]), command: l.replace(/^\d+\s+/, '') }))
    .filter((h) => h.command.startsWith('quarn-holder '));
}

test('without the agent, holders are the daemon\'s own and end with it', async (t) => {
  const dir = tempDir(t);
  const runtime = makeRuntime(dir);
  const home = path.join(dir, 'h');
  const d = await startDaemon(t, home, { cli: path.join(runtime, 'quarn', 'cli.mjs') });
  const cookie = await signIn(d);
  await createSession(d, cookie, { folder: dir, command: 'sleep 60' });
  const [holder] = await pollUntil(() => { const h = holdersOf(home); return h.length ? h : null; }, 3000, 'a holder');
  t.after(() => { try { process.kill(holder.pid, 'SIGKILL'); } catch { /* gone */ } });
  await d.stop();
  await pollUntil(() => !processAlive(holder.pid) || /^Z/.test(spawnSync('ps', ['-o', 'stat=', '-p', String(holder.pid)], { encoding: 'utf8' }).stdout.trim()), 3000, 'the holder to end');
  assert.deepEqual(fs.readdirSync(path.join(home, 'sessions')), []);
});

for (const [name, agent] of AGENTS) test(`with ${name}, sessions outlive the daemon and are taken up again`, async (t) => {
  const dir = tempDir(t);
  const runtime = makeRuntime(dir, { agent });
  const home = path.join(dir, 'h');
  const cli = path.join(runtime, 'quarn', 'cli.mjs');
  const d = await startDaemon(t, home, { cli });
  const cookie = await signIn(d);
  const s = await createSession(d, cookie, { folder: dir, command: 'printf "before\\n"; read x; printf "after %s\\n" "$x"; sleep 60' });
  const [holder] = await pollUntil(() => { const h = holdersOf(home); return h.length ? h : null; }, 3000, 'a holder');
  t.after(() => { try { process.kill(holder.pid, 'SIGKILL'); } catch { /* gone */ } });
  assert.ok(holder.command.includes(`-- ${userShell()} -c printf`), holder.command);

  const first = await openTerm(d.port, s.sid, { cookie });
  await pollUntil(() => first.output().includes('before'), 3000, 'output');
  first.close();
  assert.equal((await d.stop()).code, 0);
  assert.ok(processAlive(holder.pid), 'the holder outlived the daemon');

  const d2 = await startDaemon(t, home, { cli });
  const cookie2 = await signIn(d2);
  const list = JSON.parse((await request(d2.port, { path: '/api/sessions', headers: { Cookie: cookie2 } })).body).sessions;
  assert.deepEqual(list.map((x) => x.sid), [s.sid]);
  const term = await openTerm(d2.port, s.sid, { cookie: cookie2 });
  t.after(() => term.close());
  await pollUntil(() => term.output().includes('before'), 3000, 'the replayed output');
  term.send({ i: 'again\r' });
  await pollUntil(() => term.output().includes('after again'), 3000, 'input after the restart');

  const del = await request(d2.port, { method: 'DELETE', path: `/api/sessions/${s.sid}`, headers: { Cookie: cookie2 } });
  assert.equal(del.status, 200);
  await pollUntil(() => holdersOf(home).length === 0, 3000, 'the holder to end');
});
