// The registry behind every kind of handle: it issues handles and turns them back into objects.
//
// Objects are shared, so one that a call has looked up outlives its removal until that call is done with it. A handle
// is reused as soon as it is removed: keep the object, not the handle, to be sure of meeting the same object again.
// The map keeps to that rule itself. It removes only the object that the caller names, and answers whether this call
// removed it, so that a free acts on what it found: a handle that another owner's object has taken meanwhile is left
// alone, and of two frees of one object only one is told that it removed it.
#pragma once

#include <vrek/common.h>

#include <map>
#include <memory>
#include <vector>

#include "backend/guarded.h"
#include "backend/handles/handle_kinds.h"
#include "backend/handles/key_managers.h"

namespace vrek {

// Clients see handles as pointers. One that is too wide becomes an id that no registry issues.
inline uint32_t toId(Vrek_Handle_t handle) {
  return static_cast<uint32_t>(std::min<uintptr_t>(reinterpret_cast<uintptr_t>(handle), UINT32_MAX));
}
inline Vrek_Handle_t toHandle(uint32_t id) { return reinterpret_cast<Vrek_Handle_t>(uintptr_t{id}); }

// An object kept in a map knows its handle, which the map fills in, and names its kind of handle.
template <typename T>
concept HandleObject = requires(T& object) {
  { object.handle } -> std::convertible_to<uint32_t>;
  { T::kHandleKind } -> std::convertible_to<const char*>;
};

template <HandleObject T>
class HandleMap {
 public:
  using Objects = std::map<uint32_t, std::shared_ptr<T>>;

  struct Added {
    uint32_t handle = 0;  // 0, with no object, when the handles have run out
    std::shared_ptr<T> object;
  };

  // The object has its `handle` filled in before anyone can look it up.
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

  // Takes the object out from under its handle if it is still there, and answers whether this call did; false for
  // one that is gone, whatever holds its handle now. Once the map is empty, numbering starts again at 1. There is no
  // removal by handle alone: a number that the caller looked up again may name another owner's object by now.
  [[nodiscard]] bool remove(const T& object) {
    std::shared_ptr<T> removed;  // the map's share, let go of once the lock is
    const auto state = state_.lock();
    const auto found = state->objects.find(object.handle);
    if (found == state->objects.end() || found->second.get() != &object) return false;
    removed = std::move(found->second);
    state->objects.erase(found);
    state->keys.releaseKey(object.handle);
    if (state->objects.empty()) state->keys.reset();
    return true;
  }

  // Keeps the handle, and all fresh ones below it, from being issued.
  void reserveHandle(uint32_t handle) { state_.lock()->keys.reserveKey(handle); }

 private:
  struct State {
    Added insert(uint32_t handle, std::shared_ptr<T> object) {
      object->handle = handle;
      objects.emplace(handle, object);
      return {handle, std::move(object)};
    }

    Objects objects;
    BoundedRecyclingKeyManager<uint32_t> keys;
  };

  HandleKinds::Listed listed_{T::kHandleKind};
  Guarded<State> state_;
};

}  // namespace vrek
