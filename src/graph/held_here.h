// What a call keeps of the objects that wait for their holders before they go away: an environment, a graph or a
// program. Whoever would destroy one asks the lock order first whether the calling thread, or the execution that it
// works for, holds it itself, and would so wait for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kivra {

// An object that its owner keeps from being destroyed for as long as the hold lasts; empty where there is none. The
// owner counts the holds, records them in the lock order, and defines `release` for its kind of object.
template <typename Object>
class Hold {
 public:
  Hold() = default;
  Hold(Object* object, uint32_t* holds) : object_(object), holds_(holds) {}
  Hold(Hold&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), holds_(std::exchange(other.holds_, nullptr)) {}
  Hold& operator=(Hold&&) = delete;
  ~Hold() {
    if (object_ != nullptr) release();
  }

  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(std::nullptr_t) const { return object_ == nullptr; }
  Object& operator*() const { return *object_; }
  Object* operator->() const { return object_; }
  Object* get() const { return object_; }

 private:
  void release();

  Object* object_ = nullptr;
  uint32_t* holds_ = nullptr;  // the owner's count of the object's holds
};

}  // namespace kivra
