// Managed state: one value per type, kept for the life of the application and shared by
// reference with commands, tasks and hooks on any thread.
//
// manage() stores a value only when none of that type is stored yet and says whether it did
// (a value, once managed, is never replaced). get() returns the value or nullptr. The store is
// safe to use from several threads; the values guard themselves.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace kessimbar::desktop::framework {

// The readable name of a type ("kessimbar::desktop::link::AppState").
template <class T>
std::string typeName() {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : typeid(T).name();
  std::free(name);
  return out;
}

class StateStore {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Lets go of every value (the application's end: its values may own sockets and timers of
  // the runtime, which must go before the runtime does).
  void clear() {
    std::map<std::type_index, std::shared_ptr<void>> values;
    {
      std::lock_guard lock(mu_);
      values.swap(values_);
    }
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace kessimbar::desktop::framework
