// rope.coeff_pack: the coefficient pairs that the interleaved blocked rotations read. Entry i of row r of the tables
// becomes elements 2i and 2i + 1 of row r of the pack: in 16 bits the signed coefficients (cos, -sin) for the first
// result of a pair and (sin, cos) for the second, each the table's deviation from its zero offset times a factor,
// rounded half away from zero and limited to 16 bits; in 8 bits the cosine (or the sine) itself and 0.
//
// Only the last two dimensions of the table are read: rows of the sequence and entries.

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra::rotary {
namespace {

int16_t coefficient(float factor, int32_t deviation, bool negated) {
  const int64_t rounded = round_half_away_to<int32_t>(factor * static_cast<float>(deviation));
  return static_cast<int16_t>(clamp_to(negated ? -rounded : rounded, int64_t{-32768}, int64_t{32767}));
}

// Whether the tables and the pack hold `rows` of `entries`.
bool holds(const Tensor& pack, const Tensor& first, const Tensor& second, size_t rows, size_t entries) {
  return first.element_count() >= rows * entries && second.element_count() >= rows * entries &&
         pack.element_count() >= 2 * rows * entries;
}

template <bool kFirstOfPair>
GraphStatus pack_16(FlatTensor<uint16_t>& pack, const FlatTensor<uint16_t>& cosines, const FlatTensor<uint16_t>& sines,
                    const Tensor& cos_factor, const Tensor& sin_factor) {
  const size_t rows = cosines.dim(kWidth), entries = cosines.dim(kDepth);
  const uint16_t cos_zero = static_cast<uint16_t>(cosines.interface().offset());
  const uint16_t sin_zero = static_cast<uint16_t>(sines.interface().offset());
  const float s_cos = scalar<float>(cos_factor), s_sin = scalar<float>(sin_factor);
  KIVRA_DEBUG("rope_coeff_pack", kFirstOfPair ? 165 : 191,
              "%s: seq_len=%zu N=%zu cos_zero=%u sin_zero=%u S_cos=%f S_sin=%f\n",
              kFirstOfPair ? "rope_coeff_pack_xrot" : "rope_coeff_pack_yrot", rows, entries, unsigned{cos_zero},
              unsigned{sin_zero}, double{s_cos}, double{s_sin});
  if (!holds(pack, cosines, sines, rows, entries)) return GraphStatus::ShapeMismatch;
  const uint16_t* const c = cosines.data();
  const uint16_t* const s = sines.data();
  uint16_t* const to = pack.data();
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < entries; ++i) {
      const int32_t cos_deviation = int32_t{c[r * entries + i]} - cos_zero;
      const int32_t sin_deviation = int32_t{s[r * entries + i]} - sin_zero;
      const int16_t with_cos = coefficient(s_cos, cos_deviation, false);
      const int16_t with_sin = coefficient(s_sin, sin_deviation, kFirstOfPair);
      to[2 * (r * entries + i)] = static_cast<uint16_t>(kFirstOfPair ? with_cos : with_sin);
      to[2 * (r * entries + i) + 1] = static_cast<uint16_t>(kFirstOfPair ? with_sin : with_cos);
    }
  }
  return GraphStatus::Ok;
}

// The pack of the first result of a pair spreads the cosines, that of the second the sines.
template <bool kFirstOfPair>
GraphStatus pack_8(FlatTensor<uint8_t>& pack, const FlatTensor<uint8_t>& cosines, const FlatTensor<uint8_t>& sines) {
  const FlatTensor<uint8_t>& table = kFirstOfPair ? cosines : sines;
  const size_t rows = table.dim(kWidth), entries = table.dim(kDepth);
  KIVRA_DEBUG("rope_coeff_pack", kFirstOfPair ? 257 : 276, "%s: seq_len=%zu N=%zu\n",
              kFirstOfPair ? "rope_coeff_pack_xrot_u8" : "rope_coeff_pack_yrot_u8", rows, entries);
  if (!holds(pack, table, table, rows, entries)) return GraphStatus::ShapeMismatch;
  const uint8_t* const from = table.data();
  uint8_t* const to = pack.data();
  for (size_t e = 0; e < rows * entries; ++e) {
    to[2 * e] = from[e];
    to[2 * e + 1] = 0;
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<pack_16<true>>, {"rope.coeff_pack.xrot@FH.{fH,FH}*2.ff*2"}, kVector},
    {op<pack_16<false>>, {"rope.coeff_pack.yrot@FH.{fH,FH}*2.ff*2"}, kVector},
    {op<pack_8<true>>, {"rope.coeff_pack.xrot.u8@FB.{fB,FB}*2"}, kVector},
    {op<pack_8<false>>, {"rope.coeff_pack.yrot.u8@FB.{fB,FB}*2"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::rotary
