// The registry behind every kind of handle: it issues handles and turns them back into objects.
//
// Objects are shared, so one that a call has looked up outlives its removal until that call is done with it. A handle
// is reused as soon as it is removed: keep the object, not the handle, to be sure of meeting the same object again.
#pragma once

#include <vrek/common.h>

#include <map>
#include <memory>
#include <vector>

#include "backend/guarded.h"
#include "backend/handles/key_managers.h"

namespace vrek {

// Clients see handles as pointers. One that is too wide becomes an id that no registry issues.
inline uint32_t toId(Vrek_Handle_t handle) {
  return static_cast<uint32_t>(std::min<uintptr_t>(reinterpret_cast<uintptr_t>(handle), UINT32_MAX));
}
inline Vrek_Handle_t toHandle(uint32_t id) { return reinterpret_cast<Vrek_Handle_t>(uintptr_t{id}); }

template <typename T>
class HandleMap {
 public:
  using Objects = std::map<uint32_t, std::shared_ptr<T>>;

  struct Added {
    uint32_t handle = 0;  // 0, with no object, when the handles have run out
    std::shared_ptr<T> object;
  };

  // An object with a `handle` member has it filled in before anyone can look the object up.
  template <typename... Arguments>
  Added add(Arguments&&... arguments) {
    auto object = std::make_shared<T>(std::forward<Arguments>(arguments)...);
    const auto state = state_.lock();
    uint32_t handle = state->keys.acquireKey();
    while (state->objects.contains(handle)) handle = state->keys.acquireKey();
    if (handle == 0) return API_FAIL(Added{}, "No key available\n");
    return state->insert(handle, std::move(object));
  }

  // For a handle that a host has chosen. Fails when it is taken, or is none that the map could have issued.
  template <typename... Arguments>
  Added createWithKey(uint64_t handle, Arguments&&... arguments) {
    if (handle == 0 || handle > BoundedRecyclingKeyManager<uint32_t>::kLargestKey) return {};
    auto object = std::make_shared<T>(std::forward<Arguments>(arguments)...);
    const auto state = state_.lock();
    return state->objects.contains(handle) ? Added{} : state->insert(handle, std::move(object));
  }

  std::shared_ptr<T> get(uint32_t handle) const {
    const auto state = state_.lock();
    const auto found = state->objects.find(handle);
    return found != state->objects.end() ? found->second : nullptr;
  }

  bool contains(uint32_t handle) const { return state_.lock()->objects.contains(handle); }
  size_t size() const { return state_.lock()->objects.size(); }
  Objects snapshot() const { return state_.lock()->objects; }

  // Answers the object, or null for an unknown handle. Once the map is empty, numbering starts again at 1.
  std::shared_ptr<T> remove(uint32_t handle) {
    const auto state = state_.lock();
    auto node = state->objects.extract(handle);
    if (!node) return nullptr;
    state->keys.releaseKey(handle);
    if (state->objects.empty()) state->keys.reset();
    return std::move(node.mapped());
  }

  // Keeps the handle, and all fresh ones below it, from being issued.
  void reserveHandle(uint32_t handle) { state_.lock()->keys.reserveKey(handle); }

 private:
  struct State {
    Added insert(uint32_t handle, std::shared_ptr<T> object) {
      if constexpr (requires { object->handle = handle; }) object->handle = handle;
      objects.emplace(handle, object);
      return {handle, std::move(object)};
    }

    Objects objects;
    BoundedRecyclingKeyManager<uint32_t> keys;
  };

  Guarded<State> state_;
};

}  // namespace vrek
