/*
 * Drives the measuring run. `config_from` turns the two environment values into a `PerfConfig`,
 * `driver_script` puts its session ids into the page script, and `start` registers the output file
 * and evaluates the script in the window every second. `perf_report` receives the page's result.
 * The script marks the page with `__quarnPerf` before its first await, so repeated evaluations
 * start at most one measurement per page. `DONE` is the only state that the driver thread and the
 * command share.
 */
#include "app/perf.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "app/commands.hpp"
#include "daemon/link.hpp"
#include "sys/adopt_fs.hpp"
#include "util/thread.hpp"
#include "windows/address.hpp"

namespace quarn::perf {

namespace {

// Runs in the page, once per page (the page global `__quarnPerf` remembers
// it). Every wait reads the clock afresh from `performance.now()`, the time
// base of the animation-frame timestamps. The 15 s of frames only append to a
// plain list; everything else is computed after.
constexpr std::string_view kDriver = R"JS((async function () {
  var T = window.__QUARN_IPC__;
  var H = window.__quarn;
  if (window.__quarnPerf || !T || typeof T.invoke !== 'function' || !H ||
      typeof H.sessionIds !== 'function') return;
  window.__quarnPerf = 1;
  var sids = __SIDS__;
  function now() { return performance.now(); }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function pageState() {
    return {visibility: document.visibilityState, focus: document.hasFocus()};
  }
  function deliver(report) {
    return Promise.resolve(T.invoke('perf_report', {report: JSON.stringify(report)}))
        .catch(function () {});
  }
  function fail(error) {
    var s = pageState();
    return deliver({error: error, visibility: s.visibility, focus: s.focus});
  }
  function canvases() { return document.querySelectorAll('.xterm canvas'); }
  function webgl() {
    var n = 0;
    canvases().forEach(function (c) {
      try { if (c.getContext('webgl2')) n++; } catch (e) {}
    });
    return n;
  }
  function known() {
    var ids = H.sessionIds() || [];
    return sids.filter(function (id) { return ids.indexOf(id) >= 0; }).length;
  }

  var deadline = now() + 30000;
  while (known() < sids.length) {
    if (now() > deadline) {
      return fail('sessions not ready: ' + known() + ' of ' + sids.length);
    }
    await sleep(200);
  }
  if (typeof H.split === 'function') H.split(sids.slice(0, 4));
  while (webgl() < 4) {
    if (now() > deadline) return fail('fewer than 4 WebGL canvases: ' + webgl());
    await sleep(200);
  }
  await sleep(2000);

  var intervals = [];
  await new Promise(function (done) {
    var last = now();
    var end = last + 15000;
    function frame(t) {
      intervals.push(t - last);
      last = t;
      if (t < end) requestAnimationFrame(frame); else done();
    }
    requestAnimationFrame(frame);
  });

  intervals.sort(function (a, b) { return a - b; });
  var n = intervals.length;
  function at(p) { return n ? intervals[Math.min(n - 1, Math.floor(p * n))] : null; }
  var s = pageState();
  return deliver({
    frames: n,
    p50: at(0.5),
    p95: at(0.95),
    p99: at(0.99),
    max: n ? intervals[n - 1] : null,
    over50ms: intervals.filter(function (v) { return v > 50; }).length,
    terminals: known(),
    canvases: canvases().length,
    webgl: webgl(),
    userAgent: navigator.userAgent,
    visibility: s.visibility,
    focus: s.focus
  });
})();)JS";

// The script holds it once, as the value of `var sids`; replacing it with a JSON array gives the
// page a plain array literal.
constexpr std::string_view kPlaceholder = "__SIDS__";

}  // namespace

std::optional<PerfConfig> config_from(const char* out, const char* sids) {
  if (!out) return std::nullopt;
  PerfConfig c;
  c.out = std::filesystem::path(std::string(out));
  // Unset or non-UTF-8 `sids` becomes empty text; the loop then yields one empty piece, which is
  // dropped, so `sids` stays empty.
  std::string_view text = sids && link::valid_utf8(sids) ? std::string_view(sids) : std::string_view();
  // Each pass takes the text up to the next comma, or all of it when none is left. Example: "a,,b"
  // gives the pieces "a", "" and "b"; the empty one is dropped, and a trailing comma leaves a
  // final empty piece that ends the loop.
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    if (windows::is_session_id(piece)) c.sids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return c;
}

std::optional<PerfConfig> config() {
  return config_from(std::getenv("QUARN_PERF_OUT"), std::getenv("QUARN_PERF_SIDS"));
}

std::string driver_script(const std::vector<std::string>& sids) {
  std::string array;
  // If serialization throws, the process writes "sids serialize" and aborts, so no script is ever
  // produced without its array.
  try {
    array = shell::json(sids).dump();
  } catch (const std::exception&) {
    std::fputs("sids serialize\n", stderr);
    std::abort();
  }
  std::string script(kDriver);
  // The search resumes after the inserted array, so text inside the array is never searched again
  // and the loop always ends.
  for (auto at = script.find(kPlaceholder); at != std::string::npos;
       at = script.find(kPlaceholder, at + array.size()))
    script.replace(at, kPlaceholder.size(), array);
  return script;
}

void start(const shell::App& app, const shell::Window& window, const PerfConfig& settings) {
  (void)app.manage(PerfOut{settings.out});
  std::string script = driver_script(settings.sids);
  (void)window.set_focus();
  (void)window.set_always_on_top(true);
  // The thread holds its own copies of app, window and script and sleeps first, so the first
  // evaluation comes about a second after `start`.
  spawn_thread([app, window, script = std::move(script)] {
    // An evaluation posted from here only fails when the loop has ended, so
    // the window is looked up first: a closed window ends the driver.
    auto run = [&]() -> Status {
      if (!app.window(window.label())) return fail("window not found");
      return window.eval(script);
    };
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Checked after the sleep: once `perf_report` sets DONE, the thread ends at its next wake-up
      // without evaluating again.
      if (DONE.load()) return;
      // Evaluating every second lets the script start once the daemon page and its helpers exist;
      // an earlier or repeated run returns at once on the script's own checks.
      if (auto st = run(); !st) {
        std::fprintf(stderr, "perf: could not run the driver in the window: %s\n", st.error().c_str());
        std::fflush(stderr);
        return;
      }
    }
  });
}

Status perf_report(const shell::App& app, const shell::Window& window, const std::string& report) {
  // The guard and the PerfOut check come before any write, and DONE is set only after the write
  // succeeds, so a failed write leaves the driver running and Quarn open.
  if (auto st = from_daemon(app, window); !st) return st;
  const PerfOut* out = app.try_state<PerfOut>();
  if (!out) return fail("not in perf mode");
  if (auto st = sys::write_whole(out->path, report); !st) return st;
  DONE.store(true);
  app.exit(0);
  return {};
}

}  // namespace quarn::perf
