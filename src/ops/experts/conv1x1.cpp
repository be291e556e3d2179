// An expert's 1 x 1 convolutions of its gathered tokens: on the matrix unit, with weights and the table of biases and
// scale pairs already in VTCM, and in plain floats from raw weights and biases. Both compute only the tiles that hold
// the expert's tokens, so an expert without tokens costs nothing.
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "kernels/matrix/conv_kernels.h"
#include "kernels/matrix/engine.h"
#include "kernels/matrix/output_stage.h"
#include "kernels/matrix/reduction.h"
#include "kernels/matrix/weight_cache.h"
#include "ops/experts/token_map.h"
#include "ops/experts/token_tiles.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra::experts {
namespace {

using namespace matrix;

constexpr const char* kSource = "moe_conv1x1";
constexpr size_t kChunkOutputs = 256;
// The mode bit that an expert's 4-bit convolution always gives its setter.
constexpr uint32_t kExpertFourBitMode = 0x80;
// One stage whose scales are pairs: its count, then the two control words of the pair.
constexpr dulmar_cvt_controls kPairStage = {.stages = 1, .words = {0x401, 0x20C}};

// The part of a row of tiles that holds tokens.
struct TileRow {
  size_t row_block;
  size_t rows;
  size_t columns;
};

// Calls visit(TileRow) for every row block that holds some of `count` tokens, laid out as the gather writes them.
template <typename Visit>
void for_each_token_row(size_t height, size_t width, size_t count, bool trims_rows, Visit visit) {
  if (width <= 1) {
    const size_t rows = std::min(height, count);
    for (size_t y = 0; y < rows; y += kTileRows) visit(TileRow{y / kTileRows, std::min(kTileRows, rows - y), width});
    return;
  }
  const size_t across = ceil_div(width, kTileColumns);
  const size_t tiles = std::min(ceil_div(count, kTileTokens), ceil_div(height, kTileRows) * across);
  // With a single tile, the rows after the last token's need not be computed.
  const size_t last_rows = trims_rows && tiles == 1 ? std::min(kTileRows, ceil_div(count, kTileColumns)) : kTileRows;
  for (size_t first = 0; first < tiles; first += across) {
    const size_t row_block = first / across;
    const size_t rows = std::min({kTileRows, height - row_block * kTileRows, last_rows});
    visit(TileRow{row_block, rows, std::min(width, std::min(tiles - first, across) * kTileColumns)});
  }
}

crouton_desc part_of(crouton_desc image, const TileRow& row, size_t first_block, size_t channels) {
  image.block_table += row.row_block * image.row_blocks + first_block;
  image.height = static_cast<uint32_t>(row.rows);
  image.width = static_cast<uint32_t>(row.columns);
  if (channels != 0) image.depth = static_cast<uint32_t>(channels);
  return image;
}

// Which weights a form reads, and the name that its log lines carry.
struct ExpertWeights {
  bool has_4_bits;
  const char* label;
};

// The kernel and its record for the tokens of an input like `inputs`, whose batch 0 is `to`.
struct TokenKernel {
  KernelKind kind;
  dulmar_params params;
};

TokenKernel token_kernel(const ExpertWeights& form, const BlockGrid& inputs, const crouton_desc& to, size_t filt_din,
                         size_t filt_n) {
  const uint32_t top = inputs.offset().height, left = inputs.offset().width;
  const uint32_t top_fill = -top % kTileRows, left_fill = -left % kTileColumns;
  uint32_t flags = 0;
  if (top_fill != 0) flags |= kernel_flags::kStartsInsideColumn;
  if (left != 0) flags |= kernel_flags::kStartsInsideRow;
  dulmar_params params = {};
  if (form.has_4_bits) {
    flags |= kExpertFourBitMode | (to.depth > kGroupColumns ? kernel_flags::kDeep : 0);
    set_dulmar_params_convw4b1x1(&params, layout_code::k16Bit, filt_din, 0, left_fill, top_fill, flags);
  } else {
    set_dulmar_params_conv1x1(&params, layout_code::k16Bit, filt_din, 2 * left_fill, top_fill,
                              flags | kernel_flags::kDeep);
  }
  params.geometry.top = top;
  params.geometry.left = left;
  params.geometry.weight_order = form.has_4_bits ? WeightOrder::Shuffled : WeightOrder::Packed;
  params.geometry.weight_columns = static_cast<uint32_t>(filt_n);
  params.geometry.table_rows = 1;
  params.geometry.table_width = kPairedEntryWords;
  return {{Generation::Gen3, form.has_4_bits ? Elements::hnh : Elements::hbh, Window::Pointwise}, params};
}

// The outputs of the chunk of channels from `first_channel` on, of `padded_channels` in all.
size_t chunk_channels(size_t first_channel, size_t padded_channels) {
  return std::min(kChunkOutputs, padded_channels - first_channel);
}

// What the sums of the tiles work in, and the weights of each chunk of outputs, widened once for as long as they stay
// the same, where widened weights sum faster. At most so many chunks keep theirs; later ones, which no real layer
// has, sum from the weights as they lie. Both take their room for the operands' sizes when the graph is compiled, so
// that no execution allocates; operands that the op refuses get none.
struct MatrixPlan {
  static constexpr size_t kMostChunks = 64;

