// Kernels that make weights larger: narrow codes into wider ones, and per-channel filters into full ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

// Each 2-bit field becomes the upper half of a nibble, to which the custom form adds 2. Every `run` bytes give as many
// of fields 0 and 2, and then as many of fields 1 and 3.
void unpack_2_bit_runs(uint8_t* to, const uint8_t* from, size_t bytes, size_t run, bool custom);

// The same in runs of 2048 bytes, and for what is left in runs of 128, of which `bytes` is a multiple.
void sorvik_unpack_weights(uint8_t* to, const uint8_t* from, size_t bytes);
void sorvik_unpack_custom_weights(uint8_t* to, const uint8_t* from, size_t bytes);

// Signed nibbles times the scale of their column, saturated. A row of nibbles gives two rows of weights, the low ones
// first. A unit is `block` input channels that share scales, and here has 32 columns.
void expand_bq_pkweights_s8(int8_t* to, const uint8_t* from, const uint8_t* scales, size_t scale_stride, size_t units,
                            size_t block);
void expand_bq_pkweights_s8(int8_t* to, const uint8_t* from, const int8_t* scales, size_t scale_stride, size_t units,
                            size_t block);
// The same in the shuffled layout, where a unit has all `columns`. Both they and the block are multiples of 32.
void expand_bq_shflweights_s8(int8_t* to, const uint8_t* from, const uint8_t* scales, size_t columns, size_t units,
                              size_t block);

// For every tap, one weight for each output channel becomes a matrix [inputs][outputs] that holds `zero` elsewhere. For
// batch normalization the weights lie on the diagonal; for a depthwise filter on that of every 32 channels.
void weights_bn2conv_16(uint16_t* to, const uint16_t* from, size_t height, size_t width, size_t inputs, size_t outputs,
                        uint16_t zero);
void weights_dw2full_16(uint16_t* to, const uint16_t* from, size_t height, size_t width, size_t inputs, size_t outputs,
                        uint16_t zero);

}  // namespace kivra
