#pragma once
// A value reachable only under its own mutex. A thread never holds two Guarded locks at once:
// the second acquisition aborts, which keeps the shared state free of lock-ordering questions.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace orvanta {

namespace detail {
inline thread_local int guarded_locks_held = 0;

struct HeldMark {
  HeldMark() {
    if (guarded_locks_held != 0) {
      std::fputs("programming error: two shared-state locks held at once\n", stderr);
      std::abort();
    }
    ++guarded_locks_held;
  }
  ~HeldMark() { --guarded_locks_held; }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;
};
}  // namespace detail

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f with the value under the lock and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    detail::HeldMark mark;
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T get() const {
    detail::HeldMark mark;
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    detail::HeldMark mark;
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace orvanta
