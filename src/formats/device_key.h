// Names one process domain on one core of one DSP.
#pragma once

#include <compare>
#include <cstdint>

namespace vrek {

struct DaxelDeviceKey {
  // Set in the core id that is made up for a group of cores.
  static constexpr uint32_t kMulticoreBit = 1 << 16;

  bool isMulticore() const { return (coreId & kMulticoreBit) != 0; }
  auto operator<=>(const DaxelDeviceKey&) const = default;

  uint32_t deviceId = 0;
  uint32_t coreId = 0;
  uint32_t pdId = 0;
};

inline constexpr DaxelDeviceKey kNoDeviceKey = {UINT32_MAX, UINT32_MAX, UINT32_MAX};

}  // namespace vrek
