// Functions that some platforms lack, and functions that fail. The runtime asks before it calls an optional function,
// and a host can hide any of those.
#pragma once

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

// Has the function refuse its work. Those that create, acquire, lock, map, vote, import or report statistics obey.
struct FailingFunction : Defect {
  explicit FailingFunction(std::string name) : Defect(Kind::Failing, std::move(name)) {}
};

inline bool made_to_fail(const char* function) { return Defect::present(Defect::Kind::Failing, function); }

}  // namespace sim
