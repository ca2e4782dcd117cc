// "service install": a systemd user unit that starts this daemon at login.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

export const UNIT_NAME = 'quarn.service';

// Quotes one word for a unit's ExecStart line.
function unitWord(s) {
  return `"${s.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/%/g, '%%')}"`;
}

export function unitText({ node, cli, home }) {
  const lines = [
    '[Unit]',
    'Description=Quarn daemon',
    '',
    '[Service]',
    `ExecStart=${unitWord(node)} ${unitWord(cli)} start`,
    'WorkingDirectory=/',
    'StandardInput=null',
    'Restart=on-failure',
  ];
  if (home) lines.push(`Environment=${unitWord(`QUARN_HOME=${home}`)}`);
  lines.push('', '[Install]', 'WantedBy=default.target', '');
  return lines.join('\n');
}

function systemctl(args) {
  const r = spawnSync('systemctl', ['--user', ...args], { encoding: 'utf8', timeout: 20_000 });
  if (r.error) return r.error.code === 'ENOENT' ? 'systemctl is not available' : r.error.message;
  if (r.status !== 0) return (r.stderr || '').trim().split('\n')[0] || `systemctl exited with status ${r.status}`;
  return null;
}

// Writes the unit and tries to enable it; returns the one line to print.
export function installService({ node, cli, env = process.env }) {
  const userHome = env.HOME || '/';
  const config = env.XDG_CONFIG_HOME && path.isAbsolute(env.XDG_CONFIG_HOME)
    ? env.XDG_CONFIG_HOME : path.join(userHome, '.config');
  const dir = path.join(config, 'systemd', 'user');
  const file = path.join(dir, UNIT_NAME);
  try {
    fs.mkdirSync(dir, { recursive: true });
    const tmp = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, unitText({ node, cli, home: env.QUARN_HOME || '' }));
    fs.renameSync(tmp, file);
  } catch (e) {
    return { ok: false, line: `Couldn't write ${file}: ${e.message}` };
  }
  const failed = systemctl(['daemon-reload']) ?? systemctl(['enable', UNIT_NAME]);
  if (failed) return { ok: false, line: `Wrote ${file}, but couldn't enable it (${failed}).` };
  return { ok: true, line: `Installed ${file}: Quarn starts at login.` };
}
