#pragma once
// The menu-bar item "quarn" (on Linux a status-notifier item): the glyph,
// the working and waiting counts beside it, a tooltip that says the same in
// words, and a menu listing the waiting sessions (one click opens the
// session), "Open Quarn", a ready update and "Quit Quarn".
//
// The item always shows the pair (LAST, AVAILABLE) as of the latest
// `update` or `set_update`. Each of the two has its own lock, held only to
// copy or replace it, never while the item is changed, and never together.

#include <optional>
#include <string>
#include <vector>

#include "daemon/link.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarn::tray {

inline constexpr const char* ID = "quarn";

// The item's texts for a summary: the text beside the icon (none: no text)
// and the tooltip. Pure.
struct Texts {
  std::optional<std::string> title;
  std::string tooltip;
  bool operator==(const Texts&) const = default;
};
Texts texts(const link::Summary& summary);

// Creates the item with the glyph (a template image), the tooltip "Quarn"
// and the empty summary's menu; the menu opens on a left click too. Main
// thread; once, from the set-up step.
Status build(const shell::App& app);

// The item's menu for a summary, with the update item when `available`
// holds a version and the bundle is usable (set, not translocated). Pure
// apart from reading AVAILABLE and BUNDLE. Any thread.
Result<std::vector<shell::MenuItem>> menu(const shell::App& app, const link::Summary& summary);

// Stores the summary in LAST and applies it. Main thread (posted there by
// the event link's sink); the caller drops the error.
Status update(const shell::App& app, const link::Summary& summary);

// Applies a summary to the item: text, tooltip, menu. Without the item it
// does nothing. Any thread (the shell carries changes to the main thread).
Status rebuild(const shell::App& app, const link::Summary& summary);

// Records the ready update's version (none clears it), applies LAST again
// (on the main thread) and refreshes the application menu. Called by the
// updater; any thread; does not wait.
void set_update(const shell::App& app, std::optional<std::string> version);

// A copy of AVAILABLE: the version of the update ready to be installed.
// Any thread.
std::optional<std::string> available();

// A copy of LAST. Any thread.
link::Summary last();

// An item's action, by its identifier. Main thread (the shell's menu
// event); never blocks: slow work goes to a worker.
void on_event(const shell::App& app, const std::string& id);

// Tests only: forgets LAST and AVAILABLE.
void reset_for_tests();

}  // namespace quarn::tray
