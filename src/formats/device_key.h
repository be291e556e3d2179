// Names one process domain of one core of one DSP.
#pragma once

#include <compare>
#include <cstdint>

namespace vrek {

struct DaxelDeviceKey {
  uint32_t deviceId = 0;
  uint32_t coreId = 0;
  uint32_t pdId = 0;

  auto operator<=>(const DaxelDeviceKey&) const = default;
};

}  // namespace vrek