  CountWord count;
  std::shared_ptr<ConvRoom> room;
  std::vector<std::shared_ptr<WideWeightCache>> chunks;  // of 8-bit weights
};

bool fits_blocks(const BlockGrid& outputs, const BlockGrid& inputs) {
  return outputs.is_aligned() && inputs.offset().depth == 0;
}

MatrixPlan plan_matrix(const ExpertWeights& form, const Tensor& out, const Tensor& in, const Tensor& weights,
                       const Tensor& count) {
  MatrixPlan plan{CountWord(count), nullptr, {}};
  if (out.dim(kBatch) == 0 || in.dim(kBatch) == 0) return plan;
  const BlockGrid outputs(out), inputs(in);
  if (!fits_blocks(outputs, inputs)) return plan;
  const crouton_desc to = outputs.batch(0), from = inputs.batch(0);
  const size_t filt_n = weights.dim(3), padded = round_up(filt_n, kGroupColumns);
  const auto [kind, params] = token_kernel(form, inputs, to, weights.dim(2), filt_n);
  // A run of tokens fills at most a row of tiles, and the first chunk holds the most channels.
  const TileRow tile_row{0, std::min<size_t>(to.height, kTileRows), to.width};
  plan.room = std::make_shared<ConvRoom>(kind, params, part_of(to, tile_row, 0, chunk_channels(0, padded)),
                                         part_of(from, tile_row, 0, 0));
  if (form.has_4_bits || !WideWeights::pays()) return plan;
  for (size_t c0 = 0; c0 < padded && c0 / kChunkOutputs < MatrixPlan::kMostChunks; c0 += kChunkOutputs) {
    const crouton_desc whole_out =
        part_of(to, {0, to.height, to.width}, c0 / kGroupColumns, chunk_channels(c0, padded));
    const crouton_desc whole_in = part_of(from, {0, from.height, from.width}, 0, 0);
    plan.chunks.push_back(std::make_shared<WideWeightCache>(Reduction(kind, params, whole_out, whole_in), whole_out));
  }
  return plan;
}

constexpr ExpertWeights kEightBits{false, "MoeConv1x1"};
constexpr ExpertWeights kFourBits{true, "MoeConv1x1_4bit"};

MatrixPlan plan_8bit(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor&, const Tensor& count) {
  return plan_matrix(kEightBits, out, in, weights, count);
}

MatrixPlan plan_4bit(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor&, const Tensor& count) {
  return plan_matrix(kFourBits, out, in, weights, count);
}

// Not inlined into the ops, so that an expert without tokens does not set up this frame.
[[gnu::noinline]] GraphStatus convolve_tokens(const ExpertWeights& form, const MatrixPlan& plan, Tensor& out,
                                              const Tensor& in, const Tensor& weights, const Tensor& table,
                                              int32_t tokens) {
  const size_t filt_din = weights.dim(2), filt_n = weights.dim(3);
  const size_t d_out_padded = round_up(filt_n, kGroupColumns);
  // The tokens lie in batch 0: an output without it has nothing to write, an input without it nothing to read.
  if (out.dim(kBatch) == 0) return GraphStatus::Ok;
  if (in.dim(kBatch) == 0) return GraphStatus::ShapeMismatch;
  const BlockGrid outputs(out), inputs(in);
  if (!fits_blocks(outputs, inputs)) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 110, "%s: padding inside a block\n", form.label);
  }
  const crouton_desc to = outputs.batch(0), from = inputs.batch(0);
  if (to.height != from.height || to.width != from.width || to.depth_blocks * kGroupColumns < d_out_padded) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, 115,
                      "%s: output %ux%ux%u does not fit input %ux%u, filt_n=%zu\n", form.label, to.height, to.width,
                      to.depth, from.height, from.width, filt_n);
  }
  const auto [kind, params] = token_kernel(form, inputs, to, filt_din, filt_n);

  const std::span<const int8_t> stored = parameter_span<int8_t>(weights);
  const std::span<const uint32_t> entries = parameter_span<uint32_t>(table);
  // A chunk's weights: the groups of its channels in the tensor's own order.
  const auto weights_of = [&](size_t first_channel) {
    const size_t groups = ceil_div(filt_n, kGroupColumns);
    const size_t rows = ceil_div(filt_din, kRowChannels);
    const WeightLayout layout(params.geometry.weight_order, 1, rows, groups,
                              form.has_4_bits ? kChunkRows / 2 : kChunkRows);
    return std::min(layout.group_offset(first_channel / kGroupColumns), stored.size());
  };
  // The reduction of shuffled weights spans the whole tensor from whichever group it starts at.
  const auto weight_room = [&](size_t first_channel) {
    return form.has_4_bits ? stored.size() : stored.size() - weights_of(first_channel);
  };
  const auto chunk = [&](size_t first_channel) { return chunk_channels(first_channel, d_out_padded); };

  // Everything is checked before anything is written.
  for (size_t c0 = 0; c0 < d_out_padded; c0 += kChunkOutputs) {
    const crouton_desc whole_out = part_of(to, {0, to.height, to.width}, c0 / kGroupColumns, chunk(c0));
    const crouton_desc whole_in = part_of(from, {0, from.height, from.width}, 0, 0);
    const size_t table_first = c0 / kGroupColumns * kPairedEntryWords;
    if (!Reduction(kind, params, whole_out, whole_in)
             .fits(whole_out, whole_in, weight_room(c0), entries.size() - std::min(table_first, entries.size()))) {
      return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, 150,
                        "%s: weights %zux%zu or the bias table do not fit the input's %u channels\n", form.label,
                        filt_din, filt_n, from.depth);
    }
  }
  std::array<const WideWeights*, MatrixPlan::kMostChunks> wide;
  size_t wide_count = 0;
  for (size_t c0 = 0; c0 < d_out_padded && c0 / kChunkOutputs < plan.chunks.size(); c0 += kChunkOutputs) {
    const crouton_desc whole_out = part_of(to, {0, to.height, to.width}, c0 / kGroupColumns, chunk(c0));
    const crouton_desc whole_in = part_of(from, {0, from.height, from.width}, 0, 0);
    wide[wide_count++] = &plan.chunks[c0 / kChunkOutputs]->widen(Reduction(kind, params, whole_out, whole_in),
                                                                 whole_out, whole_in, stored.subspan(weights_of(c0)));
  }
  for_each_token_row(to.height, to.width, tokens, !form.has_4_bits, [&](const TileRow& row) {
    for (size_t c0 = 0; c0 < d_out_padded; c0 += kChunkOutputs) {
      const crouton_desc o = part_of(to, row, c0 / kGroupColumns, chunk(c0));
      const crouton_desc i = part_of(from, row, 0, 0);
      const int8_t* const chunk_weights = stored.data() + weights_of(c0);
      const uint32_t* const chunk_entries = entries.data() + c0 / kGroupColumns * kPairedEntryWords;
      const WideWeights* const chunk_wide = c0 / kChunkOutputs < wide_count ? wide[c0 / kChunkOutputs] : nullptr;
      matrix::convolve(kind, o, i, chunk_weights, chunk_entries, params, &kPairStage, chunk_wide, plan.room.get());
    }
  });
  KIVRA_DEBUG(kSource, 190, "%s: gather_count_raw=%lu gather_count_eff=%lu %s=%zu filt_n=%zu d_out_padded=%zu\n",
              form.label, static_cast<unsigned long>(tokens), static_cast<unsigned long>(tokens),
              form.has_4_bits ? "filt_din_half" : "filt_din", filt_din, filt_n, d_out_padded);
  return GraphStatus::Ok;
}

