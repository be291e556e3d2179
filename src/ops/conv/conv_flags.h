// The word by which the host describes a convolution to the op itself and to the ops that prepare for it.
#pragma once

#include <cstdint>

#include "ops_framework/foundation/parameters.h"

namespace kivra {

class ConvFlags {
 public:
  constexpr ConvFlags() = default;

  // An integer operand holds the word itself, of which a detour through float would lose the low bits.
  explicit ConvFlags(const Tensor& operand)
      : word_(operand.dtype() == DType::Int32 ? scalar<int32_t>(operand) : scalar<uint32_t>(operand)) {}

  bool is_grouped() const { return bit(1); }
  bool is_deep() const { return bit(3); }
  bool has_4_bit_weights() const { return bit(4); }
  bool is_gen7() const { return bit(5); }
  bool has_16_bit_weights() const { return bit(6); }
  bool drops_bias() const { return bit(7); }
  uint32_t group_width() const { return field(8, 5); }
  uint32_t weight_bits() const { return field(14, 3); }  // 0 for 8
  bool has_2_bit_weights() const { return weight_bits() == 2; }
  // 2-bit weights that have been unpacked to the upper half of 4 bits, and so count four times.
  bool has_widened_weights() const { return has_4_bit_weights() && has_2_bit_weights(); }
  bool asks_for_20_bit_scales() const { return bit(18); }
  bool has_20_bit_scales() const { return is_gen7() || asks_for_20_bit_scales(); }
  bool drops_addend() const { return bit(19); }
  bool has_custom_levels() const { return field(20, 2) == 1; }
  bool has_block_scales() const { return bit(22); }
  bool is_sparse() const { return field(24, 8) != 0; }

  friend bool operator==(const ConvFlags&, const ConvFlags&) = default;

 private:
  bool bit(int position) const { return field(position, 1); }
  uint32_t field(int first, int width) const { return word_ >> first & ((1u << width) - 1); }

  uint32_t word_ = 0;
};

}  // namespace kivra
