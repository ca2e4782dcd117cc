#include "app/diagnostics.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "adopt/web_data.hpp"
#include "app/version.hpp"
#include "daemon/home_dir.hpp"
#include "daemon/lock.hpp"
#include "daemon/start.hpp"
#include "runtime.hpp"
#include "shell/autostart.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/files.hpp"
#include "sys/ps.hpp"
#include "sys/system.hpp"
#include "updater/count.hpp"
#include "updater/updates.hpp"
#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quarn::diagnostics {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Reading ----------------------------------------------------------------

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trimmed(std::string_view text) { return std::string(trim_space(text)); }

// The value of `key` in an os-release text, without its quotes.
std::string os_release_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

std::string operating_system() {
  std::string name;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = sys::read_file_no_wait(path)) {
      name = os_release_value(*text, "PRETTY_NAME");
      if (name.empty()) name = os_release_value(*text, "NAME");
      break;
    }
  }
  if (name.empty()) name = "unknown";
  if (auto kernel = sys::read_file_no_wait("/proc/sys/kernel/osrelease"); kernel && !trimmed(*kernel).empty())
    name += ", Linux " + trimmed(*kernel);
  return name;
}

std::string session_type() {
  std::string type = env_text("XDG_SESSION_TYPE");
  if (!type.empty()) return type;
  if (!env_text("WAYLAND_DISPLAY").empty()) return "wayland";
  if (!env_text("DISPLAY").empty()) return "x11";
  return "no display";
}

// The Debian package's file list names the program: installed by the
// package manager.
bool package_managed(const fs::path& exe) {
  auto list = sys::read_file_no_wait("/var/lib/dpkg/info/quarn-desktop.list");
  if (!list) return false;
  std::istringstream in(*list);
  std::string line;
  while (std::getline(in, line))
    if (line == exe.string()) return true;
  return false;
}

PingSeen ping_home(const fs::path& home) {
  PingSeen seen;
  fs::path socket = home / "daemon.sock";
  if (!sys::exists_here(socket)) return seen;
  auto started = Clock::now();
  auto reply = rpc(socket, {{"op", "ping"}}, kPingLimitSeconds);
  seen.round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (!reply) {
    // A daemon whose queue stays full past the limit fails the connect with
    // EAGAIN: the limit ran out there too.
    const auto& e = reply.error();
    bool timed_out = e.kind == RpcError::Kind::TimedOut || (e.kind == RpcError::Kind::Os && e.code == EAGAIN);
    seen.outcome = timed_out ? PingSeen::Outcome::TimedOut : PingSeen::Outcome::NoAnswer;
    seen.error = reply.error().message;
    return seen;
  }
  auto info = ping_info_from(*reply);
  if (!info) {
    seen.outcome = PingSeen::Outcome::NoAnswer;
    seen.error = "its answer is not a ping answer";
    return seen;
  }
  seen.outcome = PingSeen::Outcome::Answered;
  seen.info = *info;
  return seen;
}

bool executable_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  return (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
         fs::perms::none;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  std::string path = env_text("PATH");
  std::size_t at = 0;
  while (at <= path.size()) {
    auto colon = path.find(':', at);
    std::string part = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (!part.empty() && part.front() == '/' && executable_file(fs::path(part) / name))
      return fs::path(part) / name;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return std::nullopt;
}

OlderHome look_at(const fs::path& path) {
  OlderHome h;
  h.path = path;
  switch (sys::entry_kind(path)) {
    case sys::EntryKind::Missing: h.kind = OlderHome::Kind::Missing; break;
    case sys::EntryKind::Directory: h.kind = OlderHome::Kind::Folder; break;
    case sys::EntryKind::Link: {
      h.kind = OlderHome::Kind::Link;
      if (auto real = sys::real_path(path)) h.leads_to = *real;
      break;
    }
    default: h.kind = OlderHome::Kind::Other; break;
  }
  return h;
}

// The value of a desktop entry's key, from its first group.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> last_lines(const std::string& text, std::size_t n) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(valid_utf8(line) ? line : std::string("(a line that is not UTF-8 text)"));
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::optional<SystemTime> modified(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(t));
}

