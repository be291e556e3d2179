/*
 * Works out what one output of a convolution sums over, from the kernel's kind, its record and the
 * image sizes, and compares that with the buffers at hand. The helpers turn the weight format and
 * folding into counts of rows, columns and taps, which the constructor gathers into a weight
 * layout. Construction rejects nothing; fits() is the separate step that tells whether the result
 * matches the images, weights and table.
 */
#include "kernels/matrix/reduction.h"

namespace kivra::matrix {
namespace {

// Folding kinds take their taps by phase whatever the filter's size. Strips are left to unfolded
// 16-bit kernels, and only when the filter is wider than one strip.
TapOrder tap_order(KernelKind kind, const ConvGeometry& geometry) {
  if (kind.folds_rows() || kind.folds_columns()) {
    return kind.weight_format() == WeightFormat::Int4Pairs ? TapOrder::SplitPhases : TapOrder::Phases;
  }
  const bool has_strips =
      kind.has_16_bit_input() && kind.window != Window::Dilated && geometry.weight_order != WeightOrder::Shuffled;
  return has_strips && geometry.filter_width > FilterTaps::kStripWidth ? TapOrder::Strips : TapOrder::Rows;
}

// Narrow weights pack several rows of a chunk into one stored row, so the 8 rows of a chunk take 4
// stored rows in Int4Blocks and 2 in Int2Blocks. Int4Pairs keeps all 8, because it shares bytes
// between groups of columns instead.
size_t stored_chunk_rows(WeightFormat format) {
  if (format == WeightFormat::Int4Blocks) return kChunkRows / 2;
  return format == WeightFormat::Int2Blocks ? kChunkRows / 4 : kChunkRows;
}

size_t columns_for(WeightFormat format, size_t channels) {
  if (format == WeightFormat::Int16) return 2 * channels;
  // Two groups of 32 columns share their bytes here, so 70 channels need ceil(70 / 64) * 32 = 64
  // columns.
  return format == WeightFormat::Int4Pairs ? ceil_div(channels, 2 * kGroupColumns) * kGroupColumns : channels;
}

size_t channels_of(const Reduction& reduction, const crouton_desc& in) {
  if (reduction.is_grouped) return kChunkChannels;
  if (reduction.phases() == 1) return in.depth;
  // The depth of a folded input counts every phase: a depth of 160 with 4 phases gives ceil(160 /
  // 128) * 32 = 64 channels.
  return ceil_div<size_t>(in.depth, reduction.phases() * kChunkChannels) * kChunkChannels;
}

// Rows that a layout only pads with are left out. Weights that share their bytes always fill whole chunks.
size_t summed_rows(const Reduction& reduction, const crouton_desc& in) {
  const size_t channels = channels_of(reduction, in);
  const bool fills_chunks =
      stored_chunk_rows(reduction.kind.weight_format()) != kChunkRows || reduction.geometry.group_width != 0;
  return ceil_div(fills_chunks ? channels : std::min<size_t>(channels, reduction.geometry.filter_depth), kRowChannels);
}

WeightLayout weight_layout(const Reduction& reduction, const crouton_desc& out) {
  const ConvGeometry& geometry = reduction.geometry;
  const WeightFormat format = reduction.kind.weight_format();
  const size_t chunk_rows = stored_chunk_rows(format);
  const size_t rows = chunk_rows == kChunkRows ? ceil_div<size_t>(geometry.filter_depth, kRowChannels)
                                               : reduction.chunks() * chunk_rows;

  size_t columns = columns_for(format, out.depth);
  if (geometry.weight_order == WeightOrder::Shuffled) columns = std::max<size_t>(columns, geometry.weight_columns);
  return {geometry.weight_order, reduction.taps.count(), rows, ceil_div(columns, kGroupColumns), chunk_rows};
}

bool window_fits(size_t outputs, size_t taps, size_t dilation, bool is_folded, size_t inputs) {
  // Zero taps are ruled out first because taps - 1 would wrap. Folded taps share input positions
  // in pairs: at dilation 1, 10 outputs with 4 taps need 11 inputs when folded and 13 when not.
  return taps != 0 && dilation != 0 && outputs + ((taps - 1) >> is_folded) * dilation <= inputs;
}

}  // namespace

// Members are initialized in the order the struct declares them, and the helpers read the
// half-built object: summed_rows needs kind, geometry and is_grouped, and weight_layout also needs
// rows and taps. Moving a declaration could make them read unset values.
Reduction::Reduction(KernelKind kernel, const dulmar_params& params, const crouton_desc& out, const crouton_desc& in)
    : kind(kernel),
      geometry(params.geometry),
      is_grouped(kind.window == Window::Depthwise || params.conv_flags & kernel_flags::kGrouped),
      rows(summed_rows(*this, in)),
      taps{geometry.filter_height, geometry.filter_width, tap_order(kind, geometry)},
      layout(weight_layout(*this, out)) {}

bool Reduction::fits(const crouton_desc& out, const crouton_desc& in, size_t weight_bytes, size_t table_words) const {
  const size_t groups = ceil_div<size_t>(out.depth, kGroupColumns);
  const size_t depth_blocks = (is_grouped ? groups : chunks()) * phases();
  const size_t blocks_of_input = ceil_div<size_t>(in.depth, kChunkChannels);
  // A grouped kernel may leave input blocks unread; otherwise the blocks of all chunks and phases
  // must match the input's exactly.
  const bool depth_fits = is_grouped ? depth_blocks <= blocks_of_input : depth_blocks == blocks_of_input;
  const size_t scales = kind.chunks_per_scale() != 0 ? ceil_div(chunks(), kind.chunks_per_scale()) : 1;

  return window_fits(out.height, taps.height, geometry.dilation_height, kind.folds_rows(), in.height) &&
         window_fits(out.width, taps.width, geometry.dilation_width, kind.folds_columns(), in.width) && depth_fits &&
         layout.bytes() <= weight_bytes && scales <= geometry.table_rows &&
         groups * geometry.table_rows * geometry.table_width <= table_words;
}

}  // namespace kivra::matrix
