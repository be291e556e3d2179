// Collects what the graph runtime and the API layer log while a test runs.
#pragma once

#include <mutex>
#include <string>

#include "platform/api_log.h"
#include "platform/log.h"
#include "sim/debug.h"

namespace vrek::testing {

// Takes the platform's debug output, where both logs write when no callback is installed, and raises their levels.
class LogCapture {
 public:
  explicit LogCapture(int runtime_level = VELKOR_LOG_WARNING, uint32_t api_level = VREK_LOG_LEVEL_WARN) {
    previous_sink_ = sim::set_debug_sink([this](const sim::DebugLine& line) {
      const std::lock_guard lock(mutex_);
      text_ += line.text;
    });
    SetLogPriorityLevel(runtime_level);
    setCurrentLogLevel(api_level);
  }

  ~LogCapture() {
    SetLogPriorityLevel(previous_runtime_level_);
    setCurrentLogLevel(previous_api_level_);
    sim::set_debug_sink(previous_sink_);
  }

  std::string text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

  void clear() {
    const std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  sim::DebugSink previous_sink_;
  int previous_runtime_level_ = GetLogPriorityLevel();
  uint32_t previous_api_level_ = getCurrentLogLevel();
};

}  // namespace vrek::testing