// ---- Texts --------------------------------------------------------------------

Section named(const char* title) {
  Section s;
  s.title = title;
  return s;
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

std::string place_text(adopt::Place p) {
  switch (p) {
    case adopt::Place::InApplications: return "yes";
    case adopt::Place::Elsewhere: return "no";
    case adopt::Place::Unplaced: return "no (not a complete bundle)";
  }
  return "no";
}

std::string kind_text(CommandKind k) {
  switch (k) {
    case CommandKind::Daemon: return "a daemon";
    case CommandKind::Desktop: return "the desktop application";
    case CommandKind::Keeper: return "a keeper agent";
    case CommandKind::Holder: return "a terminal holder";
    case CommandKind::Other: return "not a Quarn process";
  }
  return "unknown";
}

std::string older_text(const OlderHome& h, const fs::path& home) {
  switch (h.kind) {
    case OlderHome::Kind::Missing: return "not there";
    case OlderHome::Kind::Folder: return "a folder of its own";
    case OlderHome::Kind::Other: return "something other than a folder or a link";
    case OlderHome::Kind::Link: {
      if (!h.leads_to) return "a link that leads nowhere";
      auto real_home = sys::real_path(home);
      std::string to = h.leads_to->string();
      if (real_home && *real_home == *h.leads_to) return "a link to the Quarn home (" + home.string() + ")";
      return "a link to " + to;
    }
  }
  return "";
}

std::string blocker_text(std::string_view name) {
  if (name == "Quote") return "the bundle's path holds a quote or a backslash";
  if (name == "NotCanonical") return "the program's path is not its canonical path (a link or a relative part)";
  return std::string(name);
}

std::string summary_text(const link::Summary& s) {
  return std::to_string(s.working) + " working, " + std::to_string(s.waiting.size()) + " waiting";
}

Section quarn_section(const Observed& o) {
  Section s = named("Quarn");
  if (!o.bundle) {
    s.level = Level::Attention;
    s.line = "This copy does not run from a Quarn.app bundle, so it has no runtime of its own.";
  } else if (!o.runtime_build) {
    s.level = Level::Problem;
    s.line = "The bundle's runtime is missing or incomplete: Quarn can't start its daemon.";
  } else if (o.read_only) {
    s.level = Level::Attention;
    s.line = "Quarn runs from a read-only place: it can't update itself from there.";
  } else if (o.place == adopt::Place::Elsewhere) {
    s.level = Level::Attention;
    s.line = "Quarn runs outside an Applications folder, so it does not carry earlier products' data over.";
  } else {
    s.line = "Quarn " + o.version + " runs from an Applications folder.";
  }
  s.facts = {
      {"Version", o.version},
      {"Build", o.build},
      {"Report made by", o.in_app ? "the running Quarn" : "quarn-desktop --diagnostics (beside any running Quarn)"},
      {"Program", o.exe ? o.exe->string() : "unknown"},
      {"Bundle", o.bundle ? o.bundle->string() : "none"},
      {"Bundled runtime", o.runtime_build ? "build " + *o.runtime_build : "missing"},
      {"In an Applications folder", place_text(o.place)},
      {"Read-only", yes_no(o.read_only)},
      {"Package-managed", yes_no(o.package_managed)},
      {"Operating system", o.os},
      {"Desktop", o.desktop.empty() ? "unknown" : o.desktop},
      {"Session type", o.session},
      {"Web engine", o.engine.empty() ? "unknown" : o.engine},
  };
  return s;
}

Section daemon_section(const Observed& o) {
  Section s = named("Daemon");
  const auto& p = o.ping;
  const fs::path socket = o.home / "daemon.sock";
  std::string answer;
  switch (p.outcome) {
    case PingSeen::Outcome::NoSocket:
      s.level = Level::Problem;
      s.line = "No daemon runs for this home folder: there is no daemon.sock.";
      answer = "not answering (no daemon.sock)";
      break;
    case PingSeen::Outcome::TimedOut:
      s.level = Level::Problem;
      s.line = "The daemon did not answer within " + std::to_string(kPingLimitSeconds) +
               " s: the time limit ran out.";
      answer = "no answer within " + std::to_string(kPingLimitSeconds) + " s (time limit reached)";
      break;
    case PingSeen::Outcome::NoAnswer:
      s.level = Level::Problem;
      s.line = "No daemon answers on " + socket.string() + " (" + p.error + ").";
      answer = "not answering (" + p.error + ")";
      break;
    case PingSeen::Outcome::Answered: {
      answer = "running";
      std::string port = p.info.port ? std::to_string(*p.info.port) : std::string();
      bool ours = o.runtime_build && p.info.build && *p.info.build == *o.runtime_build;
      if (!p.info.port) {
        s.level = Level::Attention;
        s.line = "A daemon answers but names no port for its web interface.";
      } else if (o.runtime_build && !ours) {
        s.level = Level::Attention;
        s.line = "A daemon of another build (" + p.info.build.value_or("unknown") + ") answers on port " + port +
                 "; Quarn replaces it when it starts.";
      } else if (ours) {
        s.line = "The daemon of this build is running on port " + port + ".";
      } else {
        s.line = "A daemon is running on port " + port + ".";
      }
      break;
    }
  }
  if (p.outcome != PingSeen::Outcome::Answered && o.lock_pid && o.lock_alive)
    s.line += " Process " + std::to_string(*o.lock_pid) + " holds the home's lock.";

  auto or_unknown = [](const std::optional<std::string>& v) { return v ? *v : std::string("unknown"); };
  std::string build = "unknown";
  if (p.info.build) {
    build = *p.info.build;
    if (o.runtime_build) build += *p.info.build == *o.runtime_build ? " (this build's)" : " (not this build's)";
  }
  std::string lock = "none";
  if (o.lock_pid) {
    lock = "pid " + std::to_string(*o.lock_pid);
    if (!o.lock_alive) lock += ", no longer running";
    else if (o.lock_kind) lock += ", " + kind_text(*o.lock_kind);
  }
  std::string agent = !o.agent_running ? "this copy has no agent" : *o.agent_running ? "running" : "not running";
  s.facts = {
      {"Home folder", o.home.string()},
      {"Socket", socket.string() + (o.socket_present ? "" : " (missing)")},
      {"Answer", answer},
  };
  if (p.outcome == PingSeen::Outcome::Answered) {
    s.facts.push_back({"Build", build});
    s.facts.push_back({"Node", or_unknown(p.info.node)});
    s.facts.push_back({"Pid", p.info.pid ? std::to_string(*p.info.pid) : "unknown"});
    s.facts.push_back({"Port", p.info.port ? std::to_string(*p.info.port) : "none"});
  }
  if (p.outcome != PingSeen::Outcome::NoSocket)
    s.facts.push_back({"Ping round trip", std::to_string(p.round_trip.count()) + " ms"});
  s.facts.push_back({"Lock holder", lock});
  s.facts.push_back({"Keeper agent", agent});
  s.facts.push_back({"Terminal keepers", std::to_string(o.keepers)});
  return s;
}

Section stream_section(const Observed& o) {
  Section s = named("Event stream");
  if (!o.in_app) {
    s.level = Level::Attention;
    s.line = "Not known here: only the running Quarn follows the daemon's event stream.";
    return s;
  }
  if (!o.in_app->stream) {
    s.level = Level::Attention;
    s.line = "This run does not follow the daemon's event stream.";
    return s;
  }
  const auto& st = *o.in_app->stream;
  std::string since = st.since ? utc_text(*st.since) : std::string();
  if (st.connected) {
    s.line = "Connected since " + since + ".";
  } else if (st.since) {
    s.level = Level::Problem;
    s.line = "Not connected since " + since + ": three attempts in a row failed.";
  } else {
    s.level = Level::Attention;
    s.line = "Not connected yet.";
  }
  s.facts = {{"State", st.connected ? "connected" : "not connected"},
             {"Since", since.empty() ? "start" : since},
             {"Port announced", st.port ? std::to_string(*st.port) : "none yet"}};
  if (st.last_summary)
    s.facts.push_back({"Last summary", summary_text(*st.last_summary) + (st.summary_at ? " (" + utc_text(*st.summary_at) + ")" : "")});
  else
    s.facts.push_back({"Last summary", "none yet"});
  return s;
}

Section command_section(const Observed& o) {
  Section s = named("Shell command");
  auto stable_real = sys::real_path(o.stable_bin);
  const auto& l = o.system_link;
  std::string link_state;
  bool link_ours = false;
  switch (l.kind) {
    case OlderHome::Kind::Missing: link_state = "not installed"; break;
    case OlderHome::Kind::Folder:
    case OlderHome::Kind::Other: link_state = "a file, not a link"; break;
    case OlderHome::Kind::Link:
      if (!l.leads_to) {
        link_state = "a link that leads nowhere";
      } else {
        link_ours = stable_real && *stable_real == *l.leads_to;
        link_state = "a link to " + l.leads_to->string();
      }
      break;
  }
  std::string sys_path(kSystemCommand);
  if (link_ours) {
    s.line = "`quarn` leads to this home's command.";
  } else if (l.kind == OlderHome::Kind::Missing && !o.on_path) {
    s.level = Level::Attention;
    s.line = "The `quarn` command is not installed: choose Help, Install `quarn` Command\u2026";
  } else if (l.kind == OlderHome::Kind::Missing) {
    s.line = "`quarn` is on the PATH (" + o.on_path->string() + "); the system-wide link is not installed.";
  } else {
    s.level = Level::Attention;
    s.line = sys_path + " is " + link_state + ", not a link to this home's command.";
  }
  if (!o.stable_present) {
    s.level = std::max(s.level, Level::Attention);
    s.line += " The home's command script is not written yet.";
  }
  std::string on_path = "not found";
  if (o.on_path) {
    on_path = o.on_path->string();
    if (o.on_path_leads && *o.on_path_leads != *o.on_path) on_path += " \u2192 " + o.on_path_leads->string();
  }
  s.facts = {{"On the PATH", on_path},
             {"System-wide link", sys_path + ": " + link_state},
             {"Home's command", o.stable_bin.string() + (o.stable_present ? "" : " (missing)")}};
  return s;
}

Section login_section(const Observed& o) {
  Section s = named("Login item");
  bool here = o.login_exec && *o.login_exec == o.login_exec_here;
  if (!o.login_on) {
    s.level = Level::Attention;
    s.line = "Quarn couldn't read the login item (" + o.login_error + ").";
  } else if (!*o.login_on) {
    s.line = "Off: Quarn does not open at login.";
  } else if (here) {
    s.line = "On: this copy of Quarn opens at login.";
  } else {
    s.level = Level::Attention;
    s.line = "On, but its entry does not start this copy of Quarn.";
  }
  s.facts = {{"Login item", !o.login_on ? "unknown" : *o.login_on ? "on" : "off"}};
  if (o.login_exec) {
    s.facts.push_back({"Entry starts", *o.login_exec});
    s.facts.push_back({"Points at this bundle", yes_no(here)});
  }
  return s;
}

Section updates_section(const Observed& o) {
  Section s = named("Updates");
  std::optional<CheckSeen> last = o.in_app ? o.in_app->last_check : std::nullopt;
  std::optional<std::string> failed = o.in_app ? o.in_app->failed_update : std::nullopt;
  if (o.feed.empty()) {
    s.level = Level::Attention;
    s.line = "No update feed is configured.";
  } else if (last && last->error) {
    s.level = Level::Attention;
    s.line = "The last check failed: " + *last->error;
  } else if (o.blocker) {
    s.level = Level::Attention;
    s.line = "This copy can't update itself: " + blocker_text(*o.blocker) + ".";
  } else if (failed) {
    s.level = Level::Attention;
    s.line = "Version " + *failed + " was installed and did not start; Quarn went back to " + o.version + ".";
  } else if (last && last->found) {
    s.line = "Quarn " + *last->found + " is ready to install.";
  } else {
    s.line = "Quarn looks for updates at its feed.";
  }
  std::string check;
  if (!o.in_app) {
    check = "known to the running Quarn only";
  } else if (!last) {
    check = "none yet in this run";
  } else {
    check = utc_text(last->at) + ": " +
            (last->error ? "failed (" + *last->error + ")" : last->found ? "found " + *last->found : std::string("up to date"));
  }
  s.facts = {{"Feed", o.feed.empty() ? "none" : o.feed},
             {"Last check", check},
             {"Blocker", o.blocker ? blocker_text(*o.blocker) : "none"},
             {"Install counting", o.counting ? "on" : "off"}};
  if (failed) s.facts.push_back({"Version that did not start", *failed});
  return s;
}

Section earlier_section(const Observed& o) {
  Section s = named("Earlier products");
  std::optional<std::string> problem = o.in_app ? o.in_app->problem : std::nullopt;
  const OlderHome* still = nullptr;
  for (const auto& h : o.older_homes)
    if (h.kind == OlderHome::Kind::Folder && !still) still = &h;
  if (problem) {
    s.level = Level::Problem;
    s.line = *problem;
  } else if (still) {
    s.level = Level::Attention;
    s.line = still->path.string() + " is still a folder of its own: Quarn carries it over when it runs from an "
             "Applications folder with the default home.";
  } else if (o.adopted_from) {
    s.line = "Carried over from " + *o.adopted_from + (o.adopted_at ? " on " + utc_text(*o.adopted_at) : "") + ".";
  } else {
    s.line = "Nothing to carry over.";
  }
  s.facts.push_back({"Adopted from", o.adopted_from ? *o.adopted_from : "nothing"});
  if (o.adopted_at) s.facts.push_back({"Adopted on", utc_text(*o.adopted_at)});
  for (const auto& h : o.older_homes) s.facts.push_back({h.path.string(), older_text(h, o.home)});
  s.facts.push_back({"In the way", !o.in_app ? "known to the running Quarn only" : problem ? *problem : "nothing"});
  return s;
}

Section files_section(const Observed& o) {
  Section s = named("Files");
  std::size_t present = 0;
  for (const auto& [p, there] : o.web_data) present += there;
  s.line = "Web data: " + std::to_string(present) + " of " + std::to_string(o.web_data.size()) +
           " places in use; the start log " + (o.start_log_present ? "is there." : "is not written yet.");
  static const char* names[] = {"Web engine data", "HTTP storage", "Cookies"};
  for (std::size_t i = 0; i < o.web_data.size(); ++i)
    s.facts.push_back({i < 3 ? names[i] : "Web data",
                       o.web_data[i].first.string() + (o.web_data[i].second ? "" : " (not there)")});
  s.facts.push_back({"Start log", o.start_log.string() + (o.start_log_present ? "" : " (not there)")});
  std::string tail;
  for (const auto& l : o.log_tail) tail += (tail.empty() ? "" : "\n") + l;
  s.facts.push_back({"Last lines of the start log", tail.empty() ? "(none)" : tail});
  return s;
}

// ---- Redaction ------------------------------------------------------------------

const char* const HIDDEN = "[hidden]";

bool name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }
bool value_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == '"' || c == '\'' || c == ';' ||
         c == ',' || c == ')' || c == '<' || c == '>' || c == '#';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "name=value" where the name says secret: the value goes.
