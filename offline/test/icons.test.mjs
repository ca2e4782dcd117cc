import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { readPng } from "./png.mjs";

const icons = fileURLToPath(new URL("../../icons/", import.meta.url));
const file = (name) => readFileSync(join(icons, name));

test("application icons: RGBA PNGs of their sizes, a dark rounded square on transparency", () => {
  for (const [name, size] of [["32x32.png", 32], ["128x128.png", 128], ["128x128@2x.png", 256], ["icon.png", 512]]) {
    const png = readPng(file(name));
    assert.deepEqual([png.width, png.height, png.depth, png.colour], [size, size, 8, 6], name);
    assert.deepEqual(png.at(0, 0), [0, 0, 0, 0], `${name} corner`);
    assert.deepEqual(png.at(size - 1, size - 1), [0, 0, 0, 0], `${name} corner`);
    assert.deepEqual(png.at(Math.floor(size * 0.5), Math.floor(size * 0.2)), [0x1e, 0x21, 0x27, 255], `${name} square`);
  }
});

test("icon.icns holds PNGs of the sizes its entry types name", () => {
  const icns = file("icon.icns");
  assert.equal(icns.toString("latin1", 0, 4), "icns");
  assert.equal(icns.readUInt32BE(4), icns.length);
  const sizes = { icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic09: 512 };
  const seen = [];
  for (let at = 8; at < icns.length;) {
    const type = icns.toString("latin1", at, at + 4), len = icns.readUInt32BE(at + 4);
    assert.ok(len > 8 && at + len <= icns.length, `${type} length`);
    const png = readPng(icns.subarray(at + 8, at + len));
    assert.deepEqual([png.width, png.height], [sizes[type], sizes[type]], type);
    seen.push(type);
    at += len;
  }
  assert.deepEqual(seen, Object.keys(sizes));
});

test("menu-bar glyph: 44x44, black on transparent, anti-aliased chevron and underscore", () => {
  const png = readPng(file("tray.png"));
  assert.deepEqual([png.width, png.height, png.depth, png.colour], [44, 44, 8, 6]);
  const alpha = (x, y) => png.at(x, y)[3];
  let partial = 0;
  for (let y = 0; y < 44; y++)
    for (let x = 0; x < 44; x++) {
      const [r, g, b, a] = png.at(x, y);
      if (a) assert.deepEqual([r, g, b], [0, 0, 0], `colour at ${x},${y}`);
      if (a > 0 && a < 255) partial++;
      if (y < 12 || y > 31 || x < 10 || x > 34) assert.equal(a, 0, `outside the glyph at ${x},${y}`);
    }
  assert.ok(partial > 20, "edges are anti-aliased");
  for (const [x, y, what] of [[12, 14, "upper point"], [17, 21, "tip"], [19, 22, "tip"], [12, 29, "lower point"],
    [21, 27, "underscore"], [33, 30, "underscore"], [27, 28, "underscore"]])
    assert.equal(alpha(x, y), 255, `${what} at ${x},${y}`);
  for (const [x, y, what] of [[13, 22, "inside the chevron"], [20, 28, "between"], [34, 28, "after the bar"],
    [27, 26, "above the bar"], [27, 31, "below the bar"]])
    assert.equal(alpha(x, y), 0, `${what} at ${x},${y}`);
});

test("the committed icons are what the icon script draws", () => {
  const out = mkdtempSync(join(tmpdir(), "qi."));
  try {
    execFileSync(process.execPath, [join(icons, "make-icons.mjs"), out]);
    for (const name of ["32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.icns", "tray.png"])
      assert.ok(readFileSync(join(out, name)).equals(file(name)), `${name} differs; run node icons/make-icons.mjs`);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
