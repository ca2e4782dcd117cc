#include "desktop/app_sink.hpp"

#include "desktop/badge.hpp"
#include "desktop/notify.hpp"
#include "desktop/tray.hpp"
#include "windows/offline.hpp"
#include "windows/policy.hpp"

namespace quarn {

void AppSink::up(std::uint16_t port) {
  // A failed grant leaves the daemon's pages without commands; the next
  // "ready" or window opening tries again. The windows move either way: the
  // grant also made the port the live one.
  last_up_ = port;
  (void)windows::grant_origin(app_, port);
  windows::retarget(app_, port);
}

std::optional<std::string> AppSink::badge_text(const link::Summary& summary) {
  if (summary.waiting.empty()) return std::nullopt;
  return std::to_string(summary.waiting.size());
}

void AppSink::show(const link::Summary& summary) {
  bool post = pending_->with_lock([&](Pending& p) {
    p.summary = summary;
    if (p.posted) return false;
    p.posted = true;
    return true;
  });
  if (!post) return;
  auto pending = pending_;
  auto app = app_;
  auto posted = app_.post_main([app, pending] {
    auto next = pending->with_lock([](Pending& p) {
      p.posted = false;
      auto s = std::move(p.summary);
      p.summary.reset();
      return s;
    });
    if (!next) return;
    badge::set(app, badge_text(*next));
    (void)tray::update(app, *next);
  });
  // The loop has ended: nothing will apply it, and nothing needs to.
  if (!posted) pending_->with_lock([](Pending& p) { p.posted = false; });
}

void AppSink::summary(const link::Summary& summary) { show(summary); }

void AppSink::notify(const std::string& sid, const std::string& title, const std::string& body) {
  // A window whose focus cannot be asked counts as not focused.
  for (const auto& w : app_.windows()) {
    auto focused = w.is_focused();
    if (focused && *focused) return;
  }
  notify::post(app_, sid, title, body);
}

void AppSink::down() {
  if (last_up_) app_.state<windows::Live>().clear_if(*last_up_);
}

void AppSink::offline() {
  show(link::Summary{});
  windows::show_offline(app_);
}

}  // namespace quarn
