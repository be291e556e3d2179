// A reduction is what one output of a convolution sums over: which taps, which input channels, and where their weights
// lie. It follows from the kind of kernel, its record and the sizes of the images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/crouton.h"
#include "kernels/matrix/dulmar_params.h"
#include "kernels/matrix/kernel_kind.h"
#include "kernels/matrix/weight_layout.h"

namespace kivra::matrix {

// The largest magnitude of a row's sum: its products of signed bytes with 8-bit codes, or with one plane of bytes of
// 16-bit ones.
inline constexpr int64_t kLargestRowSum = int64_t{kRowChannels} * 255 * 128;

struct Reduction {
  Reduction(KernelKind kind, const dulmar_params& params, const crouton_desc& out, const crouton_desc& in);

  // Whether a kernel stays inside the input, and inside weights and a table of these sizes.
  bool fits(const crouton_desc& out, const crouton_desc& in, size_t weight_bytes, size_t table_words) const;

  // The depth blocks of the input for each chunk of channels.
  size_t phases() const { return size_t{1} << (kind.folds_rows() + kind.folds_columns()); }
  size_t chunks() const { return ceil_div(rows, kChunkRows); }
  // The largest magnitude of an output's sum over every tap and row, of 8-bit codes or of one plane of bytes.
  int64_t largest_sum() const { return static_cast<int64_t>(taps.count() * rows) * kLargestRowSum; }

  KernelKind kind;
  ConvGeometry geometry;
  bool is_grouped;
  size_t rows;  // The input channels that are summed, in fours.
  FilterTaps taps;
  WeightLayout layout;
};

}  // namespace kivra::matrix
