// Ends the test program with a message when what it watches has not ended within a bound, so that a hang fails at once
// and says what waits, instead of holding up the run until its time runs out. A thread that is stuck cannot be taken
// back, and what it holds would stop the tests after it, so the watchdog ends the process.
//
//   const Watchdog watchdog(std::chrono::seconds(30), [] { return std::string("the execution"); });
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/lock_order.h"

namespace vrek::testing {

class Watchdog {
 public:
  // `waiting` names what has not ended, for the message.
  Watchdog(std::chrono::milliseconds bound, std::function<std::string()> waiting) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "a test";
    thread_ = std::thread([state = state_, bound, waiting = std::move(waiting), name = std::move(name)] {
      std::unique_lock lock(state->mutex);
      if (state->ended.wait_for(lock, bound, [&] { return state->done; })) return;
      std::fprintf(stderr, "%s: watchdog: not ended within %lld ms: %s\n%s", name.c_str(),
                   static_cast<long long>(bound.count()), waiting().c_str(),
                   kivra::lock_order::describe_threads().c_str());
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    });
  }
  Watchdog(const Watchdog&) = delete;

  // Stops watching.
  ~Watchdog() {
    {
      const std::lock_guard lock(state_->mutex);
      state_->done = true;
    }
    state_->ended.notify_all();
    thread_.join();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };

  // On the heap, so that the thread sanitizer never takes a later test's lock at the same place for this one's.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace vrek::testing
