// Float16 and bfloat16 filters in the matrix unit's two layouts, for the ops that write them and those that read them.
//
// A row of 128 bytes holds a pair of input channels for the 32 outputs of a group: output o at halfword 2 (o mod 32),
// the odd channel beside the even one. The blocked layout gives every tap of a group 32 channels in each block of 16
// rows; the packed one only as many rows as its channels need.
#pragma once

#include <cstddef>
#include <span>

#include "kernels/matrix/weight_layout.h"
#include "kernels/matrix_fp16/conv_engine.h"
#include "tensors/tensor.h"

namespace kivra {

inline constexpr size_t kPairRows = 16;

// The layout of a tensor of 16-bit filter weights of `taps` slots, from its sizes.
matrix::WeightLayout fp16_weight_layout(const Tensor& weights);
bool is_packed_fp16(const Tensor& weights);

constexpr size_t fp16_weight_offset(const matrix::WeightLayout& layout, size_t slot, size_t channel, size_t output) {
  return layout.row_offset(output / matrix::kGroupColumns, slot, channel / 2) +
         (output % matrix::kGroupColumns * 2 + channel % 2) * 2;
}

// Widens the stored filter into the engine's tiles; `order` says where each tap lies.
void widen_weights(const Tensor& weights, matrix::TapOrder order, matrix_fp16::Element element,
                   const matrix_fp16::ConvGeometry& geometry, std::span<float> to);
// The same, the fields' bits unchanged.
void arrange_weights(const Tensor& weights, matrix::TapOrder order, const matrix_fp16::ConvGeometry& geometry,
                     std::span<uint16_t> to);

}  // namespace kivra