GraphStatus no_tokens(const ExpertWeights& form) {
  KIVRA_DEBUG(kSource, 101, "%s: gather_count=0, early exit\n", form.label);
  return GraphStatus::Ok;
}

GraphStatus moe_conv_8bit(const MatrixPlan& plan, Tensor& out, const Tensor& in, const Tensor& weights,
                          const Tensor& table, const Tensor& count) {
  const int32_t tokens = plan.count.read(count);
  if (tokens <= 0) return no_tokens(kEightBits);
  return convolve_tokens(kEightBits, plan, out, in, weights, table, tokens);
}

GraphStatus moe_conv_4bit(const MatrixPlan& plan, Tensor& out, const Tensor& in, const Tensor& weights,
                          const Tensor& table, const Tensor& count) {
  const int32_t tokens = plan.count.read(count);
  if (tokens <= 0) return no_tokens(kFourBits);
  return convolve_tokens(kFourBits, plan, out, in, weights, table, tokens);
}

// ---- In floats

uint16_t quantized(float code) { return static_cast<uint16_t>(std::clamp(std::nearbyint(code), 0.0f, 65535.0f)); }

// The place of a weight in raw bytes: 8-bit ones in the packed order, 4-bit ones two to a byte in the shuffled order.
struct RawWeights {
  std::span<const uint8_t> bytes;
  bool has_4_bits;
  size_t groups;
  size_t rows;

