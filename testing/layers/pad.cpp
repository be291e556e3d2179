/*
 * Pads a blocked tensor either by rewriting block tables or by a copying op. The first way makes
 * one block of zeros, clears the input's own padding with it, then builds a view whose table names
 * that block everywhere before the input's blocks are entered. The copy goes through the same
 * slice_pad helper, which yields a window of the padded input.
 */
#include "testing/layers/pad.h"

#include "platform/align.h"

namespace vrek::testing {
namespace {

constexpr uint32_t kBlockRows = 8;
constexpr uint32_t kBlockChannels = 32;

// 8 columns for one-byte elements and 4 for two-byte ones, so a block stays the same size in
// bytes.
uint32_t block_columns(const TensorSpec& spec) { return kBlockRows / Geometry(spec).element_bytes(); }

TensorSpec with_margins(const TensorSpec& in, const Margins& margins) {
  const Dims& dims = in.dims;
  return {in.type,
          {dims[0], margins.top + dims[1] + margins.bottom, margins.left + dims[2] + margins.right, dims[3]},
          in.quant};
}

// The part of the padded input that has the output's sizes and begins at `start`.
TensorId slice_pad(GraphWriter& graph, const OpOutput& output, TensorId input, Dims before, Dims start,
                   const OpOptions& options) {
  const TensorSpec& out = output.spec;
  // The fill operand is a single block in the output's own type and quantization.
  const TensorSpec pattern{{'c', out.type.back()}, {1, 1, block_columns(out), kBlockChannels}, out.quant};
  const TensorId zeros = graph.constant(HostTensor::from_formula(pattern, [](const Index&) { return 0; }));
  const std::vector<TensorId> inputs = {input, graph.shape(before), graph.shape(start), graph.shape(out.dims), zeros};
  const std::string name = signature("SlicePad_shape_inplace", {out.type, out.type, "s4", "s4", "s4", pattern.type});
  return graph.op_with_outputs(name, {output}, inputs, options).front();
}

// Points each block of `view` at the block of `data` that holds the same elements, if there is one.
void share_blocks(PlannedTensor& view, const PlannedTensor& data, const Margins& margins) {
  // The number of a block within its tensor, used as the index into block_offsets.
  const auto block_of = [](const PlannedTensor& tensor, const Index& index) {
    return tensor.geometry.byte_offset(index) / tensor.geometry.block_bytes();
  };
  const Dims& dims = data.spec.dims;
  // Visits each row and column but only every 32nd channel, so a block's entry is written
  // repeatedly with the same offset. This also covers blocks that the tensor fills only in part.
  for_each_index({dims[0], dims[1], dims[2], kivra::ceil_div(dims[3], kBlockChannels)}, [&](Index index) {
    index[3] *= kBlockChannels;
    const uint32_t offset = data.block_offsets[block_of(data, index)];
    index[1] += margins.top;
    index[2] += margins.left;
    view.block_offsets[block_of(view, index)] = offset;
  });
}

}  // namespace

TensorId pad(GraphWriter& graph, TensorId input, const Margins& margins, const OpOptions& options) {
  const TensorSpec in = graph.spec(input);
  const Geometry geometry(in);
  const uint32_t columns = block_columns(in);
  const std::string zap = geometry.is_in_vtcm() ? "Padzap.tcm" : "Padzap";

  // A window behind the last batch holds nothing but the fill.
  const OpOutput one_block({in.type, {1, kBlockRows, columns, kBlockChannels}, in.quant},
                           {.pool = graph.plan().tensor(input).pool});
  const TensorId zeros = slice_pad(graph, one_block, input, {0, 0, 0, 0}, {in.dims[0], 0, 0, 0}, options);
  const std::string zap_in_place = signature(zap + "_inplace", {in.type, in.type, {'y', 'c', in.type.back()}});
  const TensorId zapped =
      graph.op_with_outputs(zap_in_place, {{in, {.alias_of = input}}}, {input, zeros}, options).front();

  TensorSpec out = with_margins(in, margins);
  // Keeps every input element at its old place inside a block, without which no block could be
  // shared. Unsigned wrap-around is intended: pad 0 less margin 1, modulo 8, is 7.
  out.pad = {0, (geometry.pad()[1] - margins.top) % kBlockRows, (geometry.pad()[2] - margins.left) % columns, 0};
  const Placement all_zeros{.alias_of = zeros, .alias_blocks = Words(Geometry(out).block_count(), 0)};
  const TensorId view =
      graph.op_with_outputs(signature(zap + "_free", {in.type, in.type}), {{out, all_zeros}}, {zapped}, options)
          .front();
  // Must follow the creation of the view, as it overwrites entries of a table that so far names
  // the zero block throughout.
  share_blocks(graph.plan().tensor(view), graph.plan().tensor(zapped), margins);
  return view;
}

// The bottom and right margins reach the op only through the output's sizes.
TensorId padded_copy(GraphWriter& graph, TensorId input, const Margins& margins, const OpOptions& options) {
  return slice_pad(graph, with_margins(graph.spec(input), margins), input, {0, margins.top, margins.left, 0},
                   {0, 0, 0, 0}, options);
}

}  // namespace vrek::testing
