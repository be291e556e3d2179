// The API layer's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/api_log.h"

namespace vrek {

constexpr uint32_t kThreadCreateFailed = 1;
constexpr uint32_t kThreadAlreadyStarted = 2;
constexpr uint32_t kThreadJoinFailed = 4;
constexpr uint32_t kThreadGone = 5;
constexpr uint32_t kThreadPriorityFailed = 6;

// Runs a function under the log settings that were in force when it was constructed, and logs any exception that
// escapes. The owner joins it before destroying it, and may start it again after a join.
class DspThread {
 public:
  DspThread(std::function<void()> body, std::string name) : body_(std::move(body)), name_(std::move(name)) {}
  DspThread(void (*function)(void*), void* argument, std::string name)
      : DspThread([=] { function(argument); }, std::move(name)) {}
  DspThread(const DspThread&) = delete;
  DspThread& operator=(const DspThread&) = delete;

  uint32_t start();
  uint32_t join();
  bool started() const { return started_; }

 private:
  void run();

  std::function<void()> body_;
  std::string name_;
  // The log of the call that made the thread.
  SharedApiLog log_ = currentLog();
  uint32_t id_ = 0;
  bool started_ = false;
};

int dspTimerSleep(uint64_t microseconds);
int dspTimerSleepInt(int32_t microseconds);
[[noreturn]] void dspThreadExit();

uint32_t getCurrentThreadId();
int getCurrentThreadPriority();
uint32_t setCurrentThreadPriority(int priority);

}  // namespace vrek
