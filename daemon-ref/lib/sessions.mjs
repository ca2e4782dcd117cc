// Sessions: programs in pseudo-terminals (through holders), their working and
// waiting states, and the summary the desktop application shows.
//
// A session is working while it printed in the last two seconds, and waiting
// once it went quiet after working, until the user types or it prints again.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { EventEmitter } from 'node:events';
import { randomBytes } from 'node:crypto';
import { HolderLink, startHolder, agentExe } from './holders.mjs';

export const QUIET_MS = 2000;
const SCROLLBACK = 256 * 1024;
const TICK_MS = 100;
export const SID_RE = /^[A-Za-z0-9_-]{1,64}$/;

// The shell a session's command runs in: $SHELL, else the account's login shell.
export function userShell() {
  if (process.env.SHELL) return process.env.SHELL;
  try {
    const s = os.userInfo().shell;
    if (s) return s;
  } catch {
    // no passwd entry
  }
  return '/bin/sh';
}

function writeWhole(file, text) {
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, text, { mode: 0o600 });
  fs.renameSync(tmp, file);
}

class Session {
  constructor(meta) {
    Object.assign(this, meta);
    this.link = null;
    this.holderPid = null;
    this.scroll = [];
    this.scrollSize = 0;
    this.lastOutput = 0;
    this.working = false;
    this.waiting = false;
    this.waitSeq = 0;
    this.exited = false;
    this.status = null;
    this.viewers = new Set();
  }

  keep(buf) {
    this.scroll.push(buf);
    this.scrollSize += buf.length;
    while (this.scrollSize > SCROLLBACK && this.scroll.length > 1) {
      this.scrollSize -= this.scroll.shift().length;
    }
  }

  backlog() {
    return Buffer.concat(this.scroll);
  }

  state() {
    if (this.exited) return 'exited';
    if (this.working) return 'working';
    if (this.waiting) return 'waiting';
    return 'idle';
  }

  view() {
    return {
      sid: this.sid,
      label: this.label,
      folder: this.folder,
      command: this.command,
      created: this.created,
      state: this.state(),
      status: this.status,
    };
  }
}

export class Sessions extends EventEmitter {
  constructor({ home, runtime, quietMs = QUIET_MS }) {
    super();
    this.home = home;
    this.runtime = runtime;
    this.quietMs = quietMs;
    this.dir = path.join(home, 'sessions');
    this.log = path.join(home, 'logs', 'holders.log');
    this.map = new Map();
    this.seq = 0;
    this.lastSummary = JSON.stringify(this.summary());
    this.timer = null; // runs only while some session works
  }

  watch() {
    if (this.timer || this.stopping) return;
    this.timer = setInterval(() => this.tick(), TICK_MS);
    this.timer.unref();
  }

  list() {
    return [...this.map.values()].sort((a, b) => b.created - a.created || (a.sid < b.sid ? -1 : 1)).map((s) => s.view());
  }

  get(sid) {
    return this.map.get(sid);
  }

  summary() {
    const waiting = [...this.map.values()]
      .filter((s) => s.waiting && !s.exited)
      .sort((a, b) => a.waitSeq - b.waitSeq)
      .map((s) => ({ sid: s.sid, label: s.label }));
    const working = [...this.map.values()].filter((s) => s.working && !s.exited).length;
    return { working, waiting };
  }

  changed() {
    const s = this.summary();
    const text = JSON.stringify(s);
    if (text !== this.lastSummary) {
      this.lastSummary = text;
      this.emit('summary', s);
    }
    this.emit('list');
  }

  tick() {
    const now = Date.now();
    let any = false;
    for (const s of this.map.values()) {
      if (s.working && now - s.lastOutput >= this.quietMs) {
        s.working = false;
        s.waiting = true;
        s.waitSeq = ++this.seq;
        any = true;
        this.emit('notify', { sid: s.sid, title: s.label, body: 'Waiting for your input' });
      }
    }
    if (any) this.changed();
    if (![...this.map.values()].some((s) => s.working)) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }

