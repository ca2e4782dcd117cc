import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync } from "node:fs";

const root = new URL("../../", import.meta.url);
const json = (path) => JSON.parse(readFileSync(new URL(path, root), "utf8"));

// Every page command with its two permissions.
const COMMANDS = [
  ["connect", "allow-connect", "deny-connect"],
  ["daemon_status", "allow-daemon-status", "deny-daemon-status"],
  ["diagnostics", "allow-diagnostics", "deny-diagnostics"],
  ["dropped_paths", "allow-dropped-paths", "deny-dropped-paths"],
  ["install_count_get", "allow-install-count-get", "deny-install-count-get"],
  ["install_count_set", "allow-install-count-set", "deny-install-count-set"],
  ["install_service", "allow-install-service", "deny-install-service"],
  ["install_update", "allow-install-update", "deny-install-update"],
  ["login_item_enabled", "allow-login-item-enabled", "deny-login-item-enabled"],
  ["perf_report", "allow-perf-report", "deny-perf-report"],
  ["pick_folder", "allow-pick-folder", "deny-pick-folder"],
  ["runtime_info", "allow-runtime-info", "deny-runtime-info"],
  ["set_login_item", "allow-set-login-item", "deny-set-login-item"],
  ["sign_in", "allow-sign-in", "deny-sign-in"],
  ["start_daemon", "allow-start-daemon", "deny-start-daemon"],
  ["update_status", "allow-update-status", "deny-update-status"],
];

test("the manifest has one allow and one deny per command, and no default set", () => {
  const manifest = json("capabilities/permissions.json");
  assert.deepEqual(Object.keys(manifest), ["permissions"]);
  const expected = COMMANDS.flatMap(([cmd, allow, deny]) => [
    { identifier: allow, allow: [cmd] },
    { identifier: deny, deny: [cmd] },
  ]);
  const byId = (a, b) => a.identifier.localeCompare(b.identifier);
  assert.deepEqual([...manifest.permissions].sort(byId), expected.sort(byId));
});

test("the offline capability reaches exactly the offline page's commands and the two window permissions", () => {
  assert.deepEqual(json("capabilities/offline.json"), {
    identifier: "offline",
    local: true,
    pages: ["/index.html"],
    windows: ["*"],
    permissions: [
      "allow-connect", "allow-daemon-status", "allow-install-service", "allow-runtime-info",
      "allow-start-daemon", "shell:allow-start-dragging", "shell:allow-toggle-maximize",
    ],
  });
  // Every application permission it names is in the manifest.
  const known = new Set(json("capabilities/permissions.json").permissions.map((p) => p.identifier));
  for (const p of json("capabilities/offline.json").permissions)
    assert.ok(p.startsWith("shell:") || known.has(p), p);
});

test("the diagnostics capability reaches the diagnostics command from the diagnostics page only", () => {
  assert.deepEqual(json("capabilities/diagnostics.json"), {
    identifier: "diagnostics",
    local: true,
    pages: ["/diagnostics.html"],
    windows: ["*"],
    permissions: ["allow-diagnostics"],
  });
});

test("the application configuration", () => {
  const conf = json("config/quarn.conf.json");
  const { updater, ...rest } = conf;
  assert.deepEqual(rest, {
    productName: "Quarn",
    version: "0.1.24",
    identifier: "dev.quarn.desktop",
    packageName: "quarn-desktop",
    authors: [],
    description: "",
    frontendDist: "../offline",
    windows: [],
    csp: null,
    icons: ["icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.png"],
  });
  // The front end is found relative to the configuration; the icons from the project root.
  assert.ok(existsSync(new URL("config/../offline/index.html", root)));
  for (const icon of conf.icons) assert.ok(existsSync(new URL(icon, root)), icon);

  assert.deepEqual(Object.keys(updater).sort(), ["endpoints", "pubkey", "requireSignedVersion"]);
  assert.equal(updater.requireSignedVersion, true);
  assert.equal(updater.endpoints.length, 1);
  const feed = new URL(updater.endpoints[0]);
  assert.equal(feed.protocol, "https:");
  assert.equal(feed.pathname, "/mac/latest.json");
  assert.ok(!feed.hostname.endsWith(".invalid"));

  // pubkey: the base64 of a minisign public-key file, a comment line and the key line.
  assert.equal(updater.pubkey.length, 152);
  assert.match(updater.pubkey, /^[A-Za-z0-9+/]+=*$/);
  const lines = Buffer.from(updater.pubkey, "base64").toString("utf8").split("\n");
  assert.equal(lines.length, 3);
  assert.equal(lines[2], "");
  assert.match(lines[0], /^untrusted comment: /);
  const key = Buffer.from(lines[1], "base64");
  assert.equal(key.length, 42); // "Ed", 8-byte key id, 32-byte Ed25519 key
  assert.equal(key.subarray(0, 2).toString("latin1"), "Ed");
});
