#pragma once
// The full-screen mark: the page's root element carries the attribute
// "data-fullscreen" while its window is in full screen, so that the page can
// lay out its own title area. The mark is set after every page load and kept
// current on every resize and every change of the window's state (full screen
// on or off need not change the size), with one second look 900 ms after the
// first of a burst (a full-screen animation ends after its resizes).

#include <chrono>
#include <string>

#include "shell/shell.hpp"

namespace quarn::windows {

inline constexpr std::chrono::milliseconds RECHECK_DELAY{900};

// "document.documentElement.toggleAttribute('data-fullscreen', true|false)".
std::string fullscreen_script(bool on);

// Asks the window whether it is in full screen (an error counts as no) and
// marks its page accordingly; an evaluation error is dropped. Any thread (off
// the main thread the question waits up to 2 s for it).
void tell_fullscreen(const shell::Window& window);

// A resize or a state change of the labelled window: the mark at once, and, unless a second
// look for this window is pending already (`RECHECK`), a thread that looks
// again after RECHECK_DELAY. A window that is gone is ignored. Main thread.
void resized(const shell::App& app, const std::string& label);

}  // namespace quarn::windows
