// A value that can be reached only with its mutex held.
//
//   context.graphHandles.lock()->insert(handle);   // locked for the statement
//   auto records = context.graphRecords.lock();    // locked while `records` lives
#pragma once

#include <mutex>
#include <utility>

#include "backend/api_mutex.h"

namespace vrek {

template <typename T>
class Guarded {
 public:
  template <typename Value>
  class Access {
   public:
    Access(ApiMutex& mutex, Value& value) : lock_(mutex), value_(value) {}
    Value* operator->() const { return &value_; }
    Value& operator*() const { return value_; }

   private:
    std::unique_lock<ApiMutex> lock_;
    Value& value_;
  };

  [[nodiscard]] Access<T> lock() { return {mutex_, value_}; }
  [[nodiscard]] Access<const T> lock() const { return {mutex_, value_}; }

  T copy() const { return *lock(); }
  // Answers the old value, which is therefore destroyed outside the lock.
  T exchange(T value) { return std::exchange(*lock(), std::move(value)); }

 private:
  mutable ApiMutex mutex_;
  T value_{};
};

}  // namespace vrek
