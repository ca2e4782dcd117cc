/*
 * Decides at start-up whether an older home (~/.corvel or ~/.hadrix) is moved into the default
 * Quarn home, does the move and records the outcome. locate() stores where the running bundle lies
 * in PLACE, and place() reads it, giving Unplaced until locate() has run. home() uses that place,
 * checks each older home under a HomeLock, asks fate() about the pair and hands movable cases to
 * move_into_place. That function stops the old daemon, sets an unused new home aside, renames,
 * then links the old name back. The result lands in PROBLEM and g_settled, which problem() and
 * settled() read, and the collected notes reach the start log only on a run without a problem.
 */
#include "adopt/home.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <variant>

#include "daemon/home.hpp"
#include "daemon/launch.hpp"
#include "daemon/rpc.hpp"
#include "daemon/start.hpp"
#include "runtime.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/system.hpp"
#include "util/guarded.hpp"

namespace quarn::adopt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Replaced on every call of home(): empty after a run without a problem, otherwise the message to
// show.
Guarded<std::optional<std::string>> PROBLEM;
// True only while the last home() ended without a problem; settled() adds its own checks on top.
std::atomic<bool> g_settled{false};
// Set through set_bundle_note(); the next home() without a problem logs it and clears it.
Guarded<std::optional<std::string>> BUNDLE_NOTE;
// Makes the bundle note reach standard error and the system log at most once, however many runs
// fail, until reset_for_tests().
std::atomic<bool> g_noted{false};

// A busy lock is retried every 50 ms for up to 30 s, which is about 600 tries.
constexpr auto LOCK_EVERY = std::chrono::milliseconds(50);
constexpr auto LOCK_LIMIT = std::chrono::seconds(30);
constexpr auto STOP_LIMIT = std::chrono::seconds(10);