std::string hide_named_values(std::string_view text) {
  static const std::vector<std::string> names = {"code",   "token",  "access_token", "refresh_token", "secret",
                                                 "password", "passwd", "pass",        "key",           "apikey",
                                                 "api_key", "auth",   "i",            "cookie",        "session_token",
                                                 "sessionid", "install_id", "installid", "signature", "sig"};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '=' && i > 0) {
      std::size_t start = i;
      while (start > 0 && name_char(static_cast<unsigned char>(text[start - 1]))) --start;
      std::string name = lower(text.substr(start, i - start));
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        out += '=';
        std::size_t end = i + 1;
        while (end < text.size() && !value_end(text[end])) ++end;
        if (end > i + 1) out += HIDDEN;
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// "Cookie: ...", "Set-Cookie: ...", "Authorization: ..." to the end of the line.
std::string hide_headers(std::string text) {
  for (std::string header : {"set-cookie:", "cookie:", "authorization:", "bearer "}) {
    std::size_t from = 0;
    for (;;) {
      std::string low = lower(text);
      auto at = low.find(header, from);
      if (at == std::string::npos) break;
      std::size_t begin = at + header.size();
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      text.replace(begin, end - begin, header.back() == ' ' ? HIDDEN : std::string(" ") + HIDDEN);
      from = begin + 1;
    }
  }
  return text;
}

// "scheme://user:password@host" loses its user information.
std::string hide_user_info(std::string text) {
  std::size_t from = 0;
  for (;;) {
    auto at = text.find("://", from);
    if (at == std::string::npos) break;
    std::size_t begin = at + 3;
    std::size_t end = begin;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && !value_end(text[end]))
      ++end;
    auto amp = text.rfind('@', end);
    if (amp != std::string::npos && amp >= begin && amp < end) {
      text.replace(begin, amp - begin, HIDDEN);
      end = begin + std::string_view(HIDDEN).size() + (end - amp);
    }
    from = end;
  }
  return text;
}

