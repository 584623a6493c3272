// Application state looked up by type: one shared value per type, installed
// once. Installing a type that is already there keeps the first value.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qm::tray::shell {

class ManagedState {
 public:
  // Installs `value` as the value of type `T`; false (and `value` dropped) when
  // a value of that type is installed already.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_mutex);
    return m_values.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The installed value of type `T`, or null before it is installed.
  template <typename T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(m_mutex);
    const auto found = m_values.find(std::type_index(typeid(T)));
    if (found == m_values.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

}  // namespace qm::tray::shell
