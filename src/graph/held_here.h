// What a thread holds of the objects that wait for their holders before they go away: an environment or a graph.
// Whoever would destroy one asks first whether the calling thread holds it itself, and would so wait for itself.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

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
