#!/usr/bin/env node
// Stands in for quarn-agent's keep mode in tests:
//   quarn-agent --keep LOG NAME PROGRAM [ARGS...]
// starts PROGRAM under the name NAME, detached, output appended to LOG, and
// prints its pid without a line feed.
const fs = require('node:fs');
const { spawn } = require('node:child_process');

const [mode, log, name, program, ...args] = process.argv.slice(2);
if (mode !== '--keep' || !program) process.exit(1);
const out = fs.openSync(log, 'a', 0o600);
const child = spawn(program, args, { argv0: name, detached: true, stdio: ['ignore', out, out] });
child.on('error', (e) => {
  process.stderr.write(`quarn-agent: can't start ${program}: ${e.message}\n`);
  process.exit(1);
});
child.on('spawn', () => {
  process.stdout.write(String(child.pid));
  child.unref();
  process.exit(0);
});
