// Where the daemon keeps its files: the same rules the desktop application
// follows, so that both always agree on the home.
import path from 'node:path';

export function homeFrom(value, userHome, cwd) {
  let p;
  if (value === '~') p = userHome;
  else if (value.startsWith('~/')) p = path.join(userHome, value.slice(2));
  else p = value;
  return path.isAbsolute(p) ? p : path.join(cwd, p);
}

function components(p) {
  return p.split('/').filter((c) => c !== '' && c !== '.');
}

function samePath(a, b) {
  const x = components(a);
  const y = components(b);
  return x.length === y.length && x.every((c, i) => c === y[i]);
}

export function homeDir(env = process.env) {
  const userHome = env.HOME || '/';
  let cwd = '/';
  try {
    cwd = process.cwd();
  } catch {
    // a removed working directory: fall back to "/"
  }
  if (env.QUARN_HOME) return homeFrom(env.QUARN_HOME, userHome, cwd);
  for (const [name, dir] of [['CORVEL_HOME', '.corvel'], ['HADRIX_HOME', '.hadrix']]) {
    if (env[name]) {
      const p = homeFrom(env[name], userHome, cwd);
      return samePath(p, path.join(userHome, dir)) ? path.join(userHome, '.quarn') : p;
    }
  }
  return path.join(userHome, '.quarn');
}

// The pid named by a lock file's text, or null: a JSON object with a numeric
// "pid", or a bare decimal number (an optional "+" allowed), from 2 upwards.
export function lockPid(text) {
  const t = text.trim();
  let n = null;
  let parsed;
  try {
    parsed = JSON.parse(t);
  } catch {
    parsed = undefined;
  }
  if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
    if (Number.isInteger(parsed.pid) && parsed.pid >= 0) n = parsed.pid;
  } else if (/^\+?[0-9]+$/.test(t)) {
    n = Number(t.replace(/^\+/, ''));
  }
  return n !== null && n >= 2 && n <= 4294967295 ? n : null;
}
