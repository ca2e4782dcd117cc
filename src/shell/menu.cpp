// Menu items and their accelerators.
#include "shell/shell.hpp"

#include <cctype>

namespace quarn::shell {

// A plain item starts from a default MenuItem; only id, text, accelerator and enabled are set
// here.
MenuItem MenuItem::item(std::string id, std::string text, std::string accelerator, bool enabled) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.accelerator = std::move(accelerator);
  m.enabled = enabled;
  return m;
}

MenuItem MenuItem::separator() { return standard(Predefined::Separator); }

MenuItem MenuItem::standard(Predefined kind, std::string text) {
  MenuItem m;
  m.predefined = kind;
  m.text = std::move(text);
  return m;
}

// Splits on '+', but a '+' that starts a part is kept as text: "Ctrl++" gives the parts "Ctrl" and
// "+" with key "+", while "Ctrl+" ends in an empty part and fails with no key.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '+' && !cur.empty()) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  // Every part but the last is a modifier, matched without case. CmdOrCtrl sets ctrl, Cmd sets
  // super, and a repeated modifier only sets its flag again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      a.ctrl = true;
    } else if (m == "shift") {
      a.shift = true;
    } else if (m == "alt" || m == "option") {
      a.alt = true;
    } else if (m == "cmd" || m == "command" || m == "super" || m == "meta") {
      a.super = true;
    } else {
      return fail("unknown modifier \"" + parts[i] + "\" in \"" + std::string(text) + "\"");
    }
  }
  // The key keeps its written case.
  a.key = parts.back();
  if (a.key.empty()) return fail("no key in \"" + std::string(text) + "\"");
  return a;
}

}  // namespace quarn::shell