  // Starts a session in `folder` running `command` through the user's shell,
  // or the user's shell itself when no command is given.
  async create({ folder, command = null, cols = 100, rows = 30 }) {
    if (typeof folder !== 'string' || !path.isAbsolute(folder)) throw new Error('Choose a project folder.');
    let st;
    try {
      st = fs.statSync(folder);
    } catch {
      throw new Error(`There is no folder at ${folder}.`);
    }
    if (!st.isDirectory()) throw new Error(`${folder} isn't a folder.`);
    if (command !== null && (typeof command !== 'string' || command.trim() === '')) command = null;
    const shell = userShell();
    const argv = command === null ? [shell] : [shell, '-c', command];
    const sid = randomBytes(6).toString('base64url');
    const meta = { sid, label: path.basename(folder) || folder, folder, command, created: Date.now() };
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.dirname(this.log), { recursive: true, mode: 0o700 });
    const socket = this.socketOf(sid);
    writeWhole(this.metaOf(sid), JSON.stringify(meta) + '\n');
    const s = new Session(meta);
    try {
      const { child } = await startHolder({ runtime: this.runtime, log: this.log, socket, folder, cols, rows, argv });
      if (child) child.unref();
      const link = await HolderLink.connect(socket);
      this.attach(s, link);
    } catch (e) {
      fs.rmSync(this.metaOf(sid), { force: true });
      throw new Error(`The session didn't start: ${e.message}`);
    }
    this.map.set(sid, s);
    this.changed();
    return s.view();
  }

  // Takes up the holders that outlived an earlier daemon.
  async reattach() {
    let names = [];
    try {
      names = fs.readdirSync(this.dir).filter((n) => n.endsWith('.json'));
    } catch {
      return;
    }
    for (const name of names) {
      const sid = name.slice(0, -5);
      let meta;
      try {
        meta = JSON.parse(fs.readFileSync(this.metaOf(sid), 'utf8'));
      } catch {
        meta = null;
      }
      if (!meta || meta.sid !== sid || !SID_RE.test(sid) || this.map.has(sid)) {
        fs.rmSync(this.metaOf(sid), { force: true });
        continue;
      }
      try {
        const link = await HolderLink.connect(this.socketOf(sid), 300);
        const s = new Session(meta);
        this.attach(s, link);
        this.map.set(sid, s);
      } catch {
        fs.rmSync(this.metaOf(sid), { force: true });
        fs.rmSync(this.socketOf(sid), { force: true });
      }
    }
    this.changed();
  }

  socketOf(sid) {
    return path.join(this.dir, `${sid}.sock`);
  }

  metaOf(sid) {
    return path.join(this.dir, `${sid}.json`);
  }

  attach(s, link) {
    s.link = link;
    link.on('hello', (m) => {
      if (Number.isInteger(m.holder)) s.holderPid = m.holder;
    });
    link.on('replay', (buf) => {
      s.keep(buf);
      for (const v of s.viewers) v.output(buf);
    });
    link.on('output', (buf) => {
      s.keep(buf);
      for (const v of s.viewers) v.output(buf);
      s.lastOutput = Date.now();
      if (!s.working) {
        s.working = true;
        s.waiting = false;
        this.watch();
        this.changed();
      }
    });
    const ended = (status) => {
      if (s.exited) return;
      s.exited = true;
      s.status = status;
      s.working = false;
      s.waiting = false;
      s.link = null;
      fs.rmSync(this.metaOf(s.sid), { force: true });
      for (const v of s.viewers) v.exit(status);
      this.changed();
    };
    link.on('exit', ended);
    link.on('close', () => {
      if (!this.stopping) ended(null);
    });
  }

  input(sid, data) {
    const s = this.map.get(sid);
    if (!s || !s.link) return;
    s.link.input(data);
    if (s.waiting) {
      s.waiting = false;
      this.changed();
    }
  }

  resize(sid, cols, rows) {
    const s = this.map.get(sid);
    if (s && s.link && Number.isInteger(cols) && Number.isInteger(rows)) s.link.resize(cols, rows);
  }

  // Ends a session's program (if it still runs) and forgets the session.
  remove(sid) {
    const s = this.map.get(sid);
    if (!s) return false;
    if (s.link) s.link.kill();
    this.map.delete(sid);
    fs.rmSync(this.metaOf(sid), { force: true });
    this.changed();
    return true;
  }

  // The daemon is stopping: holders kept by the agent stay for the next
  // daemon; holders this daemon started itself end with it.
  shutdown() {
    this.stopping = true;
    clearInterval(this.timer);
    const kept = agentExe(this.runtime) !== null;
    for (const s of this.map.values()) {
      if (!kept && s.holderPid) {
        try {
          process.kill(s.holderPid, 'SIGTERM');
        } catch {
          // already gone
        }
        fs.rmSync(this.metaOf(s.sid), { force: true });
      }
      if (s.link) s.link.close();
    }
  }
}