  int weight(size_t ic, size_t oc) const {
    if (!has_4_bits) {
      const WeightLayout layout(WeightOrder::Packed, 1, rows, groups);
      return static_cast<int8_t>(bytes[layout.offset(0, ic, oc)]);
    }
    const WeightLayout layout(WeightOrder::Shuffled, 1, rows, groups, kChunkRows / 2);
    const size_t byte = layout.row_offset(oc / kGroupColumns, 0, ic / 8) + oc % kGroupColumns * kRowChannels + ic % 4;
    const int nibble = ic % 8 < 4 ? bytes[byte] & 0xF : bytes[byte] >> 4;
    return nibble >= 8 ? nibble - 16 : nibble;
  }
};

GraphStatus convolve_in_floats(const ExpertWeights& form, Tensor& out, const Tensor& in, const Tensor& weights,
                               const Tensor& biases, const Tensor& count) {
  const int32_t tokens = scalar_count(count);
  if (tokens <= 0) {
    KIVRA_DEBUG(kSource, 230, "%s: gather_count=0, early exit\n", form.label);
    return GraphStatus::Ok;
  }
  const View<uint16_t> to(out);
  const View<const uint16_t> from(in);
  const size_t height = out.dim(kHeight), width = out.dim(kWidth), depth = out.dim(kDepth);
  const size_t filt_din = weights.rank() >= 3 ? weights.dim(2) : 1;
  const size_t filt_n = weights.rank() >= 4 ? weights.dim(3) : 1;
  const size_t weight_depth = form.has_4_bits ? 2 * filt_din : filt_din;
  const size_t channels = std::min(weight_depth, size_t{in.dim(kDepth)});
  const size_t outputs = std::min(filt_n, depth);

  const size_t groups = ceil_div(filt_n, kGroupColumns);
  const size_t rows =
      form.has_4_bits ? round_up(ceil_div(filt_din, kRowChannels), kChunkRows / 2) : ceil_div(filt_din, kRowChannels);
  const size_t weight_bytes = groups * rows * kRowBytes;
  const auto bytes = try_parameter_span<uint8_t>(weights, weight_bytes);
  const auto bias_words = try_parameter_span<int32_t>(biases, outputs);
  if (outputs != 0 && (!bytes || !bias_words)) {
    return KIVRA_FAIL(GraphStatus::BadParameter, kSource, 252,
                      "%s: weights hold fewer than %zu bytes or biases %zu words\n", form.label, weight_bytes, outputs);
  }
  if (in.dim(kHeight) != height || in.dim(kWidth) != width) return GraphStatus::ShapeMismatch;
  // Both are read and written at batch 0 alone: an output without it has nothing to write, an input without it
  // nothing to read.
  if (out.dim(kBatch) == 0) return GraphStatus::Ok;
  if (in.dim(kBatch) == 0) return GraphStatus::ShapeMismatch;

  const float step_in = in.interface_scale(), off_in = static_cast<float>(in.interface_offset());
  const float inv_out = out.interface_scale_recip(), off_out = static_cast<float>(out.interface_offset());
  const uint16_t zero = quantized(off_out + inv_out * 0.0f);
  for (size_t h = 0; h < height; ++h) {
    for (size_t w = 0; w < width; ++w) {
      for (size_t d = 0; d < depth; ++d) to(0, h, w, d) = zero;
    }
  }
  const RawWeights raw{outputs != 0 ? *bytes : std::span<const uint8_t>(), form.has_4_bits, groups, rows};
  const size_t listed = std::min<size_t>(tokens, token_capacity(height, width));
  for (size_t k = 0; k < listed && outputs != 0; ++k) {
    const TokenPlace place = token_place(k, in.dim(kWidth));
    if (place.h >= height || place.w >= width) continue;
    for (size_t oc = 0; oc < outputs; ++oc) {
      float sum = 0;
      for (size_t ic = 0; ic < channels; ++ic) {
        const float x = step_in * (static_cast<float>(from(0, place.h, place.w, ic)) - off_in);
        sum = std::fma(x, static_cast<float>(raw.weight(ic, oc)), sum);
      }
      const float t = sum + static_cast<float>(static_cast<int16_t>((*bias_words)[oc] & 0xFFFF));
      const float y = std::trunc(std::clamp(std::round(t), 0.0f, 65535.0f));
      to(0, place.h, place.w, oc) = quantized(off_out + y * inv_out);
    }
  }
  KIVRA_DEBUG(kSource, 290, "%s: gather_count_raw=%d gather_count_eff=%d tokens=%zu %s=%zu filt_n=%zu\n", form.label,
              tokens, tokens, listed, form.has_4_bits ? "filt_din_half" : "filt_din", filt_din, filt_n);
  return GraphStatus::Ok;
}

