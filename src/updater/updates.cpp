/*
 * Runs update checks and installs. A check builds the feed URL with libcurl's URL API, optionally
 * appending count parameters, and asks the engine for a newer release. It stores that release as
 * pending and refreshes the view, the menu item and the notices through the hooks. install claims
 * the busy flag and takes the pending release. On success it can keep the previous bundle and
 * start its watcher before requesting the restart; on failure it restores the release as pending.
 * start loops checks and installs by itself only when autoinstall allows it and the version is not
 * recorded as failed.
 */
#include "updater/updates.hpp"

#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "sys/system.hpp"
#include "updater/rollback.hpp"
#include "util/thread.hpp"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;

// Deleters that release curl URL handles and curl strings with curl's own functions on every
// return path.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct StrFree {
  void operator()(char* s) const { curl_free(s); }
};

// Parses an absolute URL; the parser's text otherwise.
Result<std::unique_ptr<CURLU, UrlFree>> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return fail("out of memory");
  // Text with no ':' has no scheme and is refused before parsing, e.g. "feed.json".
  if (text.find(':') == std::string::npos) return fail("relative URL without a base");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // A bad-scheme or malformed result for text lacking "://" is reported as a relative URL;
  // otherwise curl's own message is returned below.
  if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_MALFORMED_INPUT) {
    if (text.find("://") == std::string::npos) return fail("relative URL without a base");
  }
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return u;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK) return std::nullopt;
  // Owned only after a successful get, and copied into the returned string before curl_free runs.
  std::unique_ptr<char, StrFree> owned(raw);
  return std::string(raw);
}