// Replaces single-digit placeholders "{D}" with values[D]. For example "{0}-{1}" with {"a","b"}
// gives "a-b", while "{5}" with two values and "{10}" are copied literally.
std::string fill(std::string_view tmpl, const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // i + 2 < size keeps the closing brace in bounds, and the index check keeps values[] in range.
    if (tmpl[i] == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '}' && tmpl[i + 1] >= '0' &&
        tmpl[i + 1] <= '9' && static_cast<size_t>(tmpl[i + 1] - '0') < values.size()) {
      out += values[static_cast<size_t>(tmpl[i + 1] - '0')];
      // Steps over the digit; the loop's ++i then passes the closing brace.
      i += 2;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// With a pid the message names the exact kill command; without one it only says to stop Corvel.
std::string both_running(const fs::path& old_home, const fs::path& new_home, std::optional<std::uint32_t> pid) {
  std::string how = pid ? "stop Corvel with: kill " + std::to_string(*pid) + " (its agents keep running)"
                        : std::string("stop Corvel");
  return fill(
      "Corvel is still running from {0}, and {1} already holds Quarn data of its own, so Quarn started nothing. "
      "To carry Corvel' sessions over, quit Quarn, move {1} aside and open Quarn again. To keep {1}, {2}, then "
      "click Start in Quarn.",
      {old_home.string(), new_home.string(), how});
}

// Holds an exclusive advisory lock on an older home while it is looked at
// and moved; best effort, bounded. Released when the object goes away.
class HomeLock {
 public:
  // fd_ is filled only on Locked, so if open fails, the lock attempt fails or time runs out, the
  // object holds nothing and callers go on unlocked.
  explicit HomeLock(const fs::path& old_home) {
    auto fd = sys::open_read(old_home);
    if (!fd) return;
    auto deadline = Clock::now() + LOCK_LIMIT;
    while (true) {
      auto got = sys::try_lock_exclusive(fd->get(), old_home);
      if (got == sys::LockTry::Locked) {
        fd_ = std::move(*fd);
        return;
      }
      if (got == sys::LockTry::Failed || Clock::now() >= deadline) return;
      std::this_thread::sleep_for(LOCK_EVERY);
    }
  }

 private:
  sys::Fd fd_;
};

// The set-aside name of an unused new home: "<name>.empty-<seconds>", with
// "-<pid>" appended when that is taken.
fs::path set_aside_name(const fs::path& new_home) {
  // Seconds since the epoch, clamped at 0 so a clock set before the epoch still gives a valid
  // name.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (secs < 0) secs = 0;
  fs::path aside = new_home.parent_path() / (new_home.filename().string() + ".empty-" + std::to_string(secs));
  // Only one fallback is tried: if "<name>.empty-<secs>-<pid>" exists as well, move_exclusive in
  // the caller reports the failure.
  if (sys::exists_here(aside)) aside += "-" + std::to_string(sys::own_pid());
  return aside;
}

void rewrite_config(const fs::path& new_home) {
  // A configuration kept elsewhere (dotfiles) and linked into the home is
  // rewritten where it lies, beside itself, and the link stays as it is.
  fs::path config = new_home / "config.toml";
  // A linked configuration is resolved so the real file is rewritten and the link itself stays
  // untouched.
  if (sys::entry_kind(config) == sys::EntryKind::Link) {
    auto real = sys::real_path(config);
    if (!real) return;
    config = *real;
  }
  // A missing, unreadable or non-regular configuration is left alone, and a failed write is
  // ignored as well.
  if (sys::entry_kind(config) != sys::EntryKind::File) return;
  auto text = sys::read_whole(config);
  if (!text) return;
  std::string changed = rewrite_worktree_root(*text);
  // Writes only when a worktree root was actually replaced.
  if (changed != *text) (void)sys::replace_whole(config, changed);
}

// Moves the older home O into place as N. Returns the problem, if any;
// appends what it did to `notes`.
std::optional<std::string> move_into_place(const fs::path& old_home, const fs::path& new_home, FateKind kind,
                                           std::vector<std::string>& notes) {
  const std::string o = old_home.string();
  const std::string n = new_home.string();

  // 1. The older daemon goes first, and the older login services with it.
  auto outcome = stop_daemon_in(old_home, stoppable, [] { stop_old_agents(); }, STOP_LIMIT);
  // Holds a pid only when the old daemon was stopped; other outcomes, such as no daemon answering,
  // leave it empty.
  std::optional<std::uint32_t> stopped;
  // Each refusal below returns before anything on disk has changed.
  if (auto* still = std::get_if<StillRunning>(&outcome)) {
    return fill(
        "Corvel (pid {0}) is still running from {1} and didn't stop, so Quarn left everything there. Stop it "
        "with: kill {0} (your agents keep running), then click Start in Quarn.",
        {std::to_string(still->pid), o});
  }
  if (auto* refused = std::get_if<Refused>(&outcome)) {
    if (refused->pid) {
      return fill(
          "Process {0} answers on {1}/daemon.sock but doesn't look like Corvel' daemon, so Quarn stopped "
          "nothing and left everything there. If it is Corvel, quit it with: kill {0} (your agents keep "
          "running), then click Start in Quarn.",
          {std::to_string(*refused->pid), o});
    }
    return fill(
        "Something answers on {0}/daemon.sock but doesn't say which process it is, so Quarn stopped nothing "
        "and left everything there. Quit Corvel, then click Start in Quarn.",
        {o});
  }
  // The pid of a stopped daemon only feeds the success note.
  if (auto* done = std::get_if<Stopped>(&outcome)) stopped = done->pid;

  // 2. An unused new home steps aside.
  if (kind == FateKind::Vacant) {
    // A Vacant new home is in the way of the rename in step 4, so it is moved aside first and
    // never removed.
    fs::path aside = set_aside_name(new_home);
    if (auto moved = sys::move_exclusive(new_home, aside); !moved) {
      return fill(
          "Quarn couldn't move the unused {0} aside ({1}), so it left {2} where it is. Move {0} away, then "
          "click Start in Quarn.",
          {n, moved.error(), o});
    }
    notes.push_back(fill("moved the unused {0} aside to {1}", {n, aside.string()}));
  }

  // 3. The marker travels with the home, so a lost link can be made again.
  //    Written in the home itself: a link planted in its place is not
  //    followed.
  const fs::path marker = old_home / "adopted-from";
  // A failed marker write doesn't stop the move; marked only tells the rollbacks below whether to
  // delete it.
  const bool marked = sys::write_file_here(marker, o + "\n").has_value();

  // 4. One rename moves everything; it never replaces anything.
  if (auto moved = sys::move_exclusive(old_home, new_home); !moved) {
    // Removes the marker so the old home is as it was before the failed rename.
    if (marked) (void)sys::remove_file(marker);
    return fill("Quarn couldn't move {0} to {1} ({2}). Nothing was moved; your agents keep running.",
                {o, n, moved.error()});
  }

  // 5. The old name leads to the new home.
  auto linked = sys::make_symlink(new_home, old_home);
  // A failed link can still be fine if another process already made the same link.
  if (!linked && sys::entry_kind(old_home) == sys::EntryKind::Link) {
    // Another copy of the application saw the marker and made the same
    // link (its repair step) between our rename and our link.
    auto there = sys::real_path(old_home);
    auto here = sys::real_path(new_home);
    // Both names resolving to the same directory counts as success.
    if (there && here && *there == *here) linked = {};
  }
  // The configuration is rewritten only once the home sits at its new name and the old name leads
  // there.
  if (linked) {
    rewrite_config(new_home);
    std::string suffix = stopped ? " (stopped its daemon, pid " + std::to_string(*stopped) + ")" : "";
    notes.push_back(fill("moved {0} to {1}; {0} now links to it{2}", {o, n, suffix}));
    return std::nullopt;
  }
  // The old name is still free, so everything is renamed back and the adoption is undone.
  if (!sys::exists_here(old_home)) {
    if (auto back = sys::move_exclusive(new_home, old_home); !back) {
      return fill("Quarn couldn't link {0} to {1} ({2}) or move it back ({3}). Everything is in {1}.",
                  {o, n, linked.error(), back.error()});
    }
    if (marked) (void)sys::remove_file(marker);
    return fill("Quarn couldn't link {0} to {1} ({2}), so it moved everything back to {0}. Your agents keep "
                "running.",
                {o, n, linked.error()});
  }
  // Something took the old name after the rename, so nothing is moved back and the home stays at
  // the new name.
  return fill("Quarn moved {0} to {1} but couldn't link {0} to it ({2}): {0} reappeared, so nothing was rolled "
              "back.",
              {o, n, linked.error()});
}

std::string trim(std::string_view text) { return std::string(trim_space(text)); }

}  // namespace

// ---- Place --------------------------------------------------------------------

Place place() {
  // Before locate() has stored a place, this yields Unplaced.
  const Place* p = PLACE.get();
  return p ? *p : Place::Unplaced;
}

// An unset or empty HOME gives no home, and callers then adopt nothing.
std::optional<fs::path> user_home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return fs::path(h);
}

