/*
 * Reads one integer from an XML property list without a general XML parser. A Cursor walks the
 * tags in order, skipping declarations, comments and the document type, and collects the text
 * between tags. plist_integer expects plist, then dict, then walks key and value pairs. It skips
 * whole values whose key doesn't match and parses the first matching integer. speaks_keep_protocol
 * reads the file through read_small_regular, capped at 1 MiB, and tries two keys in turn.
 */
#include "plist.hpp"
#include "small_file.hpp"

#include <charconv>

namespace agent {
namespace {

// Info.plist files are small; anything larger is not one of ours.
constexpr size_t plist_max = 1 << 20;

struct Tag {
  std::string name;
  bool closing = false;
  bool empty = false;  // <true/>
};

// A cursor over the markup: skips the declaration, comments and the
// document type, and hands out tags and the text between them.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  // The next tag, with the text before it in `text`; nullopt at the end or
  // on malformed markup.
  std::optional<Tag> next(std::string* text = nullptr) {
    for (;;) {
      auto open = s_.find('<', i_);
      if (open == std::string_view::npos) return std::nullopt;
      // Text on both sides of a skipped comment is joined: for <key>A<!--x-->B</key> the key text
      // becomes AB.
      if (text) text->append(s_.substr(i_, open - i_));
      std::string_view rest = s_.substr(open);
      if (rest.starts_with("<!--")) {
        if (!skip_past(open, "-->")) return std::nullopt;
        continue;
      }
      if (rest.starts_with("<?")) {
        if (!skip_past(open, "?>")) return std::nullopt;
        continue;
      }
      if (rest.starts_with("<!")) {
        if (!skip_past(open, ">")) return std::nullopt;
        continue;
      }
      auto close = s_.find('>', open);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view body = s_.substr(open + 1, close - open - 1);
      i_ = close + 1;
      Tag tag;
      if (body.starts_with('/')) {
        tag.closing = true;
        body.remove_prefix(1);
      }
      // A trailing slash marks a self-closing tag; attributes after the first whitespace are
      // dropped from the name.
      if (body.ends_with('/')) {
        tag.empty = true;
        body.remove_suffix(1);
      }
      auto end = body.find_first_of(" \t\r\n");
      tag.name = std::string(body.substr(0, end));
      if (tag.name.empty()) return std::nullopt;
      return tag;
    }
  }

  // Skips the rest of the element opened by `tag` (already read).
  bool skip_element(const Tag& tag) {
    if (tag.empty) return true;
    // Closing tags are not matched by name: <array><string>a</string></array> goes through depths
    // 1, 2, 1, 0.
    int depth = 1;
    while (depth > 0) {
      auto t = next();
      if (!t) return false;
      if (t->closing) {
        --depth;
      } else if (!t->empty) {
        ++depth;
      }
    }
    return true;
  }

 private:
  bool skip_past(size_t from, std::string_view end) {
    auto at = s_.find(end, from);
    if (at == std::string_view::npos) return false;
    i_ = at + end.size();
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::string decode_entities(std::string_view text) {
  // Only these five named entities are decoded; numeric and unknown references pass through as
  // written.
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool done = false;
    if (text[i] == '&') {
      for (auto [name, c] : entities) {
        if (text.substr(i).starts_with(name)) {
          out.push_back(c);
          i += name.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(text[i++]);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<long long> plist_integer(std::string_view text, std::string_view key) {
  Cursor cursor(text);
  auto root = cursor.next();
  if (!root || root->closing || root->empty || root->name != "plist") return std::nullopt;
  auto dict = cursor.next();
  if (!dict || dict->closing || dict->empty || dict->name != "dict") return std::nullopt;
  for (;;) {
    auto k = cursor.next();
    // A closing tag here, normally </dict>, or anything but a key ends the search with nullopt.
    if (!k || k->closing || k->name != "key" || k->empty) return std::nullopt;  // end of the dictionary
    std::string key_text;
    auto k_end = cursor.next(&key_text);
    if (!k_end || !k_end->closing || k_end->name != "key") return std::nullopt;
    auto value = cursor.next();
    if (!value || value->closing) return std::nullopt;
    // Keys are compared after entity decoding; the first match decides, even when a later
    // duplicate holds an integer.
    if (decode_entities(key_text) != key) {
      if (!cursor.skip_element(*value)) return std::nullopt;
      continue;
    }
    if (value->name != "integer" || value->empty) return std::nullopt;
    std::string number;
    auto v_end = cursor.next(&number);
    if (!v_end || !v_end->closing || v_end->name != "integer") return std::nullopt;
    std::string_view digits = trim(number);
    // A leading plus is dropped; from_chars handles a minus itself, so <integer> -3 </integer>
    // gives -3.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long long result = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
    // Trailing characters, an empty number or a value beyond long long reject it.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return result;
  }
}

bool speaks_keep_protocol(const std::string& info_plist_path) {
  auto text = read_small_regular(info_plist_path, plist_max);
  if (!text) return false;
  for (std::string_view key : {"QuarnKeeperProtocol", "CorvelKeeperProtocol"}) {
    if (auto v = plist_integer(*text, key)) {
      // A value of 0 or below for the first key does not stop the search; the second key is still
      // tried.
      if (*v > 0) return true;
    }
  }
  return false;
}

}  // namespace agent
