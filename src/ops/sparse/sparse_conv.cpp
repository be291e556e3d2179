// The sparse convolution itself, from a neighbour table, and the row gathers that feed a dense product instead.
//
// The convolution starts every output from its channel's base code, then adds the rescaled sum of each kernel offset
// in turn, clamping to 0..255 after every one: a partial result that leaves the range is cut before the next offset
// is added, which is why the offsets cannot be summed first.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "kernels/arithmetic.h"
#include "ops/sparse/site_keys.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/op_variants.h"

namespace kivra::sparse {
namespace {

constexpr size_t kChannelChunk = 64;

std::span<const uint8_t> codes_of(const Tensor& tensor) {
  return {static_cast<const uint8_t*>(tensor.raw_data()), tensor.total_storage_bytes()};
}

// The rescaled sum of one kernel offset, rounded half away from zero as the vector unit does it: by adding a signed
// half and cutting toward zero, in single precision.
int32_t rescaled(int32_t sum, float scale) {
  const float q = static_cast<float>(sum) * scale;
  return truncate_to<int32_t>(q + std::copysign(0.5f, q));
}

// The next partial result: the previous one plus q, saturated to 32 and then 16 bits, and clamped to a byte's range.
int32_t accumulate(int32_t previous, int32_t q) {
  const int32_t sum = saturate_cast<int32_t>(int64_t{previous} + q);
  return std::clamp<int32_t>(saturate_cast<int16_t>(sum), 0, 255);
}

// out (row r, channel co) for every row of the neighbour table; values beyond the output's storage are not stored.
// A slot of -1, or one that the feature map does not hold, adds nothing.
template <typename Result>
GraphStatus do_sparse_conv(Tensor& out, const Tensor& features, const Tensor& neighbours, const Tensor& weights,
                           const Tensor& base) {
  if (weights.rank() != 5) return GraphStatus::ShapeMismatch;
  const size_t offsets = size_t{weights.dim(0)} * weights.dim(1) * weights.dim(2);
  const size_t in_channels = weights.dim(3), out_channels = weights.dim(4);
  const size_t rows = neighbours.dim(2), width = neighbours.dim(3);
  const std::span<const int32_t> table = words_of(neighbours);
  const std::span<const uint8_t> weight_codes = codes_of(weights), base_codes = codes_of(base);
  if (width < 1 + offsets || table.size() / width < rows || base_codes.size() < out_channels ||
      weight_codes.size() < offsets * in_channels * out_channels) {
    return GraphStatus::ShapeMismatch;
  }
  const std::span<const uint8_t> map = codes_of(features);
  const uint64_t slots = in_channels == 0 ? UINT64_MAX : map.size() / in_channels;
  const float scale = features.interface_scale() * weights.interface_scale() / out.interface_scale();
  const int32_t x0 = features.interface_offset(), w0 = weights.interface_offset();
  const size_t capacity = out.total_storage_bytes() / sizeof(Result);
  auto* results = static_cast<Result*>(out.raw_data());

  for (size_t r = 0; r < rows && r * out_channels < capacity; ++r) {
    const int32_t* row = table.data() + r * width;
    for (size_t first = 0; first < out_channels; first += kChannelChunk) {
      const size_t chunk = std::min(kChannelChunk, out_channels - first);
      std::array<int32_t, kChannelChunk> value;
      for (size_t co = 0; co < chunk; ++co) value[co] = base_codes[first + co];
      for (size_t t = 0; t < offsets; ++t) {
        const uint32_t slot = static_cast<uint32_t>(row[1 + t]);
        std::array<uint32_t, kChannelChunk> sum{};  // wraps as the 32-bit lanes do
        if (row[0] != kNoSite && slot < slots) {
          const uint8_t* feature = map.data() + size_t{slot} * in_channels;
          const uint8_t* weight = weight_codes.data() + t * in_channels * out_channels + first;
          for (size_t ci = 0; ci < in_channels; ++ci, weight += out_channels) {
            const uint32_t centred = feature[ci] - static_cast<uint32_t>(x0);
            for (size_t co = 0; co < chunk; ++co) sum[co] += centred * (weight[co] - static_cast<uint32_t>(w0));
          }
        }
        for (size_t co = 0; co < chunk; ++co) {
          value[co] = accumulate(value[co], rescaled(static_cast<int32_t>(sum[co]), scale));
        }
      }
      if (offsets == 0) {
        for (size_t co = 0; co < chunk; ++co) value[co] = std::clamp(value[co], 0, 255);
      }
      for (size_t co = 0; co < chunk && r * out_channels + first + co < capacity; ++co) {
        results[r * out_channels + first + co] = static_cast<Result>(value[co]);
      }
    }
  }
  return GraphStatus::Ok;
}

// Row i = the feature row of slot column[i], or the output's zero code where the slot is -1 or not in the map. Rows
// of 128 bytes, or as wide as the features' last dimension.
template <bool kRowsOf128>
GraphStatus gather_feature_rows(Tensor& out, const Tensor& features, const Tensor& column) {
  const size_t count = column.dim(2);
  const size_t channels = kRowsOf128 ? 128 : features.dim(3);
  const std::span<std::byte> rows = bytes_of(out);
  if (words_of(column).size() < count || (channels != 0 && rows.size() / channels < count)) {
    return GraphStatus::ShapeMismatch;
  }
  if (channels == 0 || count == 0) return GraphStatus::Ok;
  const std::span<const std::byte> map = bytes_of(features);
  const std::optional<RowTable> to = RowTable::in(rows, 1, count, channels, count * channels);
  const size_t slots = map.size() / channels;
  const std::optional<RowTable> from = RowTable::in(map, 1, slots, channels, slots * channels);
  if (!to || !from) return GraphStatus::ShapeMismatch;
  const std::byte zero{static_cast<uint8_t>(out.interface_offset())};
  const IndexRule rule{.on_bad = BadIndex::kFill, .fill = {&zero, 1}};
  return gather_rows(*to, *from, IndexReader(column).first(count), rule).status;
}

constexpr OpVariant kVariants[] = {
    {op<do_sparse_conv<uint16_t>>, {"DoSparseConv.tcm@FH.FB.Fi.f5B.fB"}},
    {op<do_sparse_conv<uint8_t>>, {"DoSparseConv@fB*2.fi.f5B.fB", "DoSparseConv.tcm@FB*2.Fi.f5B.fB"}},
    {op<gather_feature_rows<true>>, {"SparseConvDataAlign128@FB*2.fi"}},
    {op<gather_feature_rows<false>>, {"SparseConvDataAlignLTGE128@FB*2.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::sparse
