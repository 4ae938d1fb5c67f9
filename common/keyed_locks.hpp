// Locks by key (a server id, an instance folder) whose table keeps no entry nobody uses.
//
// KeyedLocks gives one mutex per key: callers with equal keys exclude each other, callers with
// different keys never wait for each other. A key's entry is made by the first caller that asks
// for it and dropped when the last Lock of it ends, so the table holds an entry only for a key
// that some thread holds or waits on: the ids of destroyed instances, and of every instance
// that is merely idle, leave nothing behind, while a thread that still holds or waits on a lock
// keeps its entry, and so its mutex, alive. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace kessimbar::common {

class KeyedLocks {
  struct Entry {
    std::timed_mutex mu;
    std::size_t users = 0;  // Lock objects of this key, holding or not
  };
  using Table = std::map<std::string, Entry, std::less<>>;

 public:
  // The lock of one key, like std::unique_lock: held or not, it keeps its key's entry until it
  // ends; it unlocks first when it holds.
  class Lock {
   public:
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock();

    bool owns_lock() const { return owns_; }
    // Waits until held; the lock must not be held already.
    void lock();
    // Waits at most `wait`; true when held. The lock must not be held already.
    bool try_lock_for(std::chrono::milliseconds wait);
    void unlock();

   private:
    friend class KeyedLocks;
    Lock(KeyedLocks* owner, Table::iterator entry) : owner_(owner), entry_(entry) {}

    KeyedLocks* owner_;
    Table::iterator entry_;
    bool owns_ = false;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // The key's lock, held (waits for it).
  Lock lock(const std::string& key);
  // The key's lock, held only when nobody held it; lock() on it waits later.
  Lock tryLock(const std::string& key);

  // How many keys have an entry (each held or waited on by some Lock).
  std::size_t size() const;

 private:
  Lock join(const std::string& key);
  void leave(Table::iterator entry);

  mutable std::mutex tableMu_;
  Table table_;
};

}  // namespace kessimbar::common
