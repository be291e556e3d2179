// Collects what the graph runtime and the API layer log while a test runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/api_log.h"
#include "platform/log.h"
#include "sim/debug.h"

namespace vrek::testing {

// Takes the platform's debug output, where both logs write when no callback is installed, and raises their levels.
// What it collects lives on the heap: a lock on the stack keeps its identity for the thread sanitizer after it is gone,
// and a lock that a later test puts at the same place would seem to take part in this one's order of locks.
class LogCapture {
 public:
  explicit LogCapture(int runtime_level = VELKOR_LOG_WARNING, uint32_t api_level = VREK_LOG_LEVEL_WARN) {
    previous_sink_ = sim::set_debug_sink([lines = lines_](const sim::DebugLine& line) {
      const std::lock_guard lock(lines->mutex);
      lines->text += line.text;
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
    const std::lock_guard lock(lines_->mutex);
    return lines_->text;
  }

  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }

  void clear() {
    const std::lock_guard lock(lines_->mutex);
    lines_->text.clear();
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  sim::DebugSink previous_sink_;
  int previous_runtime_level_ = GetLogPriorityLevel();
  uint32_t previous_api_level_ = getCurrentLogLevel();
};

}  // namespace vrek::testing