// Compares path components, skipping empty ones and ".", so "/a/./b/" equals "/a/b". Links and
// ".." are not resolved, and "a/b" differs from "/a/b" because of the root component.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || s == ".") continue;
      out.push_back(s);
    }
    return out;
  };
  return parts(a) == parts(b);
}

// The per-user folder is added only when HOME is known.
std::vector<fs::path> applications_folders(const std::optional<fs::path>& home) {
  std::vector<fs::path> out{"/Applications", "/opt"};
  if (home) out.push_back(*home / "Applications");
  return out;
}

// A component-wise prefix test: "/opt" covers "/opt/X.app" but not "/optx/X.app", and a folder
// equal to the bundle also counts.
bool under_any(const fs::path& bundle, const std::vector<fs::path>& folders) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || s == ".") continue;
      out.push_back(s);
    }
    return out;
  };
  auto b = parts(bundle);
  for (const auto& folder : folders) {
    auto f = parts(folder);
    if (f.size() <= b.size() && std::equal(f.begin(), f.end(), b.begin())) return true;
  }
  return false;
}

// From the resolved executable, e.g. /Applications/Q.app/Contents/MacOS/q, it derives Resources at
// /Applications/Q.app/Contents/Resources and the bundle at /Applications/Q.app. Any failed check
// gives Unplaced.
Place place_of(const fs::path& exe, const std::optional<fs::path>& home) {
  auto real = sys::real_path(exe);
  if (!real) return Place::Unplaced;
  if (!in_app_bundle(*real)) return Place::Unplaced;
  fs::path resources = real->parent_path().parent_path() / "Resources";
  if (!bundled(resources)) return Place::Unplaced;
  fs::path bundle = resources.parent_path().parent_path();
  if (is_translocated(bundle)) return Place::Unplaced;
  // The bundle's path is resolved, so the folders are compared resolved as
  // well: HOME or "/opt" behind a link (as image-based systems have them)
  // still holds an Applications folder.
  std::vector<fs::path> folders;
  for (const auto& folder : applications_folders(home)) {
    folders.push_back(folder);
    // The resolved form is added only when it differs, so each folder matches both as written and
    // as resolved.
    if (auto real_folder = sys::real_path(folder); real_folder && *real_folder != folder) {
      folders.push_back(*real_folder);
    }
  }
  return under_any(bundle, folders) ? Place::InApplications : Place::Elsewhere;
}

// Must run before home(), which reads the stored place through place().
void locate() {
  auto exe = sys::exe_path();
  PLACE.set(exe ? place_of(*exe, user_home()) : Place::Unplaced);
}

// ---- Questions ------------------------------------------------------------------

