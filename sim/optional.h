// Functions that some platforms lack, and functions that fail. The runtime asks before it calls an optional function,
// and a host can hide any of those.
#pragma once

#include <cstdint>
#include <string>

extern "C" bool velkor_platform_offers(const char* function);

#define PLATFORM_OFFERS(function) (static_cast<void>(&function), velkor_platform_offers(#function))

namespace sim {

// A defect of one function, named as in the source, for as long as this object lives.
class Defect {
 public:
  enum class Kind { Hidden, Failing };

  Defect(Kind kind, std::string function);
  Defect(const Defect&) = delete;
  Defect& operator=(const Defect&) = delete;
  ~Defect();

  static bool present(Kind kind, const char* function);

 private:
  Kind kind_;
  std::string function_;
};

struct HiddenFunction : Defect {
  explicit HiddenFunction(std::string name) : Defect(Kind::Hidden, std::move(name)) {}
};

// Has the function refuse its work. Those that create, acquire, lock, map, vote, import, load or report statistics
// obey.
struct FailingFunction : Defect {
  explicit FailingFunction(std::string name) : Defect(Kind::Failing, std::move(name)) {}
};

// Counts the points, on any thread, where a function that obeys is asked whether it fails, for as long as it lives, and
// has the one at `failing` (counted from 1) fail; with 0 none fails, so that a first run counts the points of a call.
// One at a time.
class FailurePoint {
 public:
  explicit FailurePoint(uint64_t failing = 0);
  FailurePoint(const FailurePoint&) = delete;
  FailurePoint& operator=(const FailurePoint&) = delete;
  ~FailurePoint();

  uint64_t reached() const;
  // The function that was made to fail, or nothing yet.
  std::string failed() const;

  // Whether the function that asks fails at this point.
  static bool fails_now(const char* function);

 private:
  uint64_t failing_;
  uint64_t reached_ = 0;
  std::string failed_;
};

inline bool made_to_fail(const char* function) {
  return Defect::present(Defect::Kind::Failing, function) || FailurePoint::fails_now(function);
}

}  // namespace sim