void replace_all(std::string& text, const std::string& from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The home folder written as "~" where it starts a path: followed by "/",
// the end, or a character that cannot continue a file name here.
void tilde_home(std::string& text, const std::string& home) {
  if (home.empty() || home == "/") return;
  std::size_t at = 0;
  while ((at = text.find(home, at)) != std::string::npos) {
    std::size_t after = at + home.size();
    bool ends = after >= text.size() || text[after] == '/' || value_end(text[after]) || text[after] == ':' ||
                (text[after] == '.' && (after + 1 >= text.size() || value_end(text[after + 1])));
    bool starts = at == 0 || !name_char(static_cast<unsigned char>(text[at - 1]));
    if (ends && starts && (at == 0 || text[at - 1] != '~')) {
      text.replace(at, home.size(), "~");
      at += 1;
    } else {
      at = after;
    }
  }
}

// ---- The stream record ------------------------------------------------------------

Guarded<std::optional<StreamSeen>> SEEN;

class WatchedSink : public link::Sink {
 public:
  explicit WatchedSink(std::shared_ptr<link::Sink> inner) : inner_(std::move(inner)) {}
  void up(std::uint16_t port) override {
    SEEN.with_lock([&](std::optional<StreamSeen>& s) {
      if (!s) s.emplace();
      if (!s->connected) s->since = std::chrono::system_clock::now();
      s->connected = true;
      s->port = port;
    });
    inner_->up(port);
  }
  void summary(const link::Summary& summary) override {
    SEEN.with_lock([&](std::optional<StreamSeen>& s) {
      if (!s) s.emplace();
      s->last_summary = summary;
      s->summary_at = std::chrono::system_clock::now();
    });
    inner_->summary(summary);
  }
  void notify(const std::string& sid, const std::string& title, const std::string& body) override {
    inner_->notify(sid, title, body);
  }
  void offline() override {
    SEEN.with_lock([&](std::optional<StreamSeen>& s) {
      if (!s) s.emplace();
      s->connected = false;
      s->since = std::chrono::system_clock::now();
    });
    inner_->offline();
  }

 private:
  std::shared_ptr<link::Sink> inner_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Ok: return "ok";
    case Level::Attention: return "attention";
    case Level::Problem: return "problem";
  }
  return "ok";
}

