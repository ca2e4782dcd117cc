#pragma once
// Owning handles for GLib references, so that ownership shows in the type and
// every reference taken is given back on every path.
//
// Thread: a handle is used on the thread that uses the object (for GTK and
// WebKit objects, the main thread).

#include <glib-object.h>

#include <utility>

namespace quarn::shell::gtk {

// One reference to a GObject.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a `_new` result, "transfer full").
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Takes a reference of its own ("transfer none" results kept for later).
  static GObjectPtr ref(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GObjectPtr() {
    if (p_) g_object_unref(p_);
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference up to the caller.
  T* release() { return std::exchange(p_, nullptr); }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// One reference to a boxed or other non-GObject value with its own unref
// function (GBytes, a script message reply, a cairo surface).
template <class T, void (*Unref)(T*)>
class RefPtr {
 public:
  RefPtr() = default;
  explicit RefPtr(T* adopted) : p_(adopted) {}
  RefPtr(const RefPtr&) = delete;
  RefPtr& operator=(const RefPtr&) = delete;
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~RefPtr() {
    if (p_) Unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace quarn::shell::gtk
