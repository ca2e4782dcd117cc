import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./harness.mjs";

// Every call the page makes carries an empty argument object.
function assertEmptyArgs(p) {
  for (const c of p.ipc.calls) assert.deepEqual({ ...c.args }, {}, `arguments of ${c.name}`);
  assert.deepEqual(p.errors, []);
}

test("texts, controls and look", async () => {
  const p = await openPage();
  const { document: d, window: w } = p;
  assert.equal(d.title, "Quarn");
  assert.equal(d.querySelector("h1").textContent, "Quarn isn\u2019t running");
  assert.ok([...d.querySelectorAll("p")].some((e) => e.textContent ===
    "Your agents are safe: sessions keep running without it. Start it to get back to them."));
  assert.deepEqual([...d.querySelectorAll("button")].map((b) => b.textContent), ["Start", "Install as a service"]);
  assert.equal(p.note().hidden, true);
  assert.equal(p.status(), "");
  assert.ok(d.body.hasAttribute("data-quarn-drag-region"));
  const icon = d.querySelector("svg");
  assert.equal(icon.getAttribute("width"), "44");
  assert.equal(icon.getAttribute("height"), "44");
  // Self-contained: nothing is fetched.
  assert.equal(d.querySelectorAll("[src], link, img, iframe, object, embed").length, 0);

  const css = (el, prop) => w.getComputedStyle(el).getPropertyValue(prop);
  const card = d.querySelector("h1").parentElement;
  for (const [el, prop, value] of [
    [d.body, "user-select", "none"],
    [d.body, "font-size", "14px"],
    [d.querySelector('[role="status"]'), "white-space", "pre-wrap"],
    [card, "width", "min(440px, 90vw)"],
    [card, "box-sizing", "border-box"],
    [card, "padding", "32px"],
    [card, "border-radius", "14px"],
    [p.start(), "background", "var(--accent)"],
  ]) assert.equal(css(el, prop), value, `${el.tagName} ${prop}`);

  const rules = [...d.styleSheets[0].cssRules];
  const light = rules.find((r) => r.selectorText === ":root").style;
  const dark = rules.find((r) => r.conditionText === "(prefers-color-scheme: dark)" ||
    r.media?.mediaText === "(prefers-color-scheme: dark)").cssRules[0].style;
  for (const [name, l, dk] of [
    ["--bg", "#fafafa", "#16181d"], ["--card", "#fff", "#1e2127"], ["--text", "#1e2127", "#e6e6e6"],
    ["--muted", "#6b7280", "#9ca3af"], ["--accent", "#2f6fdd", "#61afef"], ["--border", "#e5e7eb", "#2c313a"],
    ["--warn", "#c2410c", "#fb923c"],
  ]) {
    assert.equal(light.getPropertyValue(name).trim(), l, `light ${name}`);
    assert.equal(dark.getPropertyValue(name).trim(), dk, `dark ${name}`);
  }
  assertEmptyArgs(p);
});

test("on load: runtime_info and the first poll are asked at once", async () => {
  const p = await openPage();
  assert.deepEqual(p.ipc.names().sort(), ["daemon_status", "runtime_info"]);
  assertEmptyArgs(p);
});

test("runtime_info", async (t) => {
  const problem = "Quarn found an older home in ~/.hadrix and could not move it:\npermission denied";
  for (const [name, answer, expect] of [
    ["bundled: no install button, the note shows", { bundled: true, build: "b1", problem: null },
      { install: false, note: true, status: "" }],
    ["not bundled: install button stays", { bundled: false, build: null, problem: null },
      { install: true, note: false, status: "" }],
    ["a problem is shown", { bundled: false, build: null, problem }, { install: true, note: false, status: problem }],
    ["bundled and a problem", { bundled: true, build: "b1", problem }, { install: false, note: true, status: problem }],
  ]) {
    await t.test(name, async () => {
      const p = await openPage();
      await p.ipc.answer("runtime_info", answer);
      assert.equal(p.install() !== null, expect.install);
      assert.equal(p.note().hidden, !expect.note);
      assert.equal(p.status(), expect.status);
      assertEmptyArgs(p);
    });
  }

  await t.test("a problem does not replace an earlier message", async () => {
    const p = await openPage();
    await p.ipc.fail("daemon_status", "socket refused");
    await p.ipc.answer("runtime_info", { bundled: false, build: null, problem });
    assert.equal(p.status(), "socket refused");
  });

  await t.test("its error is ignored", async () => {
    const p = await openPage();
    await p.ipc.fail("runtime_info", "not allowed from this page");
    assert.equal(p.status(), "");
    assert.ok(p.install());
    assert.equal(p.note().hidden, true);
    assertEmptyArgs(p);
  });
});

test("poll: no daemon, again after 1,500 ms", async () => {
  const p = await openPage();
  for (let round = 1; round <= 3; round++) {
    assert.equal(p.ipc.count("daemon_status"), round);
    await p.ipc.answer("daemon_status", false);
    assert.deepEqual(p.clock.pending(), [1500]);
    await p.clock.advance(1499);
    assert.equal(p.ipc.count("daemon_status"), round);
    await p.clock.advance(1);
  }
  assert.equal(p.ipc.count("connect"), 0);
  assert.equal(p.status(), "");
  assertEmptyArgs(p);
});

