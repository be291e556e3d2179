// A float16 matrix-vector product with 2-bit weights that never multiplies by a weight. The first op turns each group
// of 16 activations into four tables of partial sums, one for each four activations: entry e of table t is the sum of
// those activations a(t, j) whose bit j is set in e. A weight row is then a byte per output channel, bits 0-3 the low
// bits and bits 4-7 the high bits of its four weights w = low - 2 high, so that the row contributes
// T[low nibble] - 2 T[high nibble]. Blocks of 16, 32 or 64 activations have a scale and a zero point per channel:
// out = bias + sum over blocks of (S - zero X) scale, X the block's sum of activations.
//
// A table row holds the four tables in the order that a 16-entry halfword lookup reads them: entry e of table t is in
// lane 2e + t / 2 + 32 (t mod 2). Sums are formed in float and rounded to float16 where a row, a block's sum of
// activations or a result is stored.

#include <array>

#include "kernels/float16.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kGroup = 16;      // activations of a table row
constexpr size_t kTables = 4;      // of a row, one for every four activations
constexpr size_t kEntries = 16;    // of a table
constexpr size_t kRowLanes = 64;   // halfwords of a table row
constexpr size_t kChannels = 128;  // that one lookup could compute
constexpr size_t kMostSlices = 10;
constexpr size_t kBlockSizeIndex = 2;

constexpr size_t lane(size_t table, size_t entry) { return 2 * entry + table / 2 + 32 * (table % 2); }

// ---- The tables

// The groups of one slice: floor(G i / m) up to floor(G (i + 1) / m) for m = min(slices, 10), formed by a multiply
// with ceil(2^32 / m) as the vector unit does; slices from the tenth on get none.
IndexRange lut_groups(size_t groups, OsS slice) {
  const size_t slices = slice.slice_count();
  if (slices <= 1) return {0, groups};
  const uint64_t count = std::min(slices, kMostSlices);
  const uint64_t reciprocal = ((uint64_t{1} << 32) + count - 1) / count;
  const auto bound = [&](uint64_t index) {
    return static_cast<size_t>((static_cast<uint32_t>(groups * index) * reciprocal) >> 32);
  };
  const size_t first = bound(slice.slice_index()), last = bound(slice.slice_index() + 1);
  return {first, std::max(std::min(groups, last), first)};
}

GraphStatus lut_w2_gen_lut(FlatTensor<Float16>& lut, const FlatTensor<Float16>& activations, const Tensor&, OsS slice) {
  const size_t groups = std::min<size_t>(activations.dim(kDepth), activations.element_count()) / kGroup;
  const size_t pitch = lut.dim(kDepth);
  if (pitch < kRowLanes || lut.element_count() < groups * pitch) return GraphStatus::ShapeMismatch;
  const std::span<const Float16> a = activations.elements();
  const std::span<Float16> rows = lut.elements();
  for (const size_t g : lut_groups(groups, slice)) {
    Float16* const row = rows.data() + g * pitch;
    for (size_t t = 0; t < kTables; ++t) {
      for (size_t e = 0; e < kEntries; ++e) {
        float sum = 0.0f;
        for (size_t j = 0; j < 4; ++j) sum += (e >> j & 1) != 0 ? float{a[g * kGroup + 4 * t + j]} : 0.0f;
        row[lane(t, e)] = Float16(sum);
      }
    }
  }
  return GraphStatus::Ok;
}

// ---- The lookups

struct LookupOperands {
  FlatTensor<Float16>& out;
  const FlatTensor<Float16>& lut;
  const FlatTensor<uint8_t>& weights;
  const FlatTensor<Float16>& scales;
  const FlatTensor<Float16>& zeros;
  const Tensor& parameters;
};

