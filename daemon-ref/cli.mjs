#!/usr/bin/env node
// The Quarn daemon.
//   node cli.mjs start              serve the home (see README.md)
//   node cli.mjs service install    start it at login (a systemd user unit)
import fs from 'node:fs';
import path from 'node:path';
import { homeDir } from './lib/home.mjs';
import { LockBusy, takeLock } from './lib/lock.mjs';
import { Codes } from './lib/codes.mjs';
import { Sessions } from './lib/sessions.mjs';
import { ControlServer } from './lib/control.mjs';
import { WebServer } from './lib/web.mjs';
import { installService } from './lib/service.mjs';

// The cli's path as it was started (not resolved), so that a runtime reached
// through a link still finds its own BUILD beside it.
const cli = path.resolve(process.argv[1]);
const runtime = path.dirname(path.dirname(cli));

function buildId() {
  try {
    return fs.readFileSync(path.join(runtime, 'BUILD'), 'utf8').trim();
  } catch {
    return '';
  }
}

function port() {
  const v = process.env.QUARN_PORT;
  if (!v) return 0;
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0 || n > 65535) {
    console.error(`quarn: QUARN_PORT must be a port number, not ${v}`);
    process.exit(2);
  }
  return n;
}

function defaultConfig(home) {
  const file = path.join(home, 'config.toml');
  if (fs.existsSync(file)) return;
  const userHome = process.env.HOME || '/';
  const root = path.resolve(home) === path.join(userHome, '.quarn') ? '~/.quarn/worktrees' : path.join(home, 'worktrees');
  fs.writeFileSync(file, `worktreeRoot = ${JSON.stringify(root)}\n`, { mode: 0o600 });
}

async function start() {
  const home = homeDir();
  process.chdir('/');
  fs.mkdirSync(home, { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(home, 'logs'), { recursive: true, mode: 0o700 });

  let lock;
  try {
    lock = takeLock(home);
  } catch (e) {
    if (e instanceof LockBusy) {
      const who = e.pid ? ` (pid ${e.pid})` : '';
      console.error(`quarn: another daemon${who} is already running for ${home}`);
    } else {
      console.error(`quarn: ${e.message}`);
    }
    process.exit(1);
  }

  const build = buildId();
  const codes = new Codes();
  const sessions = new Sessions({ home, runtime });
  const web = new WebServer({ codes, sessions, port: port() });
  let control = null;
  let stopping = false;
  const stop = (code) => {
    if (stopping) return;
    stopping = true;
    if (control) control.close();
    web.close();
    sessions.shutdown();
    lock.release();
    process.exit(code);
  };
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => stop(0));
  process.on('uncaughtException', (e) => {
    console.error(`quarn: ${e && e.stack ? e.stack : e}`);
  });

  try {
    await web.listen();
    defaultConfig(home);
    control = new ControlServer({
      path: path.join(home, 'daemon.sock'),
      info: () => ({ port: web.port, build, node: process.execPath }),
      codes,
      sessions,
    });
    await control.listen();
  } catch (e) {
    console.error(`quarn: ${e.message}`);
    stop(1);
    return;
  }
  await sessions.reattach();
  console.log(`quarn: serving ${home} at http://127.0.0.1:${web.port}/ (pid ${process.pid})`);
}

const [cmd, sub] = process.argv.slice(2);
if (cmd === 'start') {
  await start();
} else if (cmd === 'service' && sub === 'install') {
  const r = installService({ node: process.execPath, cli });
  console.log(r.line);
  process.exit(r.ok ? 0 : 1);
} else {
  console.error('usage: cli.mjs start | service install');
  process.exit(2);
}
