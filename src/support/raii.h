// raii.h - ownership helpers for the C-style records of every module.
//
// The modules hand out plain records with one release operation each,
// `x_destroy(T **)`, which releases all the record owns and clears the
// pointer (with the log handle first where the release logs its steps);
// each public header names the owner beside it
// (`using cstring_owner = torvane::owned<cstring, cstring_destroy>`). Call
// sites hold records in these owners so that every early return releases
// them, and use `scope_exit` for clean-up that only a successful path
// cancels ("remove the part files unless the message was delivered").
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace torvane {

// Deleter calling a release operation: a module's destroy, which takes T**
// (the pointer it clears is the deleter's copy), or one taking T* such as
// free. Its result, if any, is ignored here.
template <auto release>
struct releaser {
  template <typename T>
  void operator()(T *p) const noexcept {
    if constexpr (std::is_invocable_v<decltype(release), T *>)
      release(p);
    else
      release(&p);
  }
};

// A record of type T owned until the end of the scope, released by `release`.
template <typename T, auto release>
using owned = std::unique_ptr<T, releaser<release>>;

// The log handle type a destroy(log, T **) reports to.
template <typename F>
struct log_of;
template <typename L, typename... Rest>
struct log_of<void (*)(L *, Rest...)> {
  using type = L;
};

// Deleter for a release that reports to a log handle, destroy(log, &p); it
// carries the handle, null by default (the release then logs nothing).
template <auto destroy>
struct logged_releaser {
  typename log_of<decltype(destroy)>::type *log = nullptr;
  template <typename T>
  void operator()(T *p) const noexcept {
    destroy(log, &p);
  }
};

// A record owned until the end of the scope and released by
// destroy(log, &p) with the log handle given beside it:
// `logged<xml_node, cxml_node_destroy> tree(element, {log})`.
template <typename T, auto destroy>
using logged = std::unique_ptr<T, logged_releaser<destroy>>;

// Runs a callable when the scope ends, unless cancel() was called.
template <typename F>
class scope_exit {
 public:
  explicit scope_exit(F f) noexcept : f_(std::move(f)) {}
  scope_exit(const scope_exit &) = delete;
  scope_exit &operator=(const scope_exit &) = delete;
  ~scope_exit() {
    if (active_) f_();
  }
  void cancel() noexcept { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace torvane
