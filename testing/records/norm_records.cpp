/*
 * Packs the two layouts into five words each, told apart by the last word: 1 means grouped,
 * anything else is a channel count, which is why by_channel refuses a single channel.
 */
#include "testing/records/norm_records.h"

#include <stdexcept>

namespace vrek::testing {

RecordWords StatisticsLayout::grouped(uint32_t batches, uint32_t rows, uint32_t groups, uint32_t values) {
  RecordWords words;
  return words.word(batches).word(rows).word(groups).word(values).word(1);
}

RecordWords StatisticsLayout::by_channel(uint32_t blocks, uint32_t stride, uint32_t rows, uint32_t channels) {
  if (channels == 1) throw std::invalid_argument("one channel reads as the grouped layout");
  RecordWords words;
  return words.word(0).word(blocks).word(stride).word(rows).word(channels);
}

}  // namespace vrek::testing
