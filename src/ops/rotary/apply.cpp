// Apply_RoPE.SORVIK: the rotary position embedding of blocked 16-bit codes, pairing channel d with d + D/2, with cosine
// and sine tables of the first half's shape, whose codes stand for (code - 32768) steps. It needs no parameter block:
// the one factor s_x * s_table / s_out becomes a Q30 significand and a shift, with which a rotated sum v of code
// products turns into v * 8 * factor in the output's steps, rounded half up once z_out is added.
//
// The halvings keep the sums of products inside 32 bits. The shift may take any value: the product is formed in 64
// bits, and a factor too large for the 32-bit result saturates.

#include <bit>
#include <limits>

#include "kernels/fixed_point.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra::rotary {
namespace {

struct RopeFactor {
  uint32_t significand;  // Q30, from 2^30 up to 2^31
  int shift;

  static RopeFactor of(float factor) {
    const uint32_t bits = std::bit_cast<uint32_t>(factor);
    return {(uint32_t{1} << 30) + ((bits & 0x7FFFFF) << 7), 122 - biased_exponent(factor)};
  }

  // floor(v * significand / 2^32) >> shift, saturated to 32 bits.
  int32_t apply(int32_t v) const {
    const int64_t product = int64_t{v} * significand;
    const int64_t total_shift = int64_t{32} + shift;
    if (total_shift >= 0) return saturate_cast<int32_t>(shift_right(product, total_shift));
    const int64_t limit = std::numeric_limits<int32_t>::max();
    if (product == 0) return 0;
    return product > 0 ? static_cast<int32_t>(limit) : static_cast<int32_t>(-limit - 1);
  }
};

int32_t halve(int64_t v) { return static_cast<int32_t>(v >> 1); }

GraphStatus apply_rope(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const TensorOf<uint16_t>& cosines,
                       const TensorOf<uint16_t>& sines) {
  KIVRA_DEBUG("rotary_pos_embd", 342, "apply_rope_impl call => out_b = %zu, out_h = %zu, out_w = %zu, out_d = %zu\n",
              size_t{out.dim(kBatch)}, size_t{out.dim(kHeight)}, size_t{out.dim(kWidth)}, size_t{out.dim(kDepth)});
  const size_t depth = in.dim(kDepth), half = depth / 2;
  const Index4 table_sizes = sizes_of(in).with(kDepth, static_cast<ptrdiff_t>(half));
  if (!same_dims(out, in) || depth % 2 != 0 || !has_dims(cosines, table_sizes) || !has_dims(sines, table_sizes)) {
    return GraphStatus::ShapeMismatch;
  }
  const float scale = in.interface().scale() * cosines.interface().scale() * out.interface().scale_recip();
  const RopeFactor factor = RopeFactor::of(scale);
  KIVRA_DEBUG("rotary_pos_embd", 402,
              "apply_rope_impl SORVIK SOC (scale corrected) -> scale_f = %f, scale_w = 0x%08lX, shift = %d, (d_half = "
              "%zu)\n",
              double{scale}, static_cast<unsigned long>(factor.significand), factor.shift, half);
  const int32_t zero = static_cast<uint16_t>(in.interface().offset());
  const int32_t twice_out_zero = wrapping_mul(out.interface().offset(), 2);
  const auto code = [&](int32_t v) {
    return saturate_cast<uint16_t>((int64_t{saturating_add(factor.apply(v), twice_out_zero)} + 1) >> 1);
  };
  const View<uint16_t> to(out);
  const View<const uint16_t> from(in), c_view(cosines), s_view(sines);
  for (size_t b = 0; b < in.dim(kBatch); ++b) {
    for (size_t h = 0; h < in.dim(kHeight); ++h) {
      for (size_t w = 0; w < in.dim(kWidth); ++w) {
        for (size_t d = 0; d < half; ++d) {
          const int64_t x1 = from(b, h, w, d), x2 = from(b, h, w, d + half);
          const int64_t cv = static_cast<int16_t>(c_view(b, h, w, d) - 32768);
          const int64_t sv = static_cast<int16_t>(s_view(b, h, w, d) - 32768);
          const int32_t vx = halve(int64_t{halve(cv * x1 - sv * x2)} - halve(cv * zero - sv * zero));
          const int32_t vy = halve(int64_t{halve(sv * x1 + cv * x2)} - halve(sv * zero + cv * zero));
          to(b, h, w, d) = code(vx);
          to(b, h, w, d + half) = code(vy);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<apply_rope>, {"Apply_RoPE.SORVIK@{C,c}H*4"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::rotary
