// Loads the offline page into jsdom with a fake command bridge and a fake clock.
import { JSDOM, VirtualConsole } from "jsdom";
import { readFileSync } from "node:fs";

export const PAGE = readFileSync(new URL("../index.html", import.meta.url), "utf8");

// Lets pending promise callbacks (the page's and the bridge's) run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));

// setTimeout/clearTimeout on a virtual clock that only moves when a test says so.
export class Clock {
  now = 0;
  #timers = [];
  #seq = 0;
  install(window) {
    window.setTimeout = (fn, ms = 0, ...args) => {
      const id = ++this.#seq;
      this.#timers.push({ id, at: this.now + Math.max(0, Number(ms) || 0), fn: () => fn(...args) });
      return id;
    };
    window.clearTimeout = (id) => { this.#timers = this.#timers.filter((t) => t.id !== id); };
    window.setInterval = () => { throw new Error("the page uses no intervals"); };
  }
  // Delays of the timers still to fire, from now.
  pending() { return this.#timers.map((t) => t.at - this.now).sort((a, b) => a - b); }
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      await settle();
      const due = this.#timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.#timers = this.#timers.filter((t) => t !== due);
      this.now = due.at;
      due.fn();
    }
    this.now = end;
    await settle();
  }
}

// window.__QUARN_IPC__: records every call and leaves it open until the test answers it.
export class Bridge {
  calls = [];
  invoke(name, args) {
    return new Promise((resolve, reject) => this.calls.push({ name, args, resolve, reject, open: true }));
  }
  names() { return this.calls.map((c) => c.name); }
  count(name) { return this.calls.filter((c) => c.name === name).length; }
  open(name) { return this.calls.filter((c) => c.name === name && c.open); }
  #take(name) {
    const call = this.open(name)[0];
    if (!call) throw new Error(`no open call of ${name}; calls so far: ${this.names().join(", ")}`);
    call.open = false;
    return call;
  }
  async answer(name, value) { this.#take(name).resolve(value); await settle(); }
  async fail(name, text) { this.#take(name).reject(text); await settle(); }
}

export async function openPage({ bridge = true } = {}) {
  const clock = new Clock(), ipc = new Bridge(), errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (e) => errors.push(e));
  const dom = new JSDOM(PAGE, {
    runScripts: "dangerously",
    virtualConsole,
    beforeParse(window) {
      clock.install(window);
      if (bridge) window.__QUARN_IPC__ = ipc;
    },
  });
  await settle();
  const document = dom.window.document;
  const button = (label) => [...document.querySelectorAll("button")].find((b) => b.textContent === label);
  return {
    dom, window: dom.window, document, clock, ipc, errors, button,
    status: () => document.querySelector('[role="status"]').textContent,
    start: () => button("Start"),
    install: () => document.getElementById("install"),
    note: () => [...document.querySelectorAll("p")].find((p) => p.textContent === "Quarn starts by itself when you open the app."),
  };
}
