// The run table of a mask: for each unit of pixels that shares one pair of lists, the runs of 32-channel chunks that
// the mask keeps whole and those that it keeps in part. Chunks in neither list are masked out entirely, so the fast
// masked softmax reads neither their codes nor their mask.
//
// A unit is two rows of four columns of 16-bit blocks, and one row of eight columns of 8-bit blocks or of 16-bit
// blocks one row high. Units start at the first pixel. The lists of the pixels in row y and columns 4j to 4j + 3 (for
// 8-bit data, 8j to 8j + 7) lie in one row of a 16-bit table, at its pixel (y, 4j): the kernels' lists of the
// softmax, starting at the row's first halfword, with further slots in the following depth blocks. Every row of a
// unit holds the unit's lists.
#pragma once

#include <algorithm>
#include <cstddef>

#include "kernels/crouton_image.h"
#include "kernels/softmax/crouton_softmax.h"
#include "ops_framework/foundation/image.h"
#include "platform/align.h"
#include "tensors/tensor.h"

namespace kivra::masked {

// The layout of the data that a mask and its table serve.
enum class Data { kBlocks16, kBlocks8, kWide16 };

template <Data kData>
inline constexpr BlockFormat kDataFormat = kData == Data::kBlocks8  ? kCrouton8
                                           : kData == Data::kWide16 ? kH1WideCrouton16
                                                                    : kCrouton16;
template <Data kData>
inline constexpr BlockFormat kTableFormat = kData == Data::kWide16 ? kH1WideCrouton16 : kCrouton16;

template <Data kData>
inline constexpr size_t kUnitRows = kData == Data::kBlocks16 ? 2 : 1;
template <Data kData>
inline constexpr size_t kUnitColumns = kData == Data::kBlocks16 ? 4 : 8;

// The table's column that holds the lists of column x.
template <Data kData>
constexpr size_t list_column(size_t x) {
  return kData == Data::kBlocks8 ? 4 * (x / 8) : 4 * (x / 4);
}

// Whether a table can hold the lists of a mask of these sizes, and its rows lie where the lists need them.
template <Data kData>
bool holds_lists(const Tensor& table, const Tensor& mask) {
  if (!has_images(table) || BlockGrid(table).offset().width % 4 != 0) return false;
  const size_t width = mask.dim(kWidth);
  return table.dim(kBatch) == mask.dim(kBatch) && table.dim(kHeight) == mask.dim(kHeight) &&
         (width == 0 || table.dim(kWidth) > list_column<kData>(width - 1)) &&
         table.dim(kDepth) >= most_mask_runs(mask.dim(kDepth));
}

// Where a row's lists begin: the first halfword of that row of its block.
template <Data kData>
CroutonPixel<uint16_t> lists_at(const CroutonImage<kTableFormat<kData>>& table, size_t y, size_t column) {
  const auto pixel = table.pixel(y, column);
  // A block one row high is read as eight rows of four columns, as the kernels read one.
  return {pixel.blocks, round_down(pixel.offset, kCrouton16.row_bytes())};
}

}  // namespace kivra::masked
