/*
 * Counts the Lock objects of each key under tableMu_, but waits on the key's own mutex with
 * tableMu_ released, so a long wait for one key does not hold up the others. join() adds a user
 * before the wait starts, which keeps the map iterator inside a Lock valid until leave().
 */
#include "common/keyed_locks.hpp"

#include <utility>

namespace kessimbar::common {

KeyedLocks::Lock::Lock(Lock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      entry_(other.entry_),
      owns_(std::exchange(other.owns_, false)) {}

KeyedLocks::Lock::~Lock() {
  if (owner_ == nullptr) return;
  // Unlocking comes before leave(), which may erase the entry and destroy the mutex with it.
  if (owns_) entry_->second.mu.unlock();
  owner_->leave(entry_);
}

void KeyedLocks::Lock::lock() {
  entry_->second.mu.lock();
  owns_ = true;
}

bool KeyedLocks::Lock::try_lock_for(std::chrono::milliseconds wait) {
  owns_ = entry_->second.mu.try_lock_for(wait);
  return owns_;
}

void KeyedLocks::Lock::unlock() {
  entry_->second.mu.unlock();
  owns_ = false;
}

KeyedLocks::Lock KeyedLocks::join(const std::string& key) {
  std::lock_guard guard(tableMu_);
  auto [entry, made] = table_.try_emplace(key);
  ++entry->second.users;
  return Lock(this, entry);
}

void KeyedLocks::leave(Table::iterator entry) {
  std::lock_guard guard(tableMu_);
  if (--entry->second.users == 0) table_.erase(entry);
}

KeyedLocks::Lock KeyedLocks::lock(const std::string& key) {
  Lock l = join(key);
  l.lock();
  return l;
}

KeyedLocks::Lock KeyedLocks::tryLock(const std::string& key) {
  Lock l = join(key);
  l.owns_ = l.entry_->second.mu.try_lock();
  return l;
}

std::size_t KeyedLocks::size() const {
  std::lock_guard guard(tableMu_);
  return table_.size();
}

}  // namespace kessimbar::common