std::string utc_text(SystemTime at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

Observed observe(const shell::Config& config, shell::Autostart* autostart, std::optional<InApp> in_app,
                 std::string engine) {
  Observed o;
  o.made = std::chrono::system_clock::now();
  o.user_home = adopt::user_home();
  o.in_app = std::move(in_app);

  // Quarn
  o.version = config.version;
  o.build = std::string(build_id());
  if (auto exe = sys::exe_path()) {
    o.exe = *exe;
    auto real = sys::real_path(*exe);
    fs::path resolved = real ? *real : *exe;
    if (in_app_bundle(resolved)) o.bundle = updater::bundle_of(resolved);
    if (auto resources = resources_of_executable(*exe))
      if (auto rt = bundled(*resources)) o.runtime_build = rt->second;
    o.place = adopt::place_of(*exe, o.user_home);
    o.read_only = o.bundle && is_translocated(*o.bundle);
    o.package_managed = package_managed(resolved);
  }
  o.os = operating_system();
  o.desktop = env_text("XDG_CURRENT_DESKTOP");
  o.session = session_type();
  o.engine = std::move(engine);

  // Daemon
  o.home = home_dir();
  o.socket_present = sys::exists_here(o.home / "daemon.sock");
  o.ping = ping_home(o.home);
  o.lock_pid = home_lock_pid(o.home);
  if (o.lock_pid) {
    o.lock_alive = sys::process_exists(*o.lock_pid);
    if (o.lock_alive)
      if (auto line = sys::ps_command_line(*o.lock_pid)) o.lock_kind = classify_command(*line);
  }
  auto all = sys::ps_all_command_lines();
  if (o.bundle && o.runtime_build) {
    fs::path runtime = *o.bundle / "Contents/Resources/runtime";
    if (auto agent = agent_app(runtime))
      o.agent_running = all && agent_running_in(*all, (*agent / "Contents/MacOS/quarn-agent").string());
  }
  if (all) {
    std::istringstream in(*all);
    std::string line;
    while (std::getline(in, line)) o.keepers += classify_command(line) == CommandKind::Keeper;
  }

  // Shell command
  o.on_path = find_on_path("quarn");
  if (o.on_path)
    if (auto real = sys::real_path(*o.on_path)) o.on_path_leads = *real;
  o.stable_bin = o.home / "bin" / "quarn";
  o.stable_present = sys::exists_here(o.stable_bin);
  o.system_link = look_at(fs::path(kSystemCommand));

  // Login item
  if (!autostart) {
    o.login_error = "this run has no login-item plug-in";
  } else if (auto on = autostart->is_enabled()) {
    o.login_on = *on;
  } else {
    o.login_error = on.error();
  }
  if (auto* xdg = dynamic_cast<shell::XdgAutostart*>(autostart)) {
    if (auto path = xdg->entry_path())
      if (auto text = sys::read_file_no_wait(*path)) o.login_exec = entry_value(*text, "Exec");
    if (o.exe) o.login_exec_here = entry_value(xdg->entry_text(*o.exe), "Exec").value_or("");
  }

  // Updates
  o.feed = updater::feed_url(updater::configured_feed(config));
  if (auto b = updater::this_copy_blocker()) o.blocker = std::string(updater::blocker_name(*b));
  o.counting = updater::counting(o.home);

  // Earlier products
  if (auto marker = sys::read_file_no_wait(o.home / "adopted-from"); marker && !trimmed(*marker).empty()) {
    o.adopted_from = trimmed(*marker);
    o.adopted_at = modified(o.home / "adopted-from");
  }
  if (o.user_home)
    for (const char* name : {".corvel", ".hadrix"}) o.older_homes.push_back(look_at(*o.user_home / name));

  // Files
  if (auto roots = adopt::web_roots())
    for (const auto& p : adopt::web_data(*roots, config.identifier)) o.web_data.emplace_back(p, sys::exists_here(p));
  o.start_log = o.home / "logs" / "desktop-start.log";
  if (sys::entry_kind(o.start_log) == sys::EntryKind::File) {
    o.start_log_present = true;
    if (auto text = sys::read_file_no_wait(o.start_log)) o.log_tail = last_lines(*text, kLogLines);
  }

  // The install id is read only to keep it out of the report.
  if (auto id = sys::read_file_no_wait(o.home / "install-id"); id && !trimmed(*id).empty())
    o.secrets.push_back(trimmed(*id));
  return o;
}

std::vector<Section> sections(const Observed& seen) {
  return {quarn_section(seen),   daemon_section(seen),  stream_section(seen),  command_section(seen),
          login_section(seen),   updates_section(seen), earlier_section(seen), files_section(seen)};
}

std::string redact(std::string_view text, const std::optional<fs::path>& user_home,
                   const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& s : secrets)
    if (s.size() >= 4) replace_all(out, s, HIDDEN);
  out = hide_headers(std::move(out));
  out = hide_user_info(std::move(out));
  out = hide_named_values(out);
  if (user_home) {
    std::string home = user_home->string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (auto real = sys::real_path(*user_home); real && real->string() != home) tilde_home(out, real->string());
    tilde_home(out, home);
  }
  return out;
}

