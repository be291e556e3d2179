// Fails a test whose call has not returned within a bound, naming the call, and from then on does what a host would
// do to let it return, so that a hang costs that test and not the whole run.
//
//   {
//     const Watchdog watchdog("command 35", [&] { queue.nextReply(1000); });
//     EXPECT_EQ(queue.close(), 0u);
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vrek::testing {

class Watchdog {
 public:
  Watchdog(std::string call, std::function<void()> rescue, std::chrono::seconds bound = std::chrono::seconds(20))
      : thread_([this, call = std::move(call), rescue = std::move(rescue), bound] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, bound, [&] { return returned_; })) return;
          ADD_FAILURE() << call << " has not returned within " << bound.count() << " s";
          while (!returned_) {
            lock.unlock();
            rescue();
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return returned_; });
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      returned_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool returned_ = false;
  std::thread thread_;
};

}  // namespace vrek::testing
