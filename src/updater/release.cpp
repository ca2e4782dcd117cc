/*
 * Reads the update feed's release document for this machine. platform_keys builds the keys to look
 * for from uname; parse_release validates the document, using rfc3339 for the optional date, and
 * takes the first platform entry found among those keys; newer compares the release's version with
 * the running one. Nothing keeps state between calls.
 */
#include "updater/release.hpp"

#include <nlohmann/json.hpp>
#include <regex>
#include <sys/utsname.h>

namespace quarn::updater {

std::vector<std::string> platform_keys() {
  // Falls back to x86_64 when uname fails; "arm64" and "amd64" map to "aarch64" and "x86_64", and
  // any other machine name is used as given, so "riscv64" gives "linux-riscv64-app" then
  // "linux-riscv64".
  std::string arch = "x86_64";
  struct utsname u;
  if (uname(&u) == 0) {
    std::string m = u.machine;
    if (m == "aarch64" || m == "arm64") arch = "aarch64";
    else if (m == "x86_64" || m == "amd64") arch = "x86_64";
    else arch = m;
  }
  return {"linux-" + arch + "-app", "linux-" + arch};
}

bool rfc3339(std::string_view text) {
  // Static, so the pattern is built once; groups 9 and 10 hold a numeric offset's hours and
  // minutes and match nothing for "Z".
  static const std::regex form(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, form)) return false;
  auto num = [&](int i) { return std::stoi(m[i].str()); };
  int month = num(2), day = num(3), hour = num(4), minute = num(5), second = num(6);
  // A second of 60 is allowed, for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  // "+24:00" fails on the hours and "+02:60" on the minutes.
  if (m[9].matched && (num(9) > 23 || num(10) > 59)) return false;
  return true;
}

Result<Release> parse_release(std::string_view json_text, const std::vector<std::string>& keys) {
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  auto invalid = [] { return fail(std::string(kInvalidFeed)); };
  if (doc.is_discarded() || !doc.is_object()) return invalid();

  Release r;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return invalid();
  auto semver = parse_semver(version->get<std::string>());
  if (!semver) return invalid();
  // Stored as the parsed version's text rather than the raw string.
  r.version = semver->text();

  // A null notes or pub_date counts as absent; any other value that is not a string fails the
  // whole document.
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return invalid();
    r.notes = notes->get<std::string>();
  }
  if (auto date = doc.find("pub_date"); date != doc.end() && !date->is_null()) {
    if (!date->is_string() || !rfc3339(date->get<std::string>())) return invalid();
    r.pub_date = date->get<std::string>();
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return invalid();

  // Keys are tried in order and the first present wins; a present but malformed entry fails the
  // document instead of falling back to the next key.
  for (const auto& key : keys) {
    auto entry = platforms->find(key);
    if (entry == platforms->end()) continue;
    if (!entry->is_object()) return invalid();
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
      return invalid();
    }
    r.url = url->get<std::string>();
    r.signature = signature->get<std::string>();
    r.platform = key;
    return r;
  }
  if (keys.size() == 1) {
    return fail("the platform `" + keys[0] + "` was not found in the response `platforms` object");
  }
  // Keys {"linux-x86_64-app", "linux-x86_64"} give ["linux-x86_64-app", "linux-x86_64"] in the
  // message; no keys at all give "[]".
  std::string tried = "[";
  for (size_t i = 0; i < keys.size(); ++i) tried += (i ? ", \"" : "\"") + keys[i] + "\"";
  tried += "]";
  return fail("None of the fallback platforms `" + tried + "` were found in the response `platforms` object");
}

bool newer(const Release& release, std::string_view current) {
  auto a = parse_semver(release.version);
  auto b = parse_semver(current);
  // A version that does not parse on either side counts as not newer.
  return a && b && compare(*a, *b) > 0;
}

}  // namespace quarn::updater
