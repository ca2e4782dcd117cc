import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { CLI, tempDir } from './helpers.mjs';

// Runs "service install" with a private HOME and XDG_CONFIG_HOME and a
// systemctl stand-in that records its arguments and exits with `status`.
function install(t, { status, stderr = '', withSystemctl = true }) {
  const dir = tempDir(t);
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  if (withSystemctl) {
    fs.writeFileSync(path.join(bin, 'systemctl'),
      `#!/bin/sh\necho "$@" >> "${dir}/calls"\nprintf '%s' '${stderr}' >&2\nexit ${status}\n`, { mode: 0o755 });
  }
  const env = { HOME: path.join(dir, 'home'), XDG_CONFIG_HOME: path.join(dir, 'config'), PATH: bin };
  const r = spawnSync(process.execPath, [CLI, 'service', 'install'], { env, encoding: 'utf8' });
  const unit = path.join(dir, 'config', 'systemd', 'user', 'quarn.service');
  let calls = '';
  try { calls = fs.readFileSync(path.join(dir, 'calls'), 'utf8'); } catch { /* none */ }
  return { ...r, unit, calls };
}

test('service install writes a user unit and enables it', (t) => {
  const r = install(t, { status: 0 });
  assert.equal(r.status, 0);
  assert.equal(r.stdout, `Installed ${r.unit}: Quarn starts at login.\n`);
  const text = fs.readFileSync(r.unit, 'utf8');
  assert.ok(text.includes(`ExecStart="${process.execPath}" "${CLI}" start\n`), text);
  assert.match(text, /\nWantedBy=default\.target\n/);
  assert.equal(r.calls, '--user daemon-reload\n--user enable quarn.service\n');
});

test('service install says why it could not enable the unit', (t) => {
  const failed = install(t, { status: 1, stderr: 'Failed to connect to bus: No medium found' });
  assert.equal(failed.stdout, `Wrote ${failed.unit}, but couldn't enable it (Failed to connect to bus: No medium found).\n`);
  assert.ok(fs.existsSync(failed.unit));
  const missing = install(t, { withSystemctl: false });
  assert.equal(missing.stdout, `Wrote ${missing.unit}, but couldn't enable it (systemctl is not available).\n`);
});
