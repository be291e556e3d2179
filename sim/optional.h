// Functions that some platforms lack. The runtime asks before it calls one, and a host can hide any of them.
#pragma once

#include <string>

extern "C" bool velkor_platform_offers(const char* function);

#define PLATFORM_OFFERS(function) (static_cast<void>(&function), velkor_platform_offers(#function))

namespace sim {

// While it lives, the platform lacks the named function.
class HiddenFunction {
 public:
  explicit HiddenFunction(std::string name);
  HiddenFunction(const HiddenFunction&) = delete;
  HiddenFunction& operator=(const HiddenFunction&) = delete;
  ~HiddenFunction();

 private:
  std::string name_;
};

}  // namespace sim
