// raii.h - ownership helpers for the C-style records of every module.
//
// The modules hand out plain records with a release operation each
// (cstring_free, cfile_free, cxml_node_free, ...). Call sites hold them in
// `owned<T, release>` so that every early return releases them, and use
// `scope_exit` for clean-up that only a successful path cancels ("remove the
// part files unless the message was delivered").
#pragma once

#include <memory>
#include <utility>

namespace torvane {

// Deleter calling a module's release operation; `release` may take T* and
// return anything (its result is ignored here).
template <auto release>
struct releaser {
  template <typename T>
  void operator()(T *p) const noexcept {
    release(p);
  }
};

// A record of type T owned until the end of the scope, released by `release`.
template <typename T, auto release>
using owned = std::unique_ptr<T, releaser<release>>;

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