bool all_space(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

std::string view_json(const std::optional<UpdateView>& view) {
  if (!view) return "null";
  // ordered_json keeps the keys in the order version, notes, installing; absent notes become JSON
  // null.
  nlohmann::ordered_json j;
  j["version"] = view->version;
  j["notes"] = view->notes ? nlohmann::ordered_json(*view->notes) : nlohmann::ordered_json(nullptr);
  j["installing"] = view->installing;
  return j.dump();
}

EngineOptions engine_options(const shell::Config& config) {
  EngineOptions o;
  o.current_version = config.version;
  o.pubkey = config.updater.pubkey;
  o.require_signed_version = config.updater.require_signed_version;
  return o;
}

std::string configured_feed(const shell::Config& config) {
  return config.updater.endpoints.empty() ? std::string() : config.updater.endpoints.front();
}

// Goes through the same text as status_json and parses it back, so pages see one shape.
nlohmann::json update_status(const Updates& updates) { return nlohmann::json::parse(view_json(updates.view.copy())); }

std::optional<std::string> shown_notes(const std::optional<std::string>& notes) {
  if (!notes || all_space(*notes)) return std::nullopt;
  return notes;
}

// PackageManaged breaks out to the shared return below, which names it.
std::string_view blocker_name(Blocker blocker) {
  switch (blocker) {
    case Blocker::Quote:
      return "Quote";
    case Blocker::NotCanonical:
      return "NotCanonical";
    case Blocker::PackageManaged:
      break;
  }
  return "PackageManaged";
}

// Quote and NotCanonical share the move-to-Applications text.
std::string_view blocker_text(Blocker blocker) {
  if (blocker == Blocker::PackageManaged) return "Quarn was installed by your package manager. Update it there.";
  return "Move Quarn to your Applications folder, open it from there, and choose Restart to Update again.";
}

bool package_managed(const fs::path& bundle) {
  std::error_code ec;
  // An empty bundle counts as not managed instead of looking the mark up relative to the working
  // directory; a lookup error also gives false.
  return !bundle.empty() && fs::is_regular_file(bundle / kPackageManagedMark, ec);
}

// Steps up three parents: "/Applications/Quarn.app/Contents/MacOS/quarn" gives
// "/Applications/Quarn.app". A step that would pass the root returns exe unchanged, e.g. "/quarn".
fs::path bundle_of(const fs::path& exe) {
  fs::path p = exe;
  for (int i = 0; i < 3; ++i) {
    if (!p.has_relative_path() || p.parent_path() == p) return exe;
    p = p.parent_path();
  }
  return p;
}

std::optional<Blocker> blocker_for(const std::optional<fs::path>& exe, const std::optional<fs::path>& canonical) {
  if (!exe) return Blocker::NotCanonical;
  std::string bundle = bundle_of(*exe).string();
  // A quote or backslash anywhere in the bundle path blocks first, even when the canonical path is
  // unknown.
  if (bundle.find_first_of("\"'\\") != std::string::npos) return Blocker::Quote;
  if (!canonical) return Blocker::NotCanonical;
  // exe must equal its canonical form component by component and in length, so a symlink or "..",
  // which canonical resolves away, gives NotCanonical.
  auto a = exe->begin(), b = canonical->begin();
  for (; a != exe->end() && b != canonical->end(); ++a, ++b) {
    if (*a != *b) return Blocker::NotCanonical;
  }
  if (a != exe->end() || b != canonical->end()) return Blocker::NotCanonical;
  return std::nullopt;
}

std::optional<Blocker> this_copy_blocker() {
  auto exe = sys::exe_path();
  if (!exe) return Blocker::NotCanonical;
  // The package mark is checked on the unresolved path, so a managed copy is reported as managed
  // even where resolution would fail.
  if (package_managed(bundle_of(*exe))) return Blocker::PackageManaged;
  std::error_code ec;
  // A failed resolution passes nullopt, which blocker_for turns into NotCanonical unless a quote
  // blocks first.
  auto canonical = fs::canonical(*exe, ec);
  return blocker_for(*exe, ec ? std::nullopt : std::optional<fs::path>(canonical));
}

std::string feed_url(const std::string& configured) {
  if (const char* env = std::getenv("QUARN_UPDATE_FEED")) return env;
  return configured;
}

Result<std::string> check_url(const std::string& feed, const std::optional<Count>& count) {
  auto u = parse_url(feed);
  if (!u) return fail(u.error());
  if (count) {
    for (auto [name, value] : {std::pair{"i", &count->id}, {"v", &count->version}, {"os", &count->os}}) {
      std::string pair = std::string(name) + "=" + *value;
      CURLUcode rc = curl_url_set(u->get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
      if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    }
  }
  auto text = url_part(u->get(), CURLUPART_URL);
  if (!text) return fail("invalid URL");
  return *text;
}

bool autoinstall(const std::string& configured) {
  const char* flag = std::getenv("QUARN_UPDATE_AUTOINSTALL");
  if (!flag || std::string_view(flag) != "1") return false;
  auto u = parse_url(feed_url(configured));
  if (!u) return false;
  auto scheme = url_part(u->get(), CURLUPART_SCHEME);
  auto host = url_part(u->get(), CURLUPART_HOST);
  return scheme && (*scheme == "http" || *scheme == "https") && host && *host == "127.0.0.1";
}

UpdateService::UpdateService(Updates& updates, UpdateHooks hooks, EngineOptions engine, std::string configured_feed)
    : updates_(updates), hooks_(std::move(hooks)), engine_(std::move(engine)),
      configured_feed_(std::move(configured_feed)) {
  // Empty count, blocker and bundle hooks get defaults here, so later calls to them need no null
  // check; the other hooks stay optional and are checked at each use.
  if (!hooks_.count) hooks_.count = [](std::string_view v) { return count_now(v); };
  if (!hooks_.blocker) hooks_.blocker = [] { return this_copy_blocker(); };
  if (!hooks_.bundle) {
    hooks_.bundle = [] {
      auto exe = sys::exe_path();
      return exe ? bundle_of(*exe) : fs::path();
    };
  }
}

void UpdateService::post(const std::string& title, const std::string& body) {
  if (hooks_.post_app) hooks_.post_app(title, body);
}

void UpdateService::set_update(const std::optional<std::string>& version) {
  if (hooks_.set_update) hooks_.set_update(version);
}

void UpdateService::show(std::optional<UpdateView> view) {
  updates_.view.replace(std::move(view));
  if (hooks_.tell_update) hooks_.tell_update();
}

std::string UpdateService::status_json() const { return view_json(updates_.view.copy()); }

Result<std::optional<std::string>> UpdateService::check(bool manual) {
  auto result = check_feed_once(manual);
  // Every outcome, a version, none or an error, replaces the previous LastCheck with its end time.
  LastCheck last{std::chrono::system_clock::now(), std::nullopt, std::nullopt};
  if (!result) last.error = result.error();
  else last.found = *result;
  updates_.last_check.replace(std::move(last));
  return result;
}

Result<std::optional<std::string>> UpdateService::check_feed_once(bool manual) {
  std::string feed = feed_url(configured_feed_);
  auto count = hooks_.count(engine_.current_version);
  auto url = check_url(feed, count);
  if (!url) return fail(url.error());
  if (auto st = check_endpoint(*url); !st) return fail(st.error());

  auto found = check_feed(*url, engine_);
  if (!found) {
    if (manual) post("Couldn't check for updates", found.error());
    return fail(found.error());
  }
  if (!*found) {
    if (manual) post("Quarn is up to date", "");
    return std::optional<std::string>();
  }
  Release release = std::move(**found);
  std::string version = release.version;
  // While an install runs, the found version is returned but pending, the view and the notices are
  // left untouched.
  if (updates_.busy.load()) return std::optional<std::string>(version);

  // Read before posting and set only after it, so each version is announced once unless the check
  // is manual.
  bool fresh = updates_.state.with_lock([&](UpdateState& s) { return s.announced != version; });
  auto notes = shown_notes(release.notes);
  updates_.pending.replace(std::move(release));
  // A copy the package manager installed still learns of releases, but offers
  // no install of its own: the notice says where to update it.
  bool managed = hooks_.blocker() == Blocker::PackageManaged;
  if (!managed) set_update(version);
  show(UpdateView{version, notes, false});
  if (fresh || manual) {
    post("Quarn " + version + " is ready",
         managed ? std::string(blocker_text(Blocker::PackageManaged))
                 : "Choose Restart to Update in the Quarn menu or the menu-bar menu.");
    updates_.state.with_lock([&](UpdateState& s) { s.announced = version; });
  }
  return std::optional<std::string>(version);
}

Status UpdateService::install() {
  bool expected = false;
  // Only one install runs at a time; a caller that loses the exchange returns success at once
  // without doing anything.
  if (!updates_.busy.compare_exchange_strong(expected, true)) return {};
  // A blocked copy clears busy, tells the windows and returns the blocker's name as the error
  // text.
  if (auto blocker = hooks_.blocker()) {
    updates_.busy.store(false);
    if (hooks_.tell_update) hooks_.tell_update();
    post("Quarn can't update itself from here", std::string(blocker_text(*blocker)));
    return fail(std::string(blocker_name(*blocker)));
  }
  // Moves the release out under its lock, leaving pending empty while it installs; with nothing
  // pending the view is hidden.
  auto release = updates_.pending.with_lock([](std::optional<Release>& p) { return std::exchange(p, std::nullopt); });
  if (!release) {
    updates_.busy.store(false);
    show(std::nullopt);
    return {};
  }
  set_update(std::nullopt);
  auto notes = shown_notes(release->notes);
  show(UpdateView{release->version, notes, true});

  fs::path bundle = hooks_.bundle();
  EngineOptions engine = engine_;
  bool kept = false;
  if (hooks_.rollback) {
    // The program's place in the bundle, read before the exchange moves the
    // running one into the kept sibling.
    auto exe = sys::exe_path();
    // The running program's path inside the bundle, e.g. "Contents/MacOS/quarn"; an exe outside
    // the bundle gives a path starting with "..", and then nothing is kept.
    fs::path rel = exe ? exe->lexically_relative(bundle) : fs::path();
    if (!rel.empty() && *rel.begin() != "..") {
      // Called by install_release once the exchange is done; the record names the running version
      // as kept and the release's version as installed, and kept reports whether keep_previous
      // succeeded.
      engine.on_exchanged = [&, rel](const fs::path& tree) {
        kept = bool(keep_previous(tree, bundle, {engine_.current_version, release->version, rel}));
      };
    }
  }
  auto done = install_release(*release, bundle, engine);
  if (done) {
    // Without its watcher, the kept bundle would only wait for nothing.
    if (kept && !start_watch(bundle, hooks_.rollback->limit, hooks_.rollback->args, hooks_.rollback->instance_lock)) {
      std::error_code ec;
      fs::remove_all(kept_path(bundle), ec);
    }
    if (hooks_.restart) hooks_.restart();
    return {};
  }
  // On failure the release returns to pending, busy clears, and the menu item, view and notice
  // come back, so a later install can try again.
  std::string version = release->version;
  updates_.pending.replace(std::move(*release));
  updates_.busy.store(false);
  set_update(version);
  show(UpdateView{version, notes, false});
  post("Couldn't update Quarn", done.error());
  return fail(done.error());
}

void UpdateService::install_in_background() {
  spawn_thread([this] { (void)install(); });
}

void UpdateService::start(std::chrono::milliseconds first, std::chrono::milliseconds every) {
  spawn_thread([this, first, every] {
    std::this_thread::sleep_for(first);
    for (;;) {
      auto found = check(false);
      // Installs by itself only when the check found a version, autoinstall allows it, and that
      // version differs from state.failed; install itself never consults failed.
      if (found && *found && autoinstall(configured_feed_) &&
          updates_.state.with_lock([&](UpdateState& s) { return s.failed != **found; }))
        (void)install();
      std::this_thread::sleep_for(every);
    }
  });
}

}  // namespace quarn::updater
