// What a thread holds of the objects that wait for their holders before they go away: an environment, a graph or a
// program.
// Whoever would destroy one asks first whether the calling thread holds it itself, and would so wait for itself.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kivra {

// The objects of one kind that this thread holds, and how often. Calls nest only a few deep; past that, holds go
// uncounted.
template <typename Object>
class HeldHere {
 public:
  static void count(const Object* object) {
    Entry* entry = find(object);
    if (entry == nullptr) entry = find(nullptr);
    if (entry == nullptr) return;
    entry->object = object;
    ++entry->count;
  }
  static void uncount(const Object* object) {
    Entry* const entry = find(object);
    if (entry != nullptr && --entry->count == 0) entry->object = nullptr;
  }
  static bool holds(const Object* object) { return find(object) != nullptr; }
  static uint32_t count_of(const Object* object) {
    const Entry* const entry = find(object);
    return entry != nullptr ? entry->count : 0;
  }

 private:
  struct Entry {
    const Object* object = nullptr;
    uint32_t count = 0;
  };
  static Entry* find(const Object* object) {
    const auto found = std::ranges::find(entries_, object, &Entry::object);
    return found != entries_.end() ? &*found : nullptr;
  }
  static inline thread_local std::array<Entry, 8> entries_;
};

// An object that its owner keeps from being destroyed for as long as the hold lasts; empty where there is none. The
// owner counts the holds, and defines `release` for its kind of object.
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

// Marks a worker thread while it runs a job of an execution. The thread that started the execution holds what the
// job's ops use, so an op that waits for those holds to end would wait for itself.
class InAJob {
 public:
  InAJob() { ++depth_; }
  InAJob(const InAJob&) = delete;
  ~InAJob() { --depth_; }
  static bool here() { return depth_ != 0; }

 private:
  static inline thread_local uint32_t depth_ = 0;
};

}  // namespace kivra