std::vector<Section> redacted(std::vector<Section> list, const Observed& seen) {
  auto r = [&](std::string& t) { t = redact(t, seen.user_home, seen.secrets); };
  for (auto& s : list) {
    r(s.line);
    for (auto& f : s.facts) {
      r(f.name);
      r(f.value);
    }
  }
  return list;
}

std::string report_text(const std::vector<Section>& list, SystemTime made) {
  std::string out = "Quarn Diagnostics\nMade " + utc_text(made) + "\n";
  for (const auto& s : list) {
    out += "\n" + s.title + ": " + std::string(level_name(s.level)) + "\n";
    out += "  " + s.line + "\n";
    for (const auto& f : s.facts) {
      if (f.value.find('\n') == std::string::npos) {
        out += "  " + f.name + ": " + f.value + "\n";
        continue;
      }
      out += "  " + f.name + ":\n";
      std::istringstream in(f.value);
      std::string line;
      while (std::getline(in, line)) out += "    " + line + "\n";
    }
  }
  return out;
}

nlohmann::json report_json(const std::vector<Section>& list, SystemTime made) {
  nlohmann::json sections = nlohmann::json::array();
  for (const auto& s : list) {
    nlohmann::json facts = nlohmann::json::array();
    for (const auto& f : s.facts) facts.push_back({f.name, f.value});
    sections.push_back(
        {{"title", s.title}, {"status", std::string(level_name(s.level))}, {"line", s.line}, {"facts", facts}});
  }
  return {{"made", utc_text(made)}, {"sections", sections}, {"text", report_text(list, made)}};
}

std::string report_of(const Observed& seen) { return report_text(redacted(sections(seen), seen), seen.made); }

std::shared_ptr<link::Sink> watch_stream(std::shared_ptr<link::Sink> inner) {
  SEEN.with_lock([](std::optional<StreamSeen>& s) {
    if (!s) s.emplace();
  });
  return std::make_shared<WatchedSink>(std::move(inner));
}

std::optional<StreamSeen> stream_seen() { return SEEN.copy(); }

bool wanted(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--diagnostics") != args.end();
}

std::string command_line_report(const shell::Config& config, std::string engine) {
  std::string name = config.package_name.empty() ? config.identifier : config.package_name;
  shell::XdgAutostart autostart(name, config.product_name, {"--autostart"});
  return report_of(observe(config, &autostart, std::nullopt, std::move(engine)));
}

}  // namespace quarn::diagnostics
