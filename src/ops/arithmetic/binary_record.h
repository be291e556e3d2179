// The host prepares a record for every quantized op of two inputs. All of these records start alike.
#pragma once

#include <cstdint>

#include "ops_framework/foundation/view.h"

namespace kivra {

// The flags say how the inputs are broadcast. Their shapes say the same, and the shapes are what the ops go by, but
// some variants choose their arithmetic by the flags.
struct BinaryRecordHeader {
  static constexpr uint16_t kBroadcastsFirst = 1;
  static constexpr uint16_t kBroadcastsSecond = 2;
  static constexpr uint16_t kSecondIsPerChannel = 8;

  uint16_t unused;
  uint16_t flags;

  bool broadcasts() const { return flags & (kBroadcastsFirst | kBroadcastsSecond); }

  // For variants that know constants: a second input of one channel that is flagged as having a value for each channel
  // is its first element alone.
  template <typename Code>
  View<const Code> constant_or_all(const TensorOf<Code>& second) const {
    const bool is_constant = (flags & kSecondIsPerChannel) && second.dim(kDepth) == 1 && second.element_count() > 0;
    return is_constant ? Region(second).window({}, {1, 1, 1, 1}) : Region(second);
  }
};

}  // namespace kivra