bool unused(const fs::path& dir) {
  // A directory with neither state.db nor daemon.sock in it; a missing path or a non-directory is
  // never unused.
  return sys::entry_kind(dir) == sys::EntryKind::Directory && !sys::exists_here(dir / "state.db") &&
         !sys::exists_here(dir / "daemon.sock");
}

// A plain text search in Info.plist for either the given identifier or the older fixed one; a
// missing or unreadable plist gives false.
bool ours(const fs::path& bundle, std::string_view identifier) {
  auto text = sys::read_whole(bundle / "Contents" / "Info.plist");
  if (!text) return false;
  return text->find("<string>" + std::string(identifier) + "</string>") != std::string::npos ||
         text->find("<string>dev.corvel.desktop</string>") != std::string::npos;
}

// A missing new home is Fresh. If it exists but is unused, it is Vacant when the old daemon
// answers or old state.db exists, else Both. A used new home with an answering old daemon is
// Running, with its pid, and otherwise Both.
Fate fate(const fs::path& new_home, const fs::path& old_home) {
  if (!sys::exists_here(new_home)) return {FateKind::Fresh, std::nullopt};
  auto answer = ping_in(old_home);
  if (unused(new_home)) {
    if (answer || sys::exists_here(old_home / "state.db")) return {FateKind::Vacant, std::nullopt};
    return {FateKind::Both, std::nullopt};
  }
  if (answer) return {FateKind::Running, answer->pid};
  return {FateKind::Both, std::nullopt};
}

