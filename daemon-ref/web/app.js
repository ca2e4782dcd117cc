// The Quarn page: sessions, terminals and settings. It reaches the desktop
// application only through its command bridge, and keeps working (read-only,
// saying so) when the bridge is absent or a command is refused.
(function () {
  'use strict';

  const SID_RE = /^[A-Za-z0-9_-]{1,64}$/;
  const root = document.getElementById('app');
  const ipc = window.__QUARN_IPC__;
  const hasBridge = !!(ipc && typeof ipc.invoke === 'function');

  function invoke(name, args) {
    if (!hasBridge) return Promise.reject('this page is not open in the Quarn app');
    try {
      return Promise.resolve(ipc.invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(String(e));
    }
  }

  function el(tag, attrs, ...kids) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (k === 'class') e.className = v;
      else e.setAttribute(k, v === true ? '' : v);
    }
    for (const k of kids.flat()) if (k !== null && k !== undefined && k !== false) e.append(k);
    return e;
  }

  // ---- state -------------------------------------------------------------
  let sessions = [];
  let listed = false; // the list has come from the daemon at least once
  let view = { kind: 'list' }; // {kind:'list'} | {kind:'term', ids:[...]} | {kind:'settings'}
  let notice = null; // {text, error}
  let update = null;
  const terms = new Map(); // sid -> TermView

  function titleFor(s) {
    return s ? s.label : '';
  }

  function stateText(state) {
    return { working: 'Working', waiting: 'Waiting', idle: 'Idle', exited: 'Ended' }[state] || state;
  }

  function setNotice(text, error) {
    notice = text ? { text, error: !!error } : null;
    render();
  }

  // ---- title area --------------------------------------------------------
  function bar() {
    const nav = el('nav', {},
      el('button', { class: view.kind === 'list' ? 'current' : '', onclick: () => go('/') }, 'Sessions'),
      el('button', { class: 'accent', onclick: () => newSession() }, 'New session'),
      el('button', { class: view.kind === 'settings' ? 'current' : '', onclick: () => go('/settings') }, 'Settings'));
    const pill = update && !update.installing
      ? el('button', { class: 'update-pill', onclick: () => go('/settings') }, `Update ${update.version}`)
      : null;
    return el('header', { class: 'bar' },
      el('span', { class: 'brand', 'data-quarn-drag-region': true }, 'Quarn'),
      el('span', { class: 'spacer', 'data-quarn-drag-region': true }),
      pill, nav);
  }

  // ---- session list ------------------------------------------------------
  let newForm = null; // {folder, command, picking}

  function listView() {
    const parts = [];
    if (newForm) parts.push(newSessionForm());
    if (sessions.length === 0 && !newForm) {
      parts.push(el('div', { class: 'empty' },
        'No sessions yet. Start one with New session, or drop a project folder here.'));
    }
    parts.push(el('div', { class: 'list' }, sessions.map((s) =>
      el('div', { class: 'card', onclick: () => go(`/s/${s.sid}`) },
        el('div', { class: 'grow' },
          el('div', { class: 'name' }, s.label),
          el('div', { class: 'folder' }, s.command ? `${s.folder} · ${s.command}` : s.folder)),
        el('span', { class: `state ${s.state}` }, stateText(s.state)),
        el('button', {
          class: 'close', title: 'Close this session',
          onclick: (ev) => { ev.stopPropagation(); closeSession(s.sid); },
        }, '×')))));
    return parts;
  }

  function newSessionForm() {
    const folder = el('input', { type: 'text', placeholder: '/path/to/project', value: newForm.folder || '' });
    const command = el('input', { type: 'text', placeholder: 'Command (leave empty for your shell)', value: newForm.command || '' });
    folder.addEventListener('input', () => { newForm.folder = folder.value; });
    command.addEventListener('input', () => { newForm.command = command.value; });
    const choose = el('button', { onclick: () => pickInto() , disabled: !hasBridge }, 'Choose…');
    return el('div', { class: 'new' },
      el('label', {}, 'Project folder'),
      el('div', { class: 'row' }, folder, choose),
      el('label', {}, 'Program'),
      command,
      newForm.why ? el('div', { class: 'notice' }, newForm.why) : null,
      el('div', { class: 'row' },
        el('button', { class: 'accent', onclick: () => startSession(folder.value.trim(), command.value.trim()) }, 'Start'),
        el('button', { onclick: () => { newForm = null; render(); } }, 'Cancel')));
  }

  function pickInto() {
    invoke('pick_folder', newForm && newForm.folder ? { start: newForm.folder } : {}).then((p) => {
      if (typeof p === 'string' && newForm) {
        newForm.folder = p;
        render();
      }
    }, (e) => {
      if (newForm) newForm.why = `The folder chooser isn't available (${e}); type the folder's path.`;
      render();
    });
  }

  // "New session": ask the app for a folder; without the app, type it.
  function newSession() {
    if (view.kind !== 'list') go('/');
    invoke('pick_folder', {}).then((p) => {
      if (typeof p === 'string') {
        newForm = { folder: p, command: '' };
      } else {
        newForm = null;
      }
      render();
    }, (e) => {
      newForm = { folder: '', command: '', why: hasBridge ? `The folder chooser isn't available (${e}); type the folder's path.` : '' };
      render();
    });
  }

  async function startSession(folder, command) {
    if (!folder) return setNotice('Choose a project folder first.', true);
    const r = await fetch('/api/sessions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ folder, command: command || null }),
    });
    const body = await r.json().catch(() => ({}));
    if (!r.ok) return setNotice(body.error || `The session didn't start (${r.status}).`, true);
    newForm = null;
    notice = null;
    upsert(body.session);
    go(`/s/${body.session.sid}`);
    return undefined;
  }

  async function closeSession(sid) {
    await fetch(`/api/sessions/${sid}`, { method: 'DELETE' });
  }

  function upsert(s) {
    if (!sessions.some((x) => x.sid === s.sid)) sessions = [s, ...sessions];
  }

  // ---- terminals ---------------------------------------------------------
  class TermView {
    constructor(sid) {
      this.sid = sid;
      this.node = el('div', { class: 'term' });
      this.term = new window.Terminal({
        fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, monospace',
        fontSize: 13,
        cursorBlink: true,
        scrollback: 5000,
        theme: { background: '#0f1013' },
      });
      this.fit = new window.FitAddon.FitAddon();
      this.term.loadAddon(this.fit);
      this.opened = false;
      this.term.onData((d) => this.sendJson({ i: d }));
      this.term.onResize(({ cols, rows }) => this.sendJson({ r: [cols, rows] }));
      this.observer = new ResizeObserver(() => this.refit());
      this.observer.observe(this.node);
      this.connect();
    }

    open() {
      if (this.opened || !this.node.isConnected) return;
      this.opened = true;
      this.term.open(this.node);
      try {
        const gl = new window.WebglAddon.WebglAddon();
        gl.onContextLoss(() => gl.dispose());
        this.term.loadAddon(gl);
      } catch (e) {
        // no WebGL here: the terminal draws with its DOM renderer
      }
      this.refit();
    }

    refit() {
      if (!this.opened || !this.node.offsetWidth || !this.node.offsetHeight) return;
      try {
        this.fit.fit();
      } catch (e) {
        // not laid out yet
      }
    }

    sendJson(obj) {
      if (this.ws && this.ws.readyState === 1) this.ws.send(JSON.stringify(obj));
    }

    connect() {
      if (this.disposed) return;
      if (listed && !sessions.some((s) => s.sid === this.sid)) {
        this.term.write('\r\n\x1b[2m[this session is closed]\x1b[0m\r\n');
        return;
      }
      const ws = new WebSocket(`ws://${location.host}/api/sessions/${this.sid}/term`);
      ws.binaryType = 'arraybuffer';
      this.ws = ws;
      let fresh = true;
      ws.onopen = () => this.sendJson({ r: [this.term.cols, this.term.rows] });
      ws.onmessage = (ev) => {
        if (typeof ev.data === 'string') {
          let m = {};
          try { m = JSON.parse(ev.data); } catch (e) { return; }
          if ('exit' in m) {
            this.ended = true;
            this.term.write(`\r\n\x1b[2m[the program ended${m.exit === null ? '' : ` with status ${m.exit}`}]\x1b[0m\r\n`);
          }
          return;
        }
        if (fresh) {
          this.term.reset();
          fresh = false;
        }
        this.term.write(new Uint8Array(ev.data));
      };
      ws.onclose = () => {
        if (!this.disposed && !this.ended) setTimeout(() => this.connect(), 1000);
      };
    }

    dispose() {
      this.disposed = true;
      this.observer.disconnect();
      if (this.ws) this.ws.close();
      this.term.dispose();
    }
  }

  function termFor(sid) {
    if (!terms.has(sid)) terms.set(sid, new TermView(sid));
    return terms.get(sid);
  }

  function termView(ids) {
    const grid = el('div', { class: `panes n${ids.length}` }, ids.map((sid) => {
      const s = sessions.find((x) => x.sid === sid);
      const t = termFor(sid);
      return el('div', { class: 'pane', 'data-sid': sid },
        el('div', { class: 'pane-head' },
          el('span', { class: 'name' }, s ? titleFor(s) : sid),
          s ? el('span', { class: `state ${s.state}` }, stateText(s.state)) : null,
          s ? el('span', {}, s.folder) : null),
        t.node);
    }));
    return grid;
  }

  // ---- settings ----------------------------------------------------------
  const settings = { loginItem: null, loginWhy: '', counting: null, countWhy: '', updateWhy: '' };

  function loadSettings() {
    invoke('login_item_enabled').then((on) => { settings.loginItem = !!on; settings.loginWhy = ''; },
      (e) => { settings.loginItem = null; settings.loginWhy = `Not available here: ${e}`; }).then(render);
    invoke('install_count_get').then((on) => { settings.counting = !!on; settings.countWhy = ''; },
      (e) => { settings.counting = null; settings.countWhy = `Not available here: ${e}`; }).then(render);
    refreshUpdate();
  }

  function refreshUpdate() {
    return invoke('update_status').then((u) => { update = u || null; settings.updateWhy = ''; },
      (e) => { update = null; settings.updateWhy = `Quarn can't tell about updates here: ${e}`; }).then(render);
  }

  function toggle(label, value, why, onChange) {
    const box = el('input', { type: 'checkbox', disabled: value === null, checked: value === true });
    box.addEventListener('change', () => onChange(box.checked));
    return [el('label', { class: 'toggle' }, box, label), why ? el('div', { class: 'why' }, why) : null];
  }

  function settingsView() {
    const up = el('section', {}, el('h2', {}, 'Updates'));
    if (update) {
      up.append(el('div', {}, `Quarn ${update.version} is ready to install.`));
      if (update.notes) up.append(el('pre', {}, update.notes));
      up.append(el('button', {
        class: 'accent', disabled: !!update.installing,
        onclick: () => invoke('install_update').then(refreshUpdate, (e) => { settings.updateWhy = String(e); render(); }),
      }, update.installing ? 'Installing…' : 'Install and restart'));
    } else {
      up.append(el('div', {}, settings.updateWhy ? '' : 'Quarn is up to date.'));
    }
    if (settings.updateWhy) up.append(el('div', { class: 'why' }, settings.updateWhy));

    const login = el('section', {}, el('h2', {}, 'Start'),
      toggle('Open Quarn at login', settings.loginItem, settings.loginWhy, (on) => {
        invoke('set_login_item', { on }).then(() => { settings.loginItem = on; settings.loginWhy = ''; },
          (e) => { settings.loginWhy = `Quarn couldn't change this: ${e}`; }).then(render);
      }));
    const count = el('section', {}, el('h2', {}, 'Privacy'),
      toggle('Count this install anonymously', settings.counting, settings.countWhy, (on) => {
        invoke('install_count_set', { on }).then(() => { settings.counting = on; settings.countWhy = ''; },
          (e) => { settings.countWhy = String(e); }).then(render);
      }),
      el('div', { class: 'why' }, 'When Quarn checks for updates it can send a random install id, so that installs can be counted. Nothing else is sent.'));
    const parts = [up, login, count];
    if (!hasBridge) {
      parts.unshift(el('div', { class: 'notice' }, 'These settings belong to the Quarn app: open this page in Quarn to change them.'));
    }
    return el('div', { class: 'settings' }, parts);
  }

  // ---- routing and rendering --------------------------------------------
  function route() {
    const p = location.pathname;
    if (p.startsWith('/s/') && SID_RE.test(p.slice(3))) view = { kind: 'term', ids: [p.slice(3)] };
    else if (p === '/settings') {
      view = { kind: 'settings' };
      loadSettings();
    } else view = { kind: 'list' };
    render();
  }

  function go(path) {
    if (location.pathname !== path) history.pushState(null, '', path);
    route();
  }

  function render() {
    const main = el('main', {});
    if (notice) main.append(el('div', { class: `notice${notice.error ? ' error' : ''}` }, notice.text));
    if (view.kind === 'list') main.append(...listView());
    else if (view.kind === 'settings') main.append(settingsView());
    else main.append(termView(view.ids));
    root.replaceChildren(bar(), main);
    // Terminals that are no longer shown are closed; shown ones open once
    // they are in the page.
    const shown = new Set(view.kind === 'term' ? view.ids : []);
    for (const [sid, t] of terms) {
      if (!shown.has(sid)) {
        t.dispose();
        terms.delete(sid);
      } else {
        t.open();
        t.refit();
      }
    }
    if (view.kind === 'term' && view.ids.length === 1) {
      const t = terms.get(view.ids[0]);
      if (t && t.opened) t.term.focus();
    }
    const s = view.kind === 'term' ? sessions.find((x) => x.sid === view.ids[0]) : null;
    document.title = s ? `${s.label} · Quarn` : 'Quarn';
  }

  // Live session list: a render only when something visible changed.
  // The daemon forgot this window's sign-in (it restarted): sign in again.
  function checkSignedIn() {
    fetch('/api/sessions').then((r) => {
      if (r.status === 401) location.reload();
    }, () => {});
  }

  function listen() {
    const es = new EventSource('/api/events');
    es.onerror = () => {
      if (es.readyState === EventSource.CLOSED) {
        checkSignedIn();
        setTimeout(listen, 2000);
      }
    };
    es.onmessage = (ev) => {
      let m;
      try { m = JSON.parse(ev.data); } catch (e) { return; }
      if (!Array.isArray(m.sessions)) return;
      sessions = m.sessions;
      listed = true;
      if (view.kind === 'term') {
        for (const pane of root.querySelectorAll('.pane')) {
          const s = sessions.find((x) => x.sid === pane.dataset.sid);
          const st = pane.querySelector('.pane-head .state');
          if (s && st) {
            st.className = `state ${s.state}`;
            st.textContent = stateText(s.state);
          }
        }
      } else if (!newForm || view.kind !== 'list') {
        render();
      } else {
        // keep the form's inputs as typed: re-render only the list below it
        const list = root.querySelector('.list');
        if (list) list.replaceWith(listView().find((n) => n.classList.contains('list')));
      }
    };
  }

  // ---- dropping a folder ---------------------------------------------------
  document.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    document.body.classList.add('dropping');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('dropping'));
  document.addEventListener('drop', (ev) => {
    ev.preventDefault();
    document.body.classList.remove('dropping');
    invoke('dropped_paths').then((paths) => {
      if (!Array.isArray(paths) || paths.length === 0) return setNotice('Nothing to open: drop a project folder.', true);
      return startSession(String(paths[0]), '');
    }, (e) => setNotice(`Quarn can't read the dropped folder here (${e}). Use New session instead.`, true));
  });

  // ---- hooks for the desktop application ----------------------------------
  window.__quarn = {
    select(id) {
      if (typeof id === 'string' && SID_RE.test(id)) go(`/s/${id}`);
    },
    updateChanged() {
      refreshUpdate();
    },
    sessionIds() {
      return sessions.map((s) => s.sid);
    },
    split(ids) {
      const list = (Array.isArray(ids) ? ids : []).filter((id) => typeof id === 'string' && SID_RE.test(id)).slice(0, 4);
      if (list.length === 0) return;
      view = { kind: 'term', ids: list };
      render();
    },
  };

  window.addEventListener('popstate', route);
  fetch('/api/sessions').then((r) => {
    if (r.status === 401) location.reload();
    return r.json();
  }).then((m) => {
    if (Array.isArray(m.sessions)) sessions = m.sessions;
    render();
  }, () => {});
  route();
  listen();
  if (hasBridge) refreshUpdate();
})();
