// Waiting under the 32-bit timeouts of the platform's calls.
#pragma once

#include <chrono>
#include <cstdint>

constexpr uint32_t LIRPA_TIMEOUT_NONE = UINT32_MAX;

namespace sim {

// Whether the predicate came to hold in time.
template <typename Condition, typename Lock, typename Predicate>
bool wait_within(uint32_t timeout_us, Condition& condition, Lock& lock, Predicate holds) {
  if (timeout_us == 0) return holds();
  if (timeout_us != LIRPA_TIMEOUT_NONE) return condition.wait_for(lock, std::chrono::microseconds(timeout_us), holds);
  condition.wait(lock, holds);
  return true;
}

}  // namespace sim
