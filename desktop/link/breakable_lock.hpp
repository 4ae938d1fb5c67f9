// A lock over a value that marks itself broken for good when a holder leaves by an exception.
//
//   BreakableLock<State> guarded;
//   auto held = guarded.lock();             // waits; an error once the lock is broken
//   if (!held) return fail(held.error());   // "poisoned lock: another task failed inside"
//   (*held)->field = ...;                   // released when `held` goes out of scope
//
// A Guard destroyed while an exception unwinds through its holder marks the lock broken; every
// later lock() still takes the lock (so a caller may release it and go on) but reports the
// break: lock() answers the error, lockEvenIfBroken() the guard together with the flag.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace kessimbar::desktop::link {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class BreakableLock {
 public:
  BreakableLock() = default;
  explicit BreakableLock(T value) : value_(std::move(value)) {}
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

  class Guard {
   public:
    explicit Guard(BreakableLock& owner)
        : owner_(&owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->broken_ = true;
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    BreakableLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Takes the lock; the poisoned-lock error (with the lock released again) when it is broken.
  common::Result<Guard> lock() {
    Guard g(*this);
    if (broken_) return common::fail(std::string(kPoisonedLock));
    return g;
  }

  // Takes the lock whatever its state; `broken` tells whether an earlier holder failed.
  std::pair<Guard, bool> lockEvenIfBroken() {
    Guard g(*this);
    const bool b = broken_;
    return {std::move(g), b};
  }

  bool broken() {
    std::lock_guard l(mu_);
    return broken_;
  }

 private:
  std::mutex mu_;
  bool broken_ = false;  // guarded by mu_
  T value_{};
};

}  // namespace kessimbar::desktop::link
