// Converts unsigned filters to the signed layouts of the matrix unit, each output channel scaled by its multiplier.

#include "kernels/matrix/weight_conversion.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

using namespace matrix;

// A 16-bit weight takes two columns.
bool has_room(const Tensor& out, const Tensor& in, size_t rows, size_t columns, size_t inputs) {
  // Inputs are counted in whole layout rows and outputs in whole column groups, so the padding of
  // `out` may exceed what `in` needs. For 16-bit input, 20 outputs need 40 columns, rounded up to
  // whole groups.
  return out.dim(kFilterRows) == rows && out.dim(kFilterColumns) == columns &&
         weight_layout(out).rows() * kRowChannels >= inputs &&
         whole_groups(out.dim(kOutputs)) >= in.dim(kOutputs) * in.element_bytes();
}

// Shared path of both ops. The room check returns a status before anything is written, and the
// slice then limits the call to the layout rows from `rows.first` to `rows.last`. `overflow`
// matters for 16-bit input alone; the 8-bit kernel isn't given it.
GraphStatus convert(Tensor& out, const Tensor& in, const Tensor& multipliers, TapOrder order, Int16Overflow overflow,
                    OsS slice) {
  const FilterTaps taps{in.dim(kFilterRows), in.dim(kFilterColumns), order};
  if (!has_room(out, in, taps.height, taps.width, in.dim(kInputs))) return GraphStatus::ShapeMismatch;

  const WeightLayout layout = weight_layout(out);
  const IndexRange rows = slice_range(layout.rows(), slice, kChunkRows);
  const Rearrangement how{taps, in.dim(kInputs), in.dim(kOutputs), layout, rows.first, rows.last};
  const int32_t* const factors = parameter_span<int32_t>(multipliers, how.outputs).data();
  // The kernels get bare pointers, so the two sizes are settled here: one factor for each output,
  // and `layout.bytes()` of storage, short of which `writable_weights` throws.
  int8_t* const to = writable_weights(out, layout.bytes()).data();
  if (in.element_bytes() == 1) {
    rearrange_weights_u8(static_cast<const uint8_t*>(in.raw_data()), to, how, in.interface_offset(), factors);
  } else {
    rearrange_weights_u16(static_cast<const uint16_t*>(in.raw_data()), to, how, in.interface_offset(), factors,
                          overflow);
  }
  return GraphStatus::Ok;
}

// A 9 x 9 filter of stride 2 becomes a 5 x 5 one, in strips, over an input that is folded into its four phases.
GraphStatus fold_9x9(Tensor& out, const FlatTensor<uint8_t>& in, const Tensor& multipliers) {
  constexpr FilterTaps kFolded{5, 5, TapOrder::Strips};
  constexpr size_t kPhases = 4;
  const size_t padded_inputs = round_up<size_t>(in.dim(kInputs), kChunkChannels);
  if (!has_room(out, in, kFolded.height, kFolded.width, kPhases * padded_inputs)) return GraphStatus::ShapeMismatch;

  const WeightLayout layout = weight_layout(out);
  const auto factors = parameter_span<int32_t>(multipliers, in.dim(kOutputs));
  const auto to = writable_weights(out, layout.bytes());
  const int8_t padding = saturate_cast<int8_t>(out.interface_offset());
  // Ten rows and columns rather than nine, so that each phase fills its 5 x 5 slots. Index 9 and
  // the inputs added by rounding up have no source weight and take the padding value.
  const Index4 sizes{2 * kFolded.height, 2 * kFolded.width, padded_inputs, in.dim(kOutputs)};
  for_each_index(sizes, [&](size_t row, size_t column, size_t input, size_t output) {
    // Row and column parity pick the phase, and halving them gives the tap. Row 8, column 3 is
    // phase 1 at tap (4, 1). The phases of an input chunk lie side by side as chunks: chunk 1 in
    // phase 2 goes to chunk 1 * 4 + 2 = 6.
    const size_t phase = 2 * (row % 2) + column % 2;
    const size_t channel = (input / kChunkChannels * kPhases + phase) * kChunkChannels + input % kChunkChannels;
    // Must be tested before `in.at`, since the loop runs past the filter's own rows, columns and
    // inputs.
    const bool is_real = row < in.dim(kFilterRows) && column < in.dim(kFilterColumns) && input < in.dim(kInputs);
    to[layout.offset(kFolded.slot(row / 2, column / 2), channel, output)] =
        is_real ? signed_weight(wrapping_sub<int32_t>(in.at(row, column, input, output), in.interface_offset()),
                                factors[output])
                : padding;
  });
  return GraphStatus::Ok;
}

