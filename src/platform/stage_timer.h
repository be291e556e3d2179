// Times one stage of a long job, and shows its progress as a bar of text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kivra {

class StageTimer {
 public:
  struct Result {
    std::string name;
    int64_t elapsed_us;
  };

  explicit StageTimer(std::string name);

  void progress(uint32_t done, uint32_t total);
  // A stage that has already ended took no time.
  Result end_stage();

 private:
  static constexpr uint64_t kBarWidth = 50;

  std::string name_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  uint64_t shown_marks_ = kBarWidth;  // Starts full, so that a stage without progress reports draws no bar.
  bool ended_ = false;
};

inline StageTimer logStageStart(std::string name) { return StageTimer(std::move(name)); }

// Writes to the log callback at the info level, whatever the priority level, or else to standard output.
void stage_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kivra
