// A watchdog for calls that could hang. A thread says which call it is in for as long as the call lasts:
//
//   const int32_t status = watched("velkor_nn_execute_graph(S)", [&] { return velkor_nn_execute_graph(...); });
//
// If a call has not returned within `watchdog_bound()`, the watchdog prints every call that is still open, with the
// thread that made it and how long it has taken, and what every thread holds and waits for (in the builds that check
// the lock order), and ends the test program with status 1. A hang then fails the test that met it with a message that
// names what waited; the threads that hang cannot be joined, so nothing after it in that program runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/lock_order.h"
#include "platform/sanitizers.h"

namespace vrek::testing {

// Far more than any call of a working test takes, and far less than the VTCM timeout's 10 s by default, so that a call
// that ends only because that timeout ran out is caught too. The sanitizers make everything several times slower.
inline constexpr std::chrono::milliseconds watchdog_bound() {
  constexpr bool kSanitized = VREK_ADDRESS_SANITIZER || VREK_THREAD_SANITIZER || kivra::lock_order::kChecked;
  return std::chrono::seconds(kSanitized ? 30 : 5);
}

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Call {
    std::string label;
    std::thread::id thread;
    Clock::time_point start;
  };
  using Open = std::list<Call>::iterator;

  // Never destroyed: calls may still be open on threads that outlive the test's statics.
  static Watchdog& instance() {
    static Watchdog& watchdog = *new Watchdog;
    return watchdog;
  }

  Open open(std::string label) {
    const std::lock_guard lock(mutex_);
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    calls_.push_back({std::move(label), std::this_thread::get_id(), Clock::now()});
    return std::prev(calls_.end());
  }

  void close(Open call) {
    const std::lock_guard lock(mutex_);
    calls_.erase(call);
  }

 private:
  Watchdog() = default;

  [[noreturn]] void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      woken_.wait_for(lock, std::chrono::milliseconds(50));
      const Clock::time_point now = Clock::now();
      for (const Call& call : calls_) {
        if (now - call.start > watchdog_bound()) report(call, now);
      }
    }
  }

  // Thread numbers as the lock order's description gives them, so that the two lists can be read side by side.
  static unsigned thread_number(std::thread::id thread) {
    return static_cast<unsigned>(std::hash<std::thread::id>()(thread) & 0xFFFFFF);
  }

  static double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

  [[noreturn]] void report(const Call& late, Clock::time_point now) {
    const ::testing::TestInfo* const test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string text =
        fmt::format("\nwatchdog: {} has not returned after {:.1f} s", late.label, seconds(now - late.start));
    if (test != nullptr) text += fmt::format(" in {}.{}", test->test_suite_name(), test->name());
    text += "\ncalls still open:\n";
    for (const Call& call : calls_) {
      text += fmt::format("  thread {:x}, {:.1f} s: {}\n", thread_number(call.thread), seconds(now - call.start),
                          call.label);
    }
    if constexpr (kivra::lock_order::kChecked) {
      text += "what the threads hold and wait for:\n" + kivra::lock_order::describe_threads();
    } else {
      text += "(what the threads hold and wait for is recorded in the builds that check the lock order)\n";
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    _exit(1);
  }

  std::mutex mutex_;
  std::condition_variable woken_;
  std::list<Call> calls_;
  std::thread watcher_;
};

// Marks this thread as in the call that `label` names, for as long as it lives.
class Watched {
 public:
  explicit Watched(std::string label) : call_(Watchdog::instance().open(std::move(label))) {}
  Watched(const Watched&) = delete;
  ~Watched() { Watchdog::instance().close(call_); }

 private:
  Watchdog::Open call_;
};

template <typename Call>
auto watched(std::string label, Call&& call) {
  const Watched watching(std::move(label));
  return std::forward<Call>(call)();
}

}  // namespace vrek::testing
