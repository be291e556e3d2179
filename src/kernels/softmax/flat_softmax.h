// Softmax of rows of codes that lie one after the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

// Probabilities in proportion to exp(scale * code), good to about one part in 2000.
void softmax_approx(float* out, const uint8_t* in, float scale, size_t depth, size_t rows);
void softmax_h_approx(float* out, const uint16_t* in, float scale, size_t depth, size_t rows);

// The same under the names for depths up to 32, and for `count` codes in rows of two.
void softmax_approx_shortd(float* out, const uint8_t* in, float scale, size_t depth, size_t rows);
void softmax_h_approx_shortd(float* out, const uint16_t* in, float scale, size_t depth, size_t rows);
void softmax_h_d2_approx(float* out, const uint16_t* in, float scale, size_t count);

// Rows of two. The larger code receives table[the difference] and the other what that leaves of 255; of two equal
// codes the second counts as the larger. `count` is the number of codes, and the table has 256 entries.
void softmax_b_d2_approx(uint8_t* out, const uint8_t* in, const uint8_t* table, size_t count);

}  // namespace kivra