test("poll: a daemon answers, Connecting\u2026 and connect, again after 3,000 ms", async () => {
  const p = await openPage();
  await p.ipc.answer("daemon_status", true);
  assert.equal(p.status(), "Connecting\u2026");
  assert.equal(p.ipc.open("connect").length, 1);
  assert.deepEqual(p.clock.pending(), [], "no poll while connect runs");
  await p.ipc.answer("connect", null);
  assert.deepEqual(p.clock.pending(), [3000]);
  await p.clock.advance(2999);
  assert.equal(p.ipc.count("daemon_status"), 1);
  await p.clock.advance(1);
  assert.equal(p.ipc.count("daemon_status"), 2);
  assertEmptyArgs(p);
});

test("poll: a failing call is shown as it comes, and the poll goes on after 1,500 ms", async (t) => {
  const text = "Quarn isn't running\n  (second line kept)";
  for (const [name, steps] of [
    ["daemon_status fails", async (p) => p.ipc.fail("daemon_status", text)],
    ["connect fails", async (p) => { await p.ipc.answer("daemon_status", true); await p.ipc.fail("connect", text); }],
  ]) {
    await t.test(name, async () => {
      const p = await openPage();
      await steps(p);
      assert.equal(p.status(), text);
      assert.deepEqual(p.clock.pending(), [1500]);
      await p.clock.advance(1500);
      assert.equal(p.ipc.count("daemon_status"), 2);
      await p.ipc.answer("daemon_status", false); // and it keeps going
      assert.deepEqual(p.clock.pending(), [1500]);
    });
  }
});

// The Start and install tests leave the first poll unanswered, so no poll touches the status line.
test("Start succeeds but no daemon comes: after 10,000 ms the page says so and Start works again", async () => {
  const p = await openPage();
  p.start().click();
  await p.clock.advance(0);
  assert.equal(p.start().disabled, true);
  assert.equal(p.status(), "Starting\u2026");
  assert.equal(p.ipc.count("start_daemon"), 1);
  await p.clock.advance(5000); // the call itself may take a while: the wait starts when it returns
  await p.ipc.answer("start_daemon", null);
  await p.clock.advance(9999);
  assert.equal(p.start().disabled, true);
  assert.equal(p.status(), "Starting\u2026");
  await p.clock.advance(1);
  assert.equal(p.start().disabled, false);
  assert.equal(p.status(), "Quarn did not start. See ~/.quarn/logs/desktop-start.log");
  assertEmptyArgs(p);
});

test("Start fails: the error is shown and Start is enabled at once", async () => {
  const p = await openPage();
  p.start().click();
  const text = "Quarn is still starting (it can take a minute). Try again shortly.";
  await p.ipc.fail("start_daemon", text);
  assert.equal(p.status(), text);
  assert.equal(p.start().disabled, false);
  assert.deepEqual(p.clock.pending(), []);
  p.start().click();
  assert.equal(p.ipc.count("start_daemon"), 2);
});

test("Install as a service: the first click only arms it, the second installs", async () => {
  const p = await openPage();
  const color = () => p.window.getComputedStyle(p.install()).getPropertyValue("color");
  assert.notEqual(color(), "var(--warn)");
  p.install().click();
  await p.clock.advance(0);
  assert.equal(p.install().textContent, "Install and start at login?");
  assert.equal(color(), "var(--warn)");
  assert.equal(p.status(),
    "This adds a LaunchAgent so Quarn starts whenever you log in. Click again to confirm.");
  assert.equal(p.install().disabled, false);
  assert.equal(p.ipc.count("install_service"), 0);

  p.install().click();
  assert.equal(p.install().disabled, true);
  assert.equal(p.status(), "Installing\u2026");
  assert.equal(p.ipc.count("install_service"), 1);
  const result = "Installed ~/Library/LaunchAgents/dev.quarn.daemon.plist\nQuarn starts at login.";
  await p.ipc.answer("install_service", result);
  assert.equal(p.status(), result);
  assertEmptyArgs(p);
});

test("Install as a service fails: the error is shown, the button works again and stays armed", async () => {
  const p = await openPage();
  p.install().click();
  p.install().click();
  const text = "Quarn.app starts Quarn for you: open the app, and turn on Open Quarn at login in Settings.";
  await p.ipc.fail("install_service", text);
  assert.equal(p.status(), text);
  assert.equal(p.install().disabled, false);
  assert.equal(p.install().textContent, "Install and start at login?");
  p.install().click();
  assert.equal(p.ipc.count("install_service"), 2);
});

test("in a plain browser, without the bridge, the page loads quietly", async () => {
  const p = await openPage({ bridge: false });
  p.start().click();
  p.install().click();
  await p.clock.advance(20000);
  assert.deepEqual(p.errors, []);
  assert.equal(p.status(), "");
});
