// The five words that tell the precompute op of a quantized normalization how its statistics lie in the 8-bit data.
#pragma once

#include <cstdint>

#include "testing/records/host_records.h"

namespace vrek::testing {

struct StatisticsLayout {
  // `groups` groups of `values` consecutive bytes in each of `rows` rows of each of `batches` batches: one statistic
  // for each batch and group. The last word is 1.
  static RecordWords grouped(uint32_t batches, uint32_t rows, uint32_t groups, uint32_t values);
  // A statistic for each of `channels` channels over `blocks` blocks of `rows` rows each, the blocks `stride` row
  // sets apart; the first word is not read.
  static RecordWords by_channel(uint32_t blocks, uint32_t stride, uint32_t rows, uint32_t channels);
};

}  // namespace vrek::testing
