// Ops that turn weights in a compact coding into plain signed bytes, where they lie.

#include <cstring>

#include "kernels/weight_codes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/graph_handle.h"
#include "ops_framework/op_variants.h"
#include "tensors/pool_table.h"

namespace kivra {
namespace {

// The bytes of a tensor's storage from its first element on.
std::span<std::byte> bytes_from_first_element(const Tensor& tensor) {
  if (tensor.element_count() == 0) return {};
  std::byte* const start = static_cast<std::byte*>(const_cast<void*>(tensor.raw_data()));
  std::byte* const first = Region(tensor).map().at(Index4());
  const size_t storage = tensor.total_storage_bytes();
  const size_t skipped = static_cast<size_t>(first - start);
  return skipped <= storage ? std::span<std::byte>(first, storage - skipped) : std::span<std::byte>();
}

// Decodes the input's storage into the output's when the marker lies in a pool of compressed data; otherwise copies
// it, unless the two are the same. The marker's elements are never read. The output must hold all of the input.
GraphStatus bit_rearrangement(Tensor& out, const Tensor& in, const Tensor& marker, GraphHandle& graph) {
  const std::span<std::byte> from = bytes_from_first_element(in), to = bytes_from_first_element(out);
  if (to.size() < from.size()) return GraphStatus::ShapeMismatch;
  if (from.empty()) return GraphStatus::Ok;
  const bool coded = (graph.pools().tag_of(marker.raw_data()) & kCompressedTag) != 0;
  if (coded) {
    decode_sign_in_low_bit(reinterpret_cast<uint8_t*>(to.data()), reinterpret_cast<const uint8_t*>(from.data()),
                           from.size());
  } else if (to.data() != from.data()) {
    std::memmove(to.data(), from.data(), from.size());
  }
  return GraphStatus::Ok;
}

// ---- MXFP4

// Blocks [first, end) of this slice. Pairs or groups of four stay whole within a slice, so that no two share a byte of
// codes; the last slice takes whatever is left.
IndexRange mxfp4_share(size_t blocks, OsS slice, bool in_fours) {
  const size_t count = std::max<size_t>(slice.slice_count(), 1), index = slice.slice_index();
  size_t unit;
  if (in_fours) {
    unit = 4 * (ceil_div<size_t>(blocks, 4) / count);
  } else {
    unit = ceil_div<size_t>(blocks, count);
    unit += unit % 2;
  }
  const size_t first = std::min(index * unit, blocks);
  const size_t end = index + 1 == count ? blocks : std::min(first + unit, blocks);
  return {first, std::max(first, end)};
}

// The weights have a block for every 32 x 32 of their last two extents, stored from the start of the storage.
size_t mxfp4_block_count(const Tensor& weights) {
  return ceil_div<size_t>(weights.dim(3), kMxfp4BlockChannels) * ceil_div<size_t>(weights.dim(2), kMxfp4BlockChannels);
}

template <typename Scale, bool kInFours>
GraphStatus mxfp4_to_int8(Tensor& out, const Tensor& in, const Tensor& scales, const Tensor& offsets, OsS slice) {
  const size_t blocks = mxfp4_block_count(out);
  const size_t shifts_at = static_cast<uint32_t>(std::max(scalar<float>(offsets, 1), 0.0f));
  const size_t scale_count = sizeof(Scale) == 1 ? ceil_div<size_t>(blocks, 4) * 128 : ceil_div<size_t>(blocks, 2) * 64;
  const auto table = try_parameter_span<Scale>(scales, std::max(scale_count, shifts_at + blocks));
  if (!table) return GraphStatus::BadParameter;
  if (out.total_storage_bytes() < blocks * kMxfp4BlockBytes ||
      in.total_storage_bytes() < ceil_div<size_t>(blocks, 2) * kMxfp4BlockBytes) {
    return GraphStatus::ShapeMismatch;
  }
  const IndexRange share = mxfp4_share(blocks, slice, kInFours);
  auto* const weights = static_cast<int8_t*>(out.raw_data());
  const auto* const codes = static_cast<const uint8_t*>(in.raw_data());
  if constexpr (sizeof(Scale) == 2) {
    mxfp4_blocks_to_int8_scaled16(weights, codes, table->data(), table->data() + shifts_at, share.first, share.last);
  } else {
    mxfp4_blocks_to_int8_scaled8(weights, codes, table->data(), table->data() + shifts_at, share.first, share.last);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<bit_rearrangement>,
     {"sorvik_bit_rearrangement@X{w,p,s}b*2.x$1b.", "sorvik_bit_rearrangement@X{w,p}e*2.x$1e.",
      "sorvik_bit_rearrangement@Fw*2.fw.", "sorvik_bit_rearrangement@F{b,B,H,e,i,s,f}*2.f$1."},
     op_flags::kVector},
    {op<mxfp4_to_int8<uint16_t, false>>,
     {"decompress_convert_mxfp4_weights_to_pc_quant@Xsb*2.Fh.fi",
      "decompress_convert_mxfp4_weights_to_pc_quant@xsb*2.fh.fi"},
     op_flags::kVector},
    {op<mxfp4_to_int8<uint16_t, true>>,
     {"decompress_convert_mxfp4_weights_to_pc_quant^010@Xsb*2.Fh.fi"},
     op_flags::kVector},
    {op<mxfp4_to_int8<uint8_t, true>>, {"decompress_convert_mxfp4_weights_to_pc_quant@Xsb*2.Fb.fi"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
