#pragma once
// The shared application state: at most one value per type, added during start-up and
// read without a lock once frozen.

#include <any>
#include <cassert>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace vdiskd::web {

class AppState {
 public:
  // False when a value of that type is already held or the store is frozen.
  template <typename T>
  bool add(T value) {
    std::lock_guard lock(mutex_);
    if (frozen_ || find(typeid(T)) != nullptr) return false;
    values_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
    return true;
  }

  template <typename T>
  const T* get() const {
    const std::any* value = find(typeid(T));
    return value ? std::any_cast<T>(value) : nullptr;
  }

  void freeze() {
    std::lock_guard lock(mutex_);
    frozen_ = true;
  }
  bool frozen() const { return frozen_; }

 private:
  const std::any* find(std::type_index type) const {
    for (const auto& [t, v] : values_)
      if (t == type) return &v;
    return nullptr;
  }

  std::mutex mutex_;
  bool frozen_ = false;
  std::vector<std::pair<std::type_index, std::any>> values_;
};

// The configured `auth_key`, stored by the start-up attach step.
struct AuthKey {
  std::string value;
};

}  // namespace vdiskd::web
