// The home's lock: "daemon.lock" locked with flock(2) for as long as this
// process lives, holding {"pid": N}. Node has no flock of its own, so the
// util-linux flock tool takes the lock on our open file description (passed
// as its descriptor 3); the lock stays with the description after the tool
// exits and goes away when this process closes it or dies.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { lockPid } from './home.mjs';

export class LockBusy extends Error {
  constructor(pid) {
    super(pid ? `held by pid ${pid}` : 'held by another process');
    this.pid = pid;
  }
}

export function takeLock(home) {
  const file = path.join(home, 'daemon.lock');
  const fd = fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_CREAT, 0o600);
  const r = spawnSync('flock', ['-n', '-x', '3'], { stdio: ['ignore', 'ignore', 'pipe', fd] });
  if (r.error || r.status !== 0) {
    let pid = null;
    try {
      pid = lockPid(fs.readFileSync(file, 'utf8'));
    } catch {
      // unreadable: no pid to name
    }
    fs.closeSync(fd);
    if (r.error) throw new Error(`can't lock ${file}: ${r.error.message}`);
    throw new LockBusy(pid);
  }
  const text = Buffer.from(`{"pid": ${process.pid}}\n`);
  fs.ftruncateSync(fd, 0);
  fs.writeSync(fd, text, 0, text.length, 0);
  fs.fsyncSync(fd);
  let released = false;
  return {
    release() {
      if (released) return;
      released = true;
      try {
        fs.ftruncateSync(fd, 0);
      } catch {
        // the lock goes with the descriptor all the same
      }
      fs.closeSync(fd);
    },
  };
}
