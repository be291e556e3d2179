// The bias and scale table of weights that have a scale for every block of input channels, in the form of the unit's
// seventh generation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

// `scale_words` has 32 words for every block of every group, and `biases` 32 for every group. A scale word carries a
// signed offset in its bits 15 to 24, which moves into the bias, times `offset_gain`. The group's own bias goes to its
// first block.
void conv_lpbq_create_scale_bias_gen7_sorvik(uint32_t* table, const uint32_t* scale_words, const int32_t* biases,
                                             int32_t offset_gain, size_t groups, size_t blocks);

}  // namespace kivra