// The weight rows first .. first + rows - 1, from table row first / 4 and block first / (B / 4) on, in whole blocks.
// Every row, scale and bias that they reach is checked against its tensor before anything is written.
GraphStatus lookup(const LookupOperands& op, size_t first, size_t rows, const FlatTensor<Float16>* bias) {
  const size_t block = scalar<uint32_t>(op.parameters, kBlockSizeIndex);
  if (block != 16 && block != 32 && block != 64) return GraphStatus::Unsupported;
  const size_t block_rows = block / 4, n = op.out.dim(kDepth);
  const size_t blocks = rows / block_rows, used_rows = blocks * block_rows;
  const size_t first_lut = first / 4, first_block = first / block_rows;
  const size_t lut_pitch = op.lut.dim(kDepth), weight_pitch = op.weights.dim(kDepth),
               scale_pitch = op.scales.dim(kDepth);
  const auto holds = [](const Tensor& t, size_t count) { return count == 0 || t.element_count() >= count; };
  const size_t lut_rows = used_rows == 0 ? 0 : first_lut + ceil_div<size_t>(used_rows, 4);
  const size_t scale_rows = first_block + blocks;
  const bool fits = n <= kChannels && op.out.element_count() >= n && lut_pitch >= kRowLanes && weight_pitch >= n &&
                    scale_pitch >= n && holds(op.lut, lut_rows * lut_pitch) &&
                    holds(op.weights, used_rows == 0 ? 0 : (first + used_rows - 1) * weight_pitch + n) &&
                    holds(op.scales, blocks == 0 ? 0 : (scale_rows - 1) * scale_pitch + n) &&
                    holds(op.zeros, blocks == 0 ? 0 : (scale_rows - 1) * scale_pitch + n) &&
                    (bias == nullptr || bias->element_count() >= n);
  if (!fits) return GraphStatus::ShapeMismatch;

  const std::span<const Float16> lut = op.lut.elements(), scales = op.scales.elements(), zeros = op.zeros.elements();
  const std::span<const uint8_t> weights = op.weights.elements();
  std::array<float, kChannels> acc{};
  for (size_t c = 0; c < n; ++c) acc[c] = bias != nullptr ? float{bias->elements()[c]} : 0.0f;

  for (size_t q = 0; q < blocks; ++q) {
    const size_t lut_row = first_lut + q * block_rows / 4;
    std::array<float, kRowLanes> lanes{};
    for (size_t r = 0; r < block / kGroup; ++r) {
      for (size_t l = 0; l < kRowLanes; ++l) lanes[l] += float{lut[(lut_row + r) * lut_pitch + l]};
    }
    float total = 0.0f;
    for (size_t t = 0; t < kTables; ++t) total += float{Float16(lanes[lane(t, kEntries - 1)])};
    const float x = Float16(total);

    std::array<float, kChannels> sums{};
    for (size_t r = 0; r < block_rows; ++r) {
      const size_t row = q * block_rows + r;
      const Float16* const table = lut.data() + (first_lut + row / 4) * lut_pitch;
      const uint8_t* const bytes = weights.data() + (first + row) * weight_pitch;
      const size_t t = row % 4;
      for (size_t c = 0; c < n; ++c) {
        sums[c] += float{table[lane(t, bytes[c] & 0xF)]};
        sums[c] += -2.0f * float{table[lane(t, bytes[c] >> 4)]};
      }
    }
    const size_t at = (first_block + q) * scale_pitch;
    for (size_t c = 0; c < n; ++c) {
      acc[c] += (sums[c] - float{zeros[at + c]} * x) * float{scales[at + c]};
    }
  }
  const std::span<Float16> results = op.out.elements();
  for (size_t c = 0; c < n; ++c) results[c] = Float16(acc[c]);
  return GraphStatus::Ok;
}

GraphStatus lut_w2_lookup(FlatTensor<Float16>& out, const FlatTensor<Float16>& lut, const FlatTensor<uint8_t>& weights,
                          const FlatTensor<Float16>& scales, const FlatTensor<Float16>& zeros, const Tensor& parameters,
                          const FlatTensor<Float16>& bias) {
  return lookup({out, lut, weights, scales, zeros, parameters}, 0, size_t{4} * lut.dim(kWidth), &bias);
}

// Weight rows s1 .. s1 + s2 - 1 without the bias; from the first row on, the whole lookup with it.
GraphStatus lut_w2_lookup_partial(FlatTensor<Float16>& out, const FlatTensor<Float16>& lut,
                                  const FlatTensor<uint8_t>& weights, const FlatTensor<Float16>& scales,
                                  const FlatTensor<Float16>& zeros, const Tensor& parameters,
                                  const FlatTensor<Float16>& bias, const Tensor& first_row, const Tensor& row_count) {
  const size_t first = scalar<uint32_t>(first_row), rows = scalar<uint32_t>(row_count);
  return lookup({out, lut, weights, scales, zeros, parameters}, first, rows, first == 0 ? &bias : nullptr);
}

constexpr OpVariant kVariants[] = {
    {op<lut_w2_gen_lut>, {"MatMul_LUT_w2_gen_lut.fp16.tcm@Fe*2.t"}, op_flags::kVector},
    {op<lut_w2_lookup>, {"MatMul_LUT_w2_lookup.fp16.tcm@Fe*2.FB.Fe*2.t.Fe"}, op_flags::kVector},
    {op<lut_w2_lookup_partial>, {"MatMul_LUT_w2_lookup_partial.fp16.tcm@Fe*2.FB.Fe*2.t.Fe.ni*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