// Whether this is a 1 x 1 filter of whole groups, with its inputs in multiples of `input_step`.
bool is_whole_matrix(const Tensor& in, size_t input_step) {
  return size_of_axes(in, 0, kInputs) == 1 && in.dim(kInputs) % input_step == 0 &&
         in.dim(kOutputs) % kGroupColumns == 0;
}

// The pair rule is for whole matrices, and the step their inputs must divide by depends on the
// layout: the caller passes `kChunkChannels` for shuffled and deep weights, `kRowChannels` for
// strips.
Int16Overflow overflow_rule(bool saturates_pair) {
  return saturates_pair ? Int16Overflow::SaturatedPair : Int16Overflow::Largest;
}

GraphStatus weights_rearrange_convert2signed(Tensor& out, const Tensor& in, const Tensor& stride,
                                             const Tensor& multipliers, const Tensor& fold_flag, OsS slice) {
  // The layout of the output decides first: shuffled and deep weights go by rows whatever the
  // stride, and the fold flag isn't even read for them.
  const WeightOrder order = weight_order(out);
  if (order == WeightOrder::Shuffled || order == WeightOrder::Deep) {
    return convert(out, in, multipliers, TapOrder::Rows, overflow_rule(is_whole_matrix(in, kChunkChannels)), slice);
  }
  const int32_t fold = scalar<int32_t>(fold_flag);
  // Both strides must be 2 to get past this. A stride of 2 x 1 still ends here, in strips or rows
  // as the flag says.
  if (stride.dim(kHeight) != 2 || stride.dim(kWidth) != 2) {
    return convert(out, in, multipliers, fold != 0 ? TapOrder::Strips : TapOrder::Rows,
                   overflow_rule(fold != 0 && is_whole_matrix(in, kRowChannels)), slice);
  }
  // Folding needs the flag to be exactly 1, where the branch above takes any nonzero value.
  // `fold_9x9` writes the whole output by itself, so one slice does it and the others return Ok
  // without touching the storage. A 16-bit 9 x 9 filter goes on to the phases below.
  if (in.element_bytes() == 1 && in.dim(kFilterRows) == 9 && in.dim(kFilterColumns) == 9 && fold == 1) {
    return is_first_slice(slice) ? fold_9x9(out, in.as<FlatTensor<uint8_t>>(), multipliers) : GraphStatus::Ok;
  }
  return convert(out, in, multipliers, TapOrder::Phases, Int16Overflow::SaturatedPair, slice);
}

GraphStatus weights_dilatedconv(Tensor& out, const Tensor& in, const Tensor& multipliers) {
  KIVRA_DEBUG("dilated_conv_opt", 103, "Weights convert to signed and rearrange for dilated conv\n");
  return convert(out, in, multipliers, TapOrder::Rows, Int16Overflow::SaturatedPair, OsS());
}

// One function serves all the layouts in its list because `weight_order` reads the layout from the
// output at run time.
constexpr OpVariant kVariants[] = {
    {op<weights_rearrange_convert2signed>,
     {"ConvLayer.opt.convert_weights_to_signed@xwb.f{B,H}.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed.packed@{xpb.fB,xpb.FB,xpb.fH,xpb.FH,Xpb.FH}.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed.packed.tcm@Xpb.{f,F}{B,H}.t.fs.t",
      "ConvLayer.convert_weights_to_signed.packed@xpb.fB.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed.shuffled@{xsb.f,xsb.F,Xsb.F}{B,H}.t.fs.t",
      "ConvLayer.opt.convert_weights_to_signed.shuffled_512b@xdb.{f,F}B.t.fs.t"},
     op_flags::kVector | op_flags::kPreparesConstants},
    {op<weights_dilatedconv>,
     {"DilatedConvLayer.opt.convert_weights_to_signed@xwb.f{B,H}.fs",
      "DilatedConvLayer.opt.convert_weights_to_signed.packed@xpb.f{B,H}.fs"},
     op_flags::kVector | op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
