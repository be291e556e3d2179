#include "platform/stage_timer.h"

#include <algorithm>
#include <cstdio>

#include "platform/log.h"

namespace kivra {

StageTimer::StageTimer(std::string name) : name_(std::move(name)) {
  stage_print("Starting stage: %s\n", name_.c_str());
}

void StageTimer::progress(uint32_t done, uint32_t total) {
  if (ended_) return;
  if (total == 0) done = total = 1;  // With nothing to do, all is done.
  const uint64_t marks = done * kBarWidth / total;
  if (marks == shown_marks_) return;
  shown_marks_ = marks;

  std::string bar(std::min(marks, kBarWidth), '#');
  bar.resize(kBarWidth, ' ');
  const auto percent = static_cast<int>(uint64_t{done} * 100 / total);
  stage_print(" [%s] %3d%%%c", bar.c_str(), percent, marks >= kBarWidth ? '\n' : '\r');
}

StageTimer::Result StageTimer::end_stage() {
  if (ended_) return {name_, 0};
  progress(1, 1);
  const int64_t elapsed_us = (std::chrono::steady_clock::now() - start_) / std::chrono::microseconds(1);
  stage_print("Completed stage: %s (%" PRId64 " us)\n", name_.c_str(), elapsed_us);
  ended_ = true;
  return {name_, elapsed_us};
}

void stage_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (GetLogCallbackFunc() != nullptr) {
    log_any_level_v(VELKOR_LOG_INFO, format, args);
  } else {
    std::vprintf(format, args);
    std::fflush(stdout);
  }
  va_end(args);
}

}  // namespace kivra
