// Loaded into the daemon (node --import) by run.sh: writes "ran MS" to
// QUARN_BENCH_RAN, once per QUARN_BENCH_T0 file, when the signed-in page's
// script first asks for the session list ("/api/sessions"). MS is the wall
// clock since the nanosecond time in the file QUARN_BENCH_T0_FILE, which the
// driver rewrites right before it starts each program. A measure taken by
// the daemon, outside the programs compared.
import fs from 'node:fs';
import http from 'node:http';

const out = process.env.QUARN_BENCH_RAN;
const t0File = process.env.QUARN_BENCH_T0_FILE;
let seenFor = '';
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (event, req, ...rest) {
  if (event === 'request' && out && t0File && req.method === 'GET' && req.url === '/api/sessions') {
    const now = BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e6));
    let t0 = '';
    try {
      t0 = fs.readFileSync(t0File, 'utf8').trim();
    } catch {}
    if (t0 && t0 !== seenFor) {
      seenFor = t0;
      fs.appendFileSync(out, `ran ${(Number(now - BigInt(t0)) / 1e6).toFixed(1)}\n`);
    }
  }
  return emit.call(this, event, req, ...rest);
};
