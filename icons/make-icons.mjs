// Draws Quarn's icons and writes them beside this script:
//   32x32.png, 128x128.png, 128x128@2x.png, icon.png (512), icon.icns  the application icon
//   tray.png  the 44x44 menu-bar glyph, black on transparent, used as a template image
// Usage: node icons/make-icons.mjs [output folder]
// Everything is drawn from signed distances (one sample a pixel, anti-aliased over
// one pixel), so the output depends only on this script and zlib.
import { deflateSync } from "node:zlib";
import { writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

// The glyph on a 44-unit grid: a chevron (two round-capped strokes 5 wide) and an underscore.
const CHEVRON = [[13, 15.5], [18, 22], [13, 28.5]];
const STROKE = 2.5; // half width
const UNDERSCORE = [21, 27, 34, 31]; // x0, y0, x1, y1
const SQUARE = "#1e2127", PROMPT = "#e6e6e6", CURSOR = "#61afef";

const clamp = (v, a, b) => Math.min(b, Math.max(a, v));
const cover = (d) => clamp(0.5 - d, 0, 1); // d in pixels, negative inside

function segment(px, py, [ax, ay], [bx, by]) {
  const dx = bx - ax, dy = by - ay;
  const t = clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0, 1);
  return Math.hypot(px - ax - t * dx, py - ay - t * dy);
}
function box(px, py, [x0, y0, x1, y1], r = 0) {
  const hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
  const qx = Math.abs(px - (x0 + x1) / 2) - hx, qy = Math.abs(py - (y0 + y1) / 2) - hy;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}
// Distances to the chevron and the underscore, in grid units, at grid point (gx, gy).
const chevron = (gx, gy) =>
  Math.min(segment(gx, gy, CHEVRON[0], CHEVRON[1]), segment(gx, gy, CHEVRON[1], CHEVRON[2])) - STROKE;
const underscore = (gx, gy) => box(gx, gy, UNDERSCORE);

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// Paints layers (colour, coverage function of the pixel centre) over transparency.
function paint(size, layers) {
  const px = new Uint8Array(size * size * 4);
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) {
      let r = 0, g = 0, b = 0, a = 0; // premultiplied
      for (const [colour, cov] of layers) {
        const c = cov(x + 0.5, y + 0.5);
        if (c <= 0) continue;
        const [cr, cg, cb] = rgb(colour);
        r = cr * c + r * (1 - c); g = cg * c + g * (1 - c); b = cb * c + b * (1 - c); a = c + a * (1 - c);
      }
      const i = (y * size + x) * 4;
      if (a > 0) { px[i] = Math.round(r / a); px[i + 1] = Math.round(g / a); px[i + 2] = Math.round(b / a); }
      px[i + 3] = Math.round(a * 255);
    }
  return px;
}

// The application icon: the glyph on a rounded dark square, on the usual macOS grid
// (a square of 824/1024 of the canvas with corners of 185/1024).
function appIcon(size) {
  const side = (size * 824) / 1024, o = (size - side) / 2, k = side / 44;
  const grid = (f) => (x, y) => cover(f((x - o) / k, (y - o) / k) * k);
  return paint(size, [
    [SQUARE, (x, y) => cover(box(x, y, [o, o, o + side, o + side], (size * 185) / 1024))],
    [PROMPT, grid(chevron)],
    [CURSOR, grid(underscore)],
  ]);
}
const trayGlyph = () =>
  paint(44, [["#000000", (x, y) => cover(Math.min(chevron(x, y), underscore(x, y)))]]);

// PNG, 8-bit RGBA; of the five row filters, the smallest result wins.
const CRC = Array.from({ length: 256 }, (_, n) => {
  for (let k = 0; k < 8; k++) n = n & 1 ? 0xedb88320 ^ (n >>> 1) : n >>> 1;
  return n >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function filtered(px, size, type) {
  const stride = size * 4, out = Buffer.alloc((stride + 1) * size);
  for (let y = 0; y < size; y++) {
    out[y * (stride + 1)] = type;
    for (let i = 0; i < stride; i++) {
      const cur = px[y * stride + i], a = i >= 4 ? px[y * stride + i - 4] : 0;
      const b = y ? px[(y - 1) * stride + i] : 0, c = y && i >= 4 ? px[(y - 1) * stride + i - 4] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][type];
      out[y * (stride + 1) + 1 + i] = (cur - pred) & 0xff;
    }
  }
  return out;
}
function png(px, size) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const idat = [0, 1, 2, 3, 4]
    .map((t) => deflateSync(filtered(px, size, t), { level: 9, memLevel: 9 }))
    .reduce((best, z) => (z.length < best.length ? z : best));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", idat), chunk("IEND", Buffer.alloc(0)),
  ]);
}
// icns: "icns", total length, then (type, length with header, PNG data) per size.
function icns(entries) {
  const parts = entries.map(([type, data]) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, "latin1");
    head.writeUInt32BE(8 + data.length, 4);
    return Buffer.concat([head, data]);
  });
  const head = Buffer.alloc(8);
  head.write("icns", 0, "latin1");
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

const out = process.argv[2] ?? dirname(fileURLToPath(import.meta.url));
mkdirSync(out, { recursive: true });
const app = new Map([16, 32, 64, 128, 256, 512].map((s) => [s, png(appIcon(s), s)]));
const files = {
  "32x32.png": app.get(32),
  "128x128.png": app.get(128),
  "128x128@2x.png": app.get(256),
  "icon.png": app.get(512),
  "icon.icns": icns([["icp4", app.get(16)], ["icp5", app.get(32)], ["icp6", app.get(64)],
    ["ic07", app.get(128)], ["ic08", app.get(256)], ["ic09", app.get(512)]]),
  "tray.png": png(trayGlyph(), 44),
};
for (const [name, data] of Object.entries(files)) writeFileSync(join(out, name), data);