// Only the first occurrence of each older root, spelled exactly with the spaces and quotes shown,
// is replaced.
std::string rewrite_worktree_root(std::string text) {
  static constexpr std::string_view to = "worktreeRoot = \"~/.quarn/worktrees\"";
  for (std::string_view from : {"worktreeRoot = \"~/.corvel/worktrees\"", "worktreeRoot = \"~/.hadrix/worktrees\""}) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

std::optional<std::string> problem() { return PROBLEM.copy(); }

// Also false when HOME is unset, when the home is not a directory, or when the default ~/.quarn is
// still unused while an older home directory exists.
bool settled() {
  if (!g_settled.load()) return false;
  auto uh = user_home();
  if (!uh) return false;
  fs::path n = home_dir();
  std::error_code ec;
  if (!fs::is_directory(n, ec)) return false;
  auto is_dir = [](const fs::path& p) { return sys::entry_kind(p) == sys::EntryKind::Directory; };
  return !(same_path(n, *uh / ".quarn") && unused(n) && (is_dir(*uh / ".corvel") || is_dir(*uh / ".hadrix")));
}

// Adoption applies only to a bundle in an Applications folder that uses the default ~/.quarn.
bool migrates() {
  auto uh = user_home();
  return uh && place() == Place::InApplications && same_path(home_dir(), *uh / ".quarn");
}

void set_bundle_note(std::optional<std::string> note) { BUNDLE_NOTE.replace(std::move(note)); }
std::optional<std::string> bundle_note() { return BUNDLE_NOTE.copy(); }

void reset_for_tests() {
  PLACE.reset_for_tests();
  PROBLEM.replace(std::nullopt);
  BUNDLE_NOTE.replace(std::nullopt);
  g_settled = false;
  g_noted = false;
}

// ---- Copying ----------------------------------------------------------------------

Status copy_tree(const fs::path& source, const fs::path& destination) {
  // Recursive, and it stops at the first failure, leaving a partial copy. Links are recreated with
  // the same target and not followed, and entries of kind Other are skipped.
  switch (sys::entry_kind(source)) {
    case sys::EntryKind::Missing: {
      auto looked = sys::mode_of(source);
      // mode_of is asked only for a better error text; if it succeeds anyway the error is "no such
      // file".
      return fail(looked ? std::string("no such file") : looked.error());
    }
    case sys::EntryKind::Directory: {
      // The directory is made writable first and gets the source's mode only after its contents
      // are copied.
      if (auto made = sys::make_dir(destination, 0777); !made) return made;
      auto names = sys::list_names(source);
      if (!names) return fail(names.error());
      for (const auto& name : *names) {
        if (auto copied = copy_tree(source / name, destination / name); !copied) return copied;
      }
      auto mode = sys::mode_of(source);
      if (!mode) return fail(mode.error());
      return sys::set_mode(destination, *mode);
    }
    case sys::EntryKind::File:
      return sys::copy_file_with_mode(source, destination);
    case sys::EntryKind::Link: {
      auto target = sys::link_target(source);
      if (!target) return fail(target.error());
      return sys::make_symlink(*target, destination);
    }
    case sys::EntryKind::Other:
      return {};
  }
  return {};
}

// ---- The adoption --------------------------------------------------------------------

std::optional<std::string> home() {
  // 1. Without HOME there is nothing to adopt, and nothing to record.
  auto uh = user_home();
  // PROBLEM and g_settled stay as they were.
  if (!uh) return std::nullopt;

  // 2.
  const fs::path n = home_dir();
  const Place p = place();
  std::vector<std::string> notes;
  std::optional<std::string> problem;
  // .corvel is checked before .hadrix, so with both present .corvel is the one handled first.
  const fs::path olds[] = {*uh / ".corvel", *uh / ".hadrix"};
  auto is_dir = [](const fs::path& path) { return sys::entry_kind(path) == sys::EntryKind::Directory; };

  // 3. Only the default home is adopted into, and only from a placed bundle.
  if (same_path(n, *uh / ".quarn") && p != Place::Unplaced) {
    if (p == Place::Elsewhere) {
      // 4. Outside Applications nothing moves; an older home with sessions
      //    is pointed out instead.
      for (const auto& o : olds) {
        if (!is_dir(o)) continue;
        Fate f = fate(n, o);
        // The first older home that is not Both decides: Running gives the both-running problem,
        // and Fresh or Vacant gives the advice to move Quarn.
        if (f.kind == FateKind::Running) {
          problem = both_running(o, n, f.pid);
          break;
        }
        if (f.kind == FateKind::Both) continue;
        problem = fill(
            "Your Corvel sessions are in {0}. Quarn carries them over only when it runs from your Applications "
            "folder: move Quarn there and open it again.",
            {o.string()});
        break;
      }
    } else {
      // 5. A link that was adopted earlier and later lost is made again.
      if (auto marker = sys::read_whole(n / "adopted-from")) {
        std::string from = trim(*marker);
        for (const auto& o : olds) {
          if (from != o.string() || sys::exists_here(o)) continue;
          if (sys::make_symlink(n, o)) {
            notes.push_back(fill("{0} was missing; linked it to {1} again", {o.string(), n.string()}));
          }
        }
      }
      // 6. Each older home, under its lock.
      for (const auto& o : olds) {
        // The lock covers this iteration only and is released before the next older home.
        HomeLock lock(o);
        auto kind = sys::entry_kind(o);
        // An older home that is a link is never moved; a note is added only when it leads
        // somewhere other than the new home.
        if (kind == sys::EntryKind::Link) {
          auto target = sys::real_path(o);
          auto real_n = sys::real_path(n);
          if (!target || !real_n) {
            notes.push_back(fill("{0} is a link that does not lead to {1}; using {1} and leaving {0} alone",
                                 {o.string(), n.string()}));
          } else if (*target != *real_n) {
            notes.push_back(fill("{0} links to {1}, not to {2}; using {2} and leaving {0} alone",
                                 {o.string(), target->string(), n.string()}));
          }
          continue;
        }
        if (kind != sys::EntryKind::Directory) continue;
        Fate f = fate(n, o);
        if (f.kind == FateKind::Running) {
          problem = both_running(o, n, f.pid);
          break;
        }
        if (f.kind == FateKind::Both) {
          notes.push_back(fill("both {0} and {1} exist; using {1} and leaving {0} alone", {o.string(), n.string()}));
          continue;
        }
        // Fresh and Vacant reach here. A failed move ends the loop with its problem, and later
        // older homes are then not looked at.
        problem = move_into_place(o, n, f.kind, notes);
        if (problem) break;
      }
    }
  }

  // 9. Bookkeeping.
  PROBLEM.replace(problem);
  // A problem-free run sets it even when nothing needed moving.
  g_settled = !problem.has_value();

  // 10. The notes go to the start log; the bundle note waits for a run
  //     without a problem, and meanwhile is said once on standard error and
  //     in the system log.
  BUNDLE_NOTE.with_lock([&](std::optional<std::string>& bundle) {
    // On success the bundle note is taken and cleared, so it is logged once, after the notes.
    if (!problem) {
      std::optional<std::string> taken = std::exchange(bundle, std::nullopt);
      for (const auto& note : notes) log_start("quarn: " + note);
      if (taken) log_start("quarn: " + *taken);
    } else if (bundle && !g_noted.exchange(true)) {
      std::string line = "quarn: " + *bundle;
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
      sys::log_notice(line);
    }
  });
  return problem;
}

}  // namespace quarn::adopt
