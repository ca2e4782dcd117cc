// Single-use login codes and the browser sessions they open.
import { randomBytes } from 'node:crypto';

export const CODE_TTL_MS = 60_000;
const MAX_CODES = 256;
const MAX_SESSIONS = 1024;

export class Codes {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.codes = new Map(); // code -> expiry
    this.sessions = new Set(); // cookie tokens
  }

  mint() {
    const t = this.now();
    for (const [code, expiry] of this.codes) if (expiry <= t) this.codes.delete(code);
    while (this.codes.size >= MAX_CODES) this.codes.delete(this.codes.keys().next().value);
    const code = randomBytes(24).toString('base64url');
    this.codes.set(code, t + CODE_TTL_MS);
    return code;
  }

  // True once for a code minted less than a minute ago.
  consume(code) {
    if (typeof code !== 'string' || !this.codes.has(code)) return false;
    const expiry = this.codes.get(code);
    this.codes.delete(code);
    return this.now() < expiry;
  }

  openSession() {
    while (this.sessions.size >= MAX_SESSIONS) this.sessions.delete(this.sessions.values().next().value);
    const token = randomBytes(32).toString('base64url');
    this.sessions.add(token);
    return token;
  }

  hasSession(token) {
    return typeof token === 'string' && this.sessions.has(token);
  }
}
