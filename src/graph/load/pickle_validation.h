// Tells whether a serialized graph, or a barrel of them, will load on a device, from its header and first aux records.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstdint>
#include <span>

namespace kivra {

enum class PickleFit : int32_t {
  Exact = 0,
  None = 1,
  Inexact = 2,  // it loads, but was prepared for less than the device offers
};

// Throws for a barrel that lists no contents, and for data that is cut short.
PickleFit validatePickleBarrel(const velkor_nn_device_info_t& device, std::span<const uint8_t> blob);

}  // namespace kivra
