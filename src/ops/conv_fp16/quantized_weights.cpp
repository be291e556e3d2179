// Filters stored as 8-, 4- or 2-bit codes with a float16 scale (and offset) for each filter and group of input
// channels, expanded into the packed float16 layout on every execution, by all vector workers at once.
//
// An item is one block of 32 filters by one group of G input channels; item j is block j / NG, group j % NG. Its codes
// begin at byte j * G * 32 * bits / 8, and it fills the G / 2 pair rows at byte j * G * 64 of the output. Halfword h of
// a pair row (filter h / 2, input parity h % 2) takes its code from word h / 2 of a 128-byte code vector: one vector
// gives 2, 4 or 8 rows.

#include <cstring>

#include "kernels/float16.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

constexpr size_t kFilters = 32;
constexpr size_t kRowHalfwords = 2 * kFilters;
constexpr size_t kVectorBytes = 128;

enum class Split : uint8_t { Even, Balanced };

constexpr int kCodeBits[] = {8, 4, 2};

int code_value(uint32_t code, int bits) {
  if (bits == 8) return static_cast<int8_t>(code);
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int>(code & (sign - 1)) - static_cast<int>(code & sign);
}

// The code of halfword h of row r of a vector.
uint32_t code_at(const uint8_t* vector, size_t row, size_t h, int bits) {
  if (bits == 8) return vector[2 * h + row];
  uint32_t word;
  std::memcpy(&word, vector + h / 2 * 4, sizeof word);
  const size_t first =
      bits == 4 ? (h % 2 == 0 ? 8 + 4 * row : (24 + 4 * row) % 32) : (h % 2 == 0 ? 14 + 2 * row : (30 + 2 * row) % 32);
  return word >> first & ((1u << bits) - 1);
}

template <Split kSplit>
GraphStatus expand_codes(Tensor& out, const Tensor& codes, const FlatTensor<Float16>& scales,
                         const FlatTensor<Float16>* offsets, const Tensor& parameters, int32_t width, OsS slice) {
  const size_t widths = kSplit == Split::Balanced ? 3 : 2;
  if (width < 0 || static_cast<size_t>(width) >= widths) return GraphStatus::ShapeMismatch;
  const int bits = kCodeBits[width];
  const std::optional<float> group_value = try_scalar<float>(parameters, 2),
                             groups_value = try_scalar<float>(parameters, 4);
  if (!group_value || !groups_value || !(*group_value >= 0) || !(*groups_value >= 0)) return GraphStatus::ShapeMismatch;
  const size_t group = static_cast<size_t>(std::min(*group_value, 65536.0f));
  const size_t groups = static_cast<size_t>(std::min(*groups_value, 65536.0f));
  const size_t items = ceil_div<size_t>(out.dim(kDepth), kFilters) * groups;
  const size_t rows_per_vector = 16 / bits;  // 2, 4 or 8
  const size_t code_bytes = group * kFilters * bits / 8;
  if (group % (32 / bits) != 0 || stored_weights(codes).size() < items * code_bytes ||
      stored_weights(out).size() < items * group / 2 * kRowHalfwords * sizeof(uint16_t) ||
      scales.element_count() < kFilters * items ||
      (offsets != nullptr && offsets->element_count() < kFilters * items)) {
    return GraphStatus::ShapeMismatch;
  }
  const uint8_t* const from = reinterpret_cast<const uint8_t*>(stored_weights(codes).data());
  uint16_t* const to = reinterpret_cast<uint16_t*>(writable_weights(out).data());
  const IndexRange range = kSplit == Split::Balanced ? balanced_slice_range(items, slice) : slice_range(items, slice);
  for (const size_t item : range) {
    const Float16* const item_scales = scales.elements().data() + kFilters * item;
    const Float16* const item_offsets = offsets ? offsets->elements().data() + kFilters * item : nullptr;
    const uint8_t* const item_codes = from + item * code_bytes;
    uint16_t* const item_rows = to + item * group / 2 * kRowHalfwords;
    for (size_t v = 0; v < code_bytes / kVectorBytes; ++v) {
      for (size_t row = 0; row < rows_per_vector; ++row) {
        uint16_t* const pair_row = item_rows + (v * rows_per_vector + row) * kRowHalfwords;
        for (size_t h = 0; h < kRowHalfwords; ++h) {
          const int q = code_value(code_at(item_codes + v * kVectorBytes, row, h, bits), bits);
          const Float16 scale = item_scales[h / 2];
          const Float16 weight =
              item_offsets
                  ? (Float16(static_cast<float>(q)) + Float16::from_bits(item_offsets[h / 2].bits() ^ 0x8000)) * scale
                  : Float16(static_cast<float>(q) * float{scale});
          pair_row[h] = weight.bits();
        }
      }
    }
  }
  return GraphStatus::Ok;
}

template <Split kSplit>
GraphStatus packed_quant_to_fp16(Tensor& out, const Tensor& codes, const FlatTensor<Float16>& scales,
                                 const Tensor& parameters, const Tensor& width, OsS slice) {
  return expand_codes<kSplit>(out, codes, scales, nullptr, parameters, scalar<int32_t>(width), slice);
}

// A symmetric flag other than 0 ignores the offsets.
template <Split kSplit>
GraphStatus packed_quant_offset_to_fp16(Tensor& out, const Tensor& codes, const FlatTensor<Float16>& scales,
                                        const FlatTensor<Float16>& offsets, const Tensor& symmetric,
                                        const Tensor& parameters, const Tensor& width, OsS slice) {
  const bool ignores_offsets = scalar<float>(symmetric) != 0;
  return expand_codes<kSplit>(out, codes, scales, ignores_offsets ? nullptr : &offsets, parameters,
                              scalar<int32_t>(width), slice);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<packed_quant_to_fp16<Split::Even>>, {"packed_quant_to_fp16@Xpe*2.Fe.t.ni"}, kVector},
    {op<packed_quant_to_fp16<Split::Balanced>>, {"packed_quant_to_fp16^010@Xpe*2.Fe.t.ni"}, kVector},
    {op<packed_quant_offset_to_fp16<Split::Even>>, {"packed_quant_offset_to_fp16@Xpe*2.Fe*2.t*2.ni"}, kVector},
    {op<packed_quant_offset_to_fp16<Split::Balanced>>, {"packed_quant_offset_to_fp16^010@Xpe*2.Fe*2.t*2.ni"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
