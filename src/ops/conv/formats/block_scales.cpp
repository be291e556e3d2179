// Expands 4-bit weights that have a small integer scale for every block of input channels to plain 8-bit weights.

#include "kernels/arithmetic.h"
#include "kernels/matrix/weight_expansion.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

using namespace matrix;

// Elements of the parameter operand.
constexpr size_t kBlockCount = 0;
constexpr size_t kBlockSize = 3;

// The byte of a code, saturated to the codes of the output: signed weights or unsigned codes about a zero.
uint8_t weight_byte(const Tensor& out, int32_t code) {
  if (out.dtype() == DType::QInt8) return static_cast<uint8_t>(saturate_cast<int8_t>(code));
  return saturate_cast<uint8_t>(code);
}

// From one code to a byte, in any layout: the signed weight times its block's scale, saturated as the vector form
// saturates.
GraphStatus expand_block_quant_to_pc_int8_weights(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in,
                                                  const FlatTensor<uint8_t>& scales, const Tensor& parameters) {
  const uint32_t block = scalar<uint32_t>(parameters, kBlockSize);
  if (block == 0) return GraphStatus::BadParameter;
  if (!same_dims(out, in) || scales.dim(0) < in.dim(0) || scales.dim(1) < in.dim(1) ||
      scales.dim(kInputs) < ceil_div(in.dim(kInputs), block) || scales.dim(kOutputs) < in.dim(kOutputs)) {
    return GraphStatus::ShapeMismatch;
  }
  for_each_index(sizes_of(in), [&](Coord row, Coord column, Coord input, Coord output) {
    // The byte of the distance from the zero, its upper half filled from the nibble's sign where that is set.
    uint32_t distance = in.at(row, column, input, output) - static_cast<uint32_t>(in.interface_offset());
    if (distance & 8) distance |= 0xF0;
    const int32_t weight = static_cast<int8_t>(static_cast<uint8_t>(distance));
    const int32_t code = out.interface_offset() + weight * scales.at(row, column, input / block, output);
    out.at(row, column, input, output) = weight_byte(out, code);
  });
  return GraphStatus::Ok;
}

// From packed nibbles: `units` of `columns` scales, each for `block` input channels. The slice takes its share of them.
template <typename ScaleByte>
GraphStatus expand_units(Tensor& out, const Tensor& in, const Tensor& scale_tensor, size_t units, size_t columns,
                         size_t block, OsS slice) {
  if (block == 0 || block % (columns == kGroupColumns ? 2 * kRowChannels : kChunkChannels) != 0)
    return GraphStatus::BadParameter;
  if (units > divide_or(stored_weights(out).size(), columns * block, 0)) return GraphStatus::ShapeMismatch;

  const IndexRange share = slice_range(units, slice);
  const size_t unit_bytes = columns * block;
  int8_t* const to = writable_weights(out).data() + share.first * unit_bytes;
  const auto* const from = reinterpret_cast<const uint8_t*>(stored_weights(in, units * unit_bytes / 2).data()) +
                           share.first * unit_bytes / 2;
  const ScaleByte* const scales =
      parameter_span<ScaleByte>(scale_tensor, units * columns).data() + share.first * columns;
  if (columns == kGroupColumns) {
    expand_bq_pkweights_s8(to, from, scales, columns, share.size(), block);
  } else if constexpr (std::is_unsigned_v<ScaleByte>) {
    expand_bq_shflweights_s8(to, from, scales, columns, share.size(), block);
  }
  return GraphStatus::Ok;
}

// The scales of the packed form are signed.
GraphStatus expand_block_quant_to_pc_int8_weights_sorvik(Tensor& out, const Tensor& in, const Tensor& scales,
                                                         const Tensor& parameters, OsS slice) {
  const size_t blocks = scalar<uint32_t>(parameters, kBlockCount);
  const size_t block = scalar<uint32_t>(parameters, kBlockSize);
  const size_t groups = weight_layout(out).groups();
  if (weight_order(out) == WeightOrder::Packed) {
    return expand_units<int8_t>(out, in, scales, blocks * groups, kGroupColumns, block, slice);
  }
  if (block == kChunkChannels || block == kChunkChannels / 2) {
    return expand_units<uint8_t>(out, in, scales, blocks * groups, kGroupColumns, block, slice);
  }
  return expand_units<uint8_t>(out, in, scales, blocks, groups * kGroupColumns, block, slice);
}

constexpr OpVariant kVariants[] = {
    {op<expand_block_quant_to_pc_int8_weights>,
     {"ConvLayer.expand_block_quant_to_pc_int8_weights@{xpb,xsb,fB}*2.fB.t"}},
    {op<expand_block_quant_to_pc_int8_weights_sorvik>,
     {"ConvLayer.opt.expand_block_quant_to_pc_int8_weights@X{pb,sb}*2.FB.t"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