GraphStatus moe_conv_scalar_8bit(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& biases,
                                 const Tensor& count) {
  return convolve_in_floats({false, "MoeConv1x1_scalar"}, out, in, weights, biases, count);
}

GraphStatus moe_conv_scalar_4bit(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& biases,
                                 const Tensor& count) {
  return convolve_in_floats({true, "MoeConv1x1_scalar_4bit"}, out, in, weights, biases, count);
}

constexpr OpVariant kVariants[] = {
    {compiled_op<moe_conv_8bit, plan_8bit>, {"MoeConv1x1.qu16.gen3.tcm@CH*2.Xpb.Fi.t"}, op_flags::kMatrix},
    {compiled_op<moe_conv_4bit, plan_4bit>, {"MoeConv1x1.qu16.gen3.4bit.tcm@CH*2.Xsb.Fi.t"}, op_flags::kMatrix},
    {op<moe_conv_scalar_8bit>,
     {"MoeConv1x1.qu16@cH*2.t*3", "zMoeConv1x1.qu16.tcm@CH*2.t*3", "MoeConv1x1.qu16@fH*2.t*3",
      "zMoeConv1x1.qu16.tcm@FH*2.t*3"},
     op_flags::kVector},
    {op<moe_conv_scalar_4bit>,
     {"MoeConv1x1.qu16.4bit@cH*2.t*3", "zMoeConv1x1.qu16.4bit.tcm@CH*2.t*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::experts
