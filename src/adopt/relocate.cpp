#include "adopt/relocate.hpp"

#include <thread>

#include "adopt/home.hpp"
#include "sys/adopt_fs.hpp"
#include "sys/process.hpp"
#include "sys/system.hpp"

namespace quarn::adopt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view OWN_BUNDLE = "Quarn.app";
constexpr std::string_view OLD_BUNDLE = "Corvel.app";

bool relaunch_into(const fs::path& old_bundle, const fs::path& new_bundle, const std::vector<std::string>& args,
                   const std::string& exe_name) {
  (void)wait_for_parent();
  return relaunch_or_restore(old_bundle, new_bundle, handed_on(args), exe_name);
}

// Whether two bundle paths lead to one and the same folder (a link, a bind
// mount): then there is one copy, not two.
bool same_bundle(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> handed_on(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (!a.starts_with("-psn_")) out.push_back(a);
  return out;
}

Status rename_new(const fs::path& from, const fs::path& to) { return sys::move_exclusive(from, to); }

bool wait_for_parent() {
  // An orphan goes to the nearest subreaper, not always to process 1: a
  // parent id other than the one at start means the parent has gone.
  const std::uint32_t first = sys::parent_at_start();
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (true) {
    std::uint32_t now = sys::parent_pid();
    if (now == 1 || now != first) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status reopen(const fs::path& bundle, const std::string& exe_name, const std::vector<std::string>& args) {
  sys::Command cmd;
  cmd.program = bundle / "Contents" / "MacOS" / exe_name;
  cmd.args = args;
  auto child = sys::spawn(std::move(cmd));
  if (!child) return fail(child.error());
  sys::reap_detached(std::move(*child));
  return {};
}

bool relaunch_or_restore(const fs::path& old_bundle, const fs::path& new_bundle, const std::vector<std::string>& args,
                         const std::string& exe_name) {
  // There is no launch service: the new copy is the new executable itself,
  // in a session of its own with quiet streams. The spawn returns once the
  // program has been executed (an executable that cannot be run is the
  // spawn's own error), and from then on the new copy runs the application:
  // this process ends at once rather than watching it, so the new copy's
  // wait for its parent is short, and a copy that ends early (no display) is
  // never started a second time. Only a start that did not happen falls
  // back to the direct start with this process's streams.
  bool started = false;
  sys::Command cmd;
  cmd.program = new_bundle / "Contents" / "MacOS" / exe_name;
  cmd.args = args;
  cmd.in = sys::Stdio::null();
  cmd.out = sys::Stdio::null();
  cmd.err = sys::Stdio::null();
  cmd.group = sys::Group::NewSession;
  if (auto child = sys::spawn(std::move(cmd))) {
    sys::reap_detached(std::move(*child));
    started = true;
  }
  if (!started) started = reopen(new_bundle, exe_name, args).has_value();
  if (started) return true;

  if (auto back = rename_new(new_bundle, old_bundle); !back) {
    set_bundle_note("couldn't start " + new_bundle.string() + " or rename it back (" + back.error() + ")");
  }
  return false;
}

bool bundle_at_launch(std::string_view identifier, const std::vector<std::string>& args) {
  if (!migrates()) return false;
  auto exe = sys::exe_path();
  if (!exe) return false;
  auto real = sys::real_path(*exe);
  if (!real) return false;
  fs::path bundle = real->parent_path().parent_path().parent_path();
  if (bundle.empty() || !real->has_parent_path() || bundle == bundle.root_path()) return false;
  const std::string exe_name = real->filename().string();
  const std::string name = bundle.filename().string();

  if (name == OWN_BUNDLE) {
    fs::path other = bundle.parent_path() / OLD_BUNDLE;
    if (ours(other, identifier) && !same_bundle(bundle, other)) {
      TWO_COPIES.set({bundle, other});
    } else {
      set_bundle_note(std::nullopt);
    }
    return false;
  }
  if (name != OLD_BUNDLE) {
    set_bundle_note(std::nullopt);
    return false;
  }

  const fs::path target = bundle.parent_path() / OWN_BUNDLE;
  if (!sys::exists_here(bundle)) {
    // Another copy renamed our bundle already.
    if (ours(target, identifier)) return relaunch_into(bundle, target, args, exe_name);
    set_bundle_note(std::nullopt);
    return false;
  }
  if (!sys::exists_here(target)) {
    auto renamed = rename_new(bundle, target);
    if (renamed) return relaunch_into(bundle, target, args, exe_name);
    if (!sys::exists_here(bundle) && ours(target, identifier)) return relaunch_into(bundle, target, args, exe_name);
    set_bundle_note("couldn't rename " + bundle.string() + " to " + std::string(OWN_BUNDLE) + " (" +
                    renamed.error() + "); running from where it is");
    return false;
  }
  if (same_bundle(bundle, target)) {
    // "Quarn.app" is a link to this very bundle: one copy, which runs on
    // from where it is.
    set_bundle_note(std::nullopt);
  } else if (ours(target, identifier)) {
    TWO_COPIES.set({bundle, target});
  } else {
    set_bundle_note(target.string() + " isn't Quarn, so " + bundle.string() + " keeps its name");
  }
  return false;
}

std::string two_copies_key(const fs::path& self, const fs::path& other) {
  return "two-copies " + self.string() + " " + other.string();
}

Notice two_copies_text(const fs::path& self, const fs::path& other) {
  Notice n;
  n.title = "Quarn is installed twice";
  if (self.filename() == OLD_BUNDLE) {
    n.body = "This copy is " + self.string() + ", and there is another at " + other.string() +
             ". Quit Quarn, move Corvel.app to the Trash and open Quarn.app. Your sessions keep running.";
  } else {
    n.body = other.string() +
             " is an older copy. Move it to the Trash: opened, it would take over from this one. Your sessions "
             "keep running.";
  }
  return n;
}

void two_copies_notice(const std::optional<fs::path>& data_dir,
                       const std::function<void(const std::string&, const std::string&)>& post) {
  const auto* pair = TWO_COPIES.get();
  if (!pair || !data_dir) return;
  const std::string key = two_copies_key(pair->first, pair->second);
  const fs::path told = *data_dir / "told";
  if (auto text = sys::read_whole(told)) {
    for (const auto& line : lines_of(*text))
      if (line == key) return;
  }
  if (sys::make_dirs(*data_dir, 0777)) (void)sys::append_whole(told, key + "\n");
  Notice n = two_copies_text(pair->first, pair->second);
  post(n.title, n.body);
}

}  // namespace quarn::adopt
