// A small WebSocket server side (RFC 6455) for the terminal views: enough for
// text and binary messages, ping, and close.
import { createHash } from 'node:crypto';
import { EventEmitter } from 'node:events';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const MAX_MESSAGE = 1024 * 1024;
const MAX_BACKLOG = 8 * 1024 * 1024;

// Completes the handshake on an upgraded socket; null when the request is not
// a WebSocket request we can take.
export function acceptWebSocket(req, socket) {
  const key = req.headers['sec-websocket-key'];
  if (typeof key !== 'string' || req.headers['sec-websocket-version'] !== '13' ||
      !/websocket/i.test(req.headers.upgrade || '')) {
    return null;
  }
  const accept = createHash('sha1').update(key + GUID).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  return new WebSocket(socket);
}

// Events: "message" (string or Buffer), "close".
export class WebSocket extends EventEmitter {
  constructor(socket) {
    super();
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.parts = [];
    this.partsSize = 0;
    this.partsText = false;
    this.closed = false;
    socket.setNoDelay(true);
    socket.on('data', (d) => this.feed(d));
    socket.on('error', () => {});
    socket.on('close', () => {
      this.closed = true;
      this.emit('close');
    });
  }

  feed(d) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d;
    for (;;) {
      if (this.buf.length < 2) return;
      const fin = (this.buf[0] & 0x80) !== 0;
      const opcode = this.buf[0] & 0x0f;
      const masked = (this.buf[1] & 0x80) !== 0;
      let len = this.buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (this.buf.length < 4) return;
        len = this.buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (this.buf.length < 10) return;
        const big = this.buf.readBigUInt64BE(2);
        if (big > BigInt(MAX_MESSAGE)) return this.fail(1009);
        len = Number(big);
        off = 10;
      }
      if (!masked) return this.fail(1002);
      if (len > MAX_MESSAGE || this.partsSize + len > MAX_MESSAGE) return this.fail(1009);
      if (this.buf.length < off + 4 + len) return;
      const mask = this.buf.subarray(off, off + 4);
      const payload = Buffer.from(this.buf.subarray(off + 4, off + 4 + len));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
      this.buf = this.buf.subarray(off + 4 + len);
      this.frame(fin, opcode, payload);
      if (this.closed) return;
    }
  }

  frame(fin, opcode, payload) {
    if (opcode === 0x8) {
      this.close(1000);
    } else if (opcode === 0x9) {
      this.send(payload, 0xa);
    } else if (opcode === 0xa) {
      // pong: nothing to do
    } else if (opcode === 0x1 || opcode === 0x2 || opcode === 0x0) {
      if (opcode !== 0x0) {
        this.parts = [];
        this.partsSize = 0;
        this.partsText = opcode === 0x1;
      }
      this.parts.push(payload);
      this.partsSize += payload.length;
      if (fin) {
        const whole = Buffer.concat(this.parts);
        this.parts = [];
        this.partsSize = 0;
        this.emit('message', this.partsText ? whole.toString('utf8') : whole);
      }
    } else {
      this.fail(1002);
    }
  }

  send(data, opcode = typeof data === 'string' ? 0x1 : 0x2) {
    if (this.closed || this.socket.destroyed) return;
    // A viewer that cannot keep up is dropped; it reconnects and replays.
    if (this.socket.writableLength > MAX_BACKLOG) return this.fail(1008);
    this.write(data, opcode);
  }

  write(data, opcode) {
    const payload = typeof data === 'string' ? Buffer.from(data, 'utf8') : data;
    let head;
    if (payload.length < 126) {
      head = Buffer.from([0x80 | opcode, payload.length]);
    } else if (payload.length < 65536) {
      head = Buffer.alloc(4);
      head[0] = 0x80 | opcode;
      head[1] = 126;
      head.writeUInt16BE(payload.length, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 0x80 | opcode;
      head[1] = 127;
      head.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    this.socket.write(Buffer.concat([head, payload]));
  }

  close(code = 1000) {
    if (this.closed) return;
    this.closed = true;
    const p = Buffer.alloc(2);
    p.writeUInt16BE(code, 0);
    if (!this.socket.destroyed) this.write(p, 0x8);
    this.socket.end();
    setTimeout(() => this.socket.destroy(), 1000).unref();
  }

  fail(code) {
    this.close(code);
  }
}
