import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createSession, openTerm, pollUntil, request, signIn, startDaemon, subscribe, tempDir } from './helpers.mjs';

test('summary and notify follow the sessions', async (t) => {
  const dir = tempDir(t);
  const home = path.join(dir, 'h');
  for (const p of ['proj-a', 'proj-b']) fs.mkdirSync(path.join(dir, p));
  const d = await startDaemon(t, home);
  const events = subscribe(t, d.sock);
  await events.next((e) => e.t === 'summary');
  const cookie = await signIn(d);

  // a prints, then asks for a line; b starts once a waits, so it waits
  // second.
  const a = await createSession(d, cookie, {
    folder: path.join(dir, 'proj-a'),
    command: 'printf "question?\\n"; read x; printf "got %s\\n" "$x"; sleep 60',
  });
  assert.equal(a.label, 'proj-a');
  assert.equal(a.state, 'idle');
  const working = await events.next((e) => e.t === 'summary' && e.summary.working === 1);
  const notifyA = await events.next((e) => e.t === 'notify', working.i);
  assert.equal(events.lines[notifyA.i], `{"t":"notify","sid":"${a.sid}","title":"proj-a","body":"Waiting for your input"}`);
  const waitA = await events.next((e) => e.t === 'summary' && e.summary.waiting.length === 1, working.i);
  assert.equal(events.lines[waitA.i], `{"t":"summary","summary":{"working":0,"waiting":[{"sid":"${a.sid}","label":"proj-a"}]}}`);

  const b = await createSession(d, cookie, { folder: path.join(dir, 'proj-b'), command: 'printf "b\\n"; sleep 60' });
  await events.next((e) => e.t === 'summary' && e.summary.working === 1, waitA.i);
  const notifyB = await events.next((e) => e.t === 'notify', notifyA.i + 1);
  assert.equal(notifyB.e.sid, b.sid);
  const both = await events.next((e) => e.t === 'summary' && e.summary.waiting.length === 2, waitA.i);
  assert.equal(events.lines[both.i],
    `{"t":"summary","summary":{"working":0,"waiting":[{"sid":"${a.sid}","label":"proj-a"},{"sid":"${b.sid}","label":"proj-b"}]}}`);

  // Every summary line differs from the one before it.
  const summaries = events.lines.filter((l) => l.startsWith('{"t":"summary"'));
  for (let i = 1; i < summaries.length; i++) assert.notEqual(summaries[i], summaries[i - 1]);

  // Typing into a ends its wait; its answer makes it work, then wait again,
  // now behind b.
  const term = await openTerm(d.port, a.sid, { cookie });
  t.after(() => term.close());
  await pollUntil(() => term.output().includes('question?'), 3000, 'the replayed output');
  term.send({ i: 'yes\r' });
  const typed = await events.next((e) => e.t === 'summary' && e.summary.waiting.length === 1 && e.summary.waiting[0].sid === b.sid, both.i);
  await pollUntil(() => term.output().includes('got yes'), 3000, 'the program to read the input');
  const again = await events.next((e) => e.t === 'summary' && e.summary.waiting.length === 2, typed.i);
  assert.deepEqual(again.e.summary.waiting.map((w) => w.sid), [b.sid, a.sid]);

  const list = JSON.parse((await request(d.port, { path: '/api/sessions', headers: { Cookie: cookie } })).body).sessions;
  assert.deepEqual(list.map((s) => [s.sid, s.state]), [[b.sid, 'waiting'], [a.sid, 'waiting']]);
});

test('a program that ends, and closing a session', async (t) => {
  const dir = tempDir(t);
  const home = path.join(dir, 'h');
  const d = await startDaemon(t, home);
  const cookie = await signIn(d);
  const s = await createSession(d, cookie, { folder: dir, command: 'pwd; exit 3' });
  const term = await openTerm(d.port, s.sid, { cookie });
  t.after(() => term.close());
  await pollUntil(() => term.texts.includes('{"exit":3}'), 5000, 'the end of the program');
  assert.match(term.output(), new RegExp(dir.replace(/[.]/g, '\\.')));
  const list = JSON.parse((await request(d.port, { path: '/api/sessions', headers: { Cookie: cookie } })).body).sessions;
  assert.deepEqual(list.map((x) => [x.state, x.status]), [['exited', 3]]);
  assert.ok(!fs.existsSync(path.join(home, 'sessions', `${s.sid}.json`)));

  const del = await request(d.port, { method: 'DELETE', path: `/api/sessions/${s.sid}`, headers: { Cookie: cookie } });
  assert.equal(del.status, 200);
  const after = JSON.parse((await request(d.port, { path: '/api/sessions', headers: { Cookie: cookie } })).body).sessions;
  assert.deepEqual(after, []);
});
