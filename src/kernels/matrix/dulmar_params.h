// The record that tells a matrix-unit kernel about its convolution.
//
// The thirteen words are the operands of the unit's fetches: where a window starts in its block, which rows and lanes
// it covers, and how many bytes of weights go with it. The kernels here compute results and issue no fetches, so of the
// words they read only the flags, and take the rest from the geometry that is kept beside them.
#pragma once

#include <cstdint>

#include "kernels/matrix/weight_layout.h"

namespace kivra {

namespace matrix {

// A setter fills in the filter and resets the rest, which its caller then describes.
struct ConvGeometry {
  uint32_t filter_height = 1;
  uint32_t filter_width = 1;
  uint32_t filter_depth = 0;
  uint32_t dilation_height = 1;
  uint32_t dilation_width = 1;

  // Where the input's first element lies in its block.
  uint32_t top = 0;
  uint32_t left = 0;

  WeightOrder weight_order = WeightOrder::Plain;
  uint32_t weight_columns = 0;  // Matters only where shuffled weights have more columns than the output needs.
  // In a grouped convolution whose weights hold only each channel's own group: 4, 8 or 16.
  uint32_t group_width = 0;

  // The bias and scale table has `table_rows` entries of `table_width` words for every 32 channels.
  uint32_t table_rows = 1;
  uint32_t table_width = 64;
  bool has_20_bit_scales = false;
};

// The `layout_code` of the setters.
namespace layout_code {
inline constexpr uint32_t kSpatialMajorInput = 1 << 0;
inline constexpr uint32_t kSpatialMajorOutput = 1 << 1;
inline constexpr uint32_t kWideWeights = 1 << 2;
inline constexpr uint32_t kWideActivations = 1 << 3;
inline constexpr uint32_t kRowMaskShift = 5;

inline constexpr uint32_t k8Bit = 56 << kRowMaskShift;
inline constexpr uint32_t k8BitToPlanes = k8Bit | kSpatialMajorOutput;
inline constexpr uint32_t k16BitDilated = k8Bit | kWideActivations | kSpatialMajorInput;
inline constexpr uint32_t k16Bit = k16BitDilated | kSpatialMajorOutput;
}  // namespace layout_code

// The `conv_flags` of the record.
namespace kernel_flags {
inline constexpr uint32_t kStartsInsideRow = 1 << 2;
inline constexpr uint32_t kStartsInsideColumn = 1 << 3;
inline constexpr uint32_t kDeep = 1 << 5;
inline constexpr uint32_t kSingleFetch = 1 << 6;
inline constexpr uint32_t kNarrowShift = 8;
inline constexpr uint32_t kNarrowMask = 31 << kNarrowShift;
inline constexpr uint32_t kNotPacked = 1 << 18;
inline constexpr uint32_t kPacked = 1 << 19;
inline constexpr uint32_t kPackedVariant = 1 << 20;
inline constexpr uint32_t kGrouped = 1u << 31;  // Output block g reads input block g only.
}  // namespace kernel_flags

}  // namespace matrix

struct dulmar_params {
  uint32_t out_start;
  uint32_t out_range;
  uint32_t in_start0;
  uint32_t in_range0;
  uint32_t in_start1;
  uint32_t in_range1;
  uint32_t wt_span0;  // Spans are bytes, less one.
  uint32_t wt_span1;
  uint32_t wt_span2;
  uint32_t wt_span3;
  uint32_t in_start2;
  uint32_t in_start3;
  uint32_t conv_flags;

  matrix::ConvGeometry geometry;
};

// Each setter writes only the words that its kernels use. `out_column` is the column of the first output in its block,
// `row_skip` the rows from the input's first one to the end of its block, and `split` the rows of a window that lie in
// the block above.
void set_dulmar_params_conv1x1(dulmar_params* params, uint32_t layout, uint32_t depth, uint32_t out_column,
                               uint32_t row_skip, uint32_t flags);
void set_dulmar_params_convw4b1x1(dulmar_params* params, uint32_t layout, uint32_t depth, uint32_t out_column,
                                  uint32_t column, uint32_t row_skip, uint32_t flags);
void set_dulmar_params_convw2b1x1(dulmar_params* params, uint32_t layout, uint32_t depth, uint32_t column,
                                  uint32_t row_skip, uint32_t flags);

void set_dulmar_params_stride1(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width, uint32_t depth,
                               uint32_t out_column, uint32_t split, uint32_t flags);
void set_dulmar_params_convw4b_stride1(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                       uint32_t depth, uint32_t out_column, uint32_t split, uint32_t flags);
void set_dulmar_params_convw2b_stride1(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                       uint32_t depth, uint32_t out_column, uint32_t split, uint32_t flags);

void set_dulmar_params_stride2(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width, uint32_t depth,
                               uint32_t out_column, uint32_t flags);
void set_dulmar_params_convw4b_stride2(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                       uint32_t depth, uint32_t out_column);
void set_dulmar_params_convw2b_stride2(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                       uint32_t depth, uint32_t out_column);

void set_dulmar_params_dilatedConv(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                   uint32_t depth, uint32_t out_column, uint32_t flags);
void set_dulmar_params_convw4b_dilatedConv(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                           uint32_t depth, uint32_t out_column, uint32_t flags);

// The offset of the same byte when the four pixels of every 128 bytes are interleaved.
constexpr uint32_t spatial_major_convert(uint32_t offset) {
  return (offset & ~127u) | (offset & 31) << 2 | (offset >> 5 & 3);
}

// Where a tap goes in the filter of a stride-2 convolution. Answers the new row as well.
int32_t weight_index(int32_t* new_row, int32_t* new_column, uint32_t row, uint32_t column, uint32_t height,
                     uint32_t width);

}  // namespace kivra
