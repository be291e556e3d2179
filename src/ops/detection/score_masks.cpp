// The bit masks of the masked NMS.
//
// TransposeScoreFilterMask turns an anchor-major table of 8-bit scores [D0, D1, A, Nc] into its class-major copy
// [D0, D1, Nc, A] and, in the same pass, the leaf mask [D0, D1, Nc, ceil(A / 32)]: bit k of word w of a class row is
// set when the score of anchor 32 w + k reaches the threshold code. It works in tiles of 128 anchors by 128 classes,
// each transposed in the slice's own 16384 bytes of the scratch output. ScoreFilterMaskCoarse condenses each leaf row
// into coarse words: bit g of word j is set when one of leaf words 128 j + 4 g .. 128 j + 4 g + 3 is nonzero.
//
// Both share their work among up to ten slices; any further slice gets none. Every refusal is logged and answers 255
// before anything is written.

#include <algorithm>
#include <cstring>

#include "kernels/arithmetic.h"
#include "kernels/detection_kernels.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "nms_score_filter";
constexpr size_t kTile = 128;
constexpr size_t kScratchPerSlice = kTile * kTile;
constexpr uint32_t kMostSlicesWithWork = 10;

// This slice's share of `count` items, among at most ten slices.
IndexRange share_of(size_t count, OsS slice) {
  const uint32_t slices = std::max(slice.slice_count(), 1u);
  if (slice.slice_index() >= kMostSlicesWithWork) return {count, count};
  return slice_range(count, OsS(slice.slice_index(), std::min(slices, kMostSlicesWithWork)));
}

GraphStatus refuse(int line, const char* why) { return KIVRA_FAIL(GraphStatus::Failed, kSource, line, "%s\n", why); }

constexpr uint64_t kWord = uint64_t{1} << 32;
uint64_t round_2048(uint64_t bytes) { return (bytes + 2047) / 2048 * 2048; }

// Whether the sizes and their products and sums fit the 32-bit arithmetic of the work plan.
bool plan_fits(uint64_t d0, uint64_t d1, uint64_t anchors, uint64_t classes, uint64_t slices) {
  if (anchors == 0 || classes == 0 || d0 == 0 || d1 == 0 || slices == 0) return false;
  const uint64_t words = ceil_div(anchors, uint64_t{32});
  const uint64_t coarse = ceil_div(anchors, uint64_t{4096});
  const uint64_t planes = d0 * d1;
  const uint64_t units = planes * ceil_div(classes, uint64_t{kTile}) * ceil_div(anchors, uint64_t{kTile});
  // Every factor is below 2^32, so no product of two of them overflows 64 bits; the larger ones are tested in steps.
  if (planes >= kWord || planes * anchors >= kWord || planes * anchors * classes >= kWord) return false;
  const uint64_t rows = planes * classes;
  if (rows >= kWord || words * rows >= kWord || units >= kWord) return false;
  if (words * rows > 0x3FFFFFFF || coarse * rows > 0x3FFFFFFF) return false;
  uint64_t bytes = round_2048(planes * anchors * classes) * 2;
  for (const uint64_t part : {round_2048(4 * words * rows), round_2048(4 * coarse * rows), slices * kScratchPerSlice}) {
    if (bytes >= kWord || part >= kWord) return false;
    bytes += part;
  }
  return bytes < kWord;
}

GraphStatus transpose_score_filter_mask(TensorOf<uint8_t>& transposed, TensorOf<int32_t>& leaf,
                                        TensorOf<int32_t>& scratch, const TensorOf<uint8_t>& scores,
                                        const Tensor& threshold, OsS slice) {
  const uint32_t d0 = scores.dim(0);
  const uint32_t d1 = scores.dim(1);
  const uint32_t anchors = scores.dim(2);
  const uint32_t classes = scores.dim(3);
  const uint32_t slices = slice.slice_count();
  if (scores.rank() != 4 || !plan_fits(d0, d1, anchors, classes, slices)) {
    return refuse(423, "TransposeScoreFilterMask: invalid or overflowing input dimensions");
  }
  const uint32_t words = ceil_div(anchors, 32u);
  if (!has_dims(transposed, {d0, d1, classes, anchors})) {
    return refuse(426, "TransposeScoreFilterMask: transposed output shape mismatch");
  }
  if (!has_dims(leaf, {d0, d1, classes, words})) {
    return refuse(429, "TransposeScoreFilterMask: leaf-mask output shape mismatch");
  }
  if (!has_dims(threshold, {1, 1, 1, 1})) return refuse(432, "TransposeScoreFilterMask: threshold must be scalar");
  if (!(transposed.interface_scale() == scores.interface_scale()) ||
      transposed.interface_offset() != scores.interface_offset()) {
    return refuse(436, "TransposeScoreFilterMask: score quantization mismatch");
  }
  if (slice.slice_index() >= slices) return refuse(439, "TransposeScoreFilterMask: invalid work-unit slice");

  const size_t anchor_blocks = ceil_div(anchors, uint32_t{kTile});
  const size_t class_blocks = ceil_div(classes, uint32_t{kTile});
  const IndexRange units = share_of(size_t{d0} * d1 * class_blocks * anchor_blocks, slice);
  if (units.empty()) return GraphStatus::Ok;
  if (scratch.total_storage_bytes() < size_t{slices} * kScratchPerSlice) {
    return refuse(456, "TransposeScoreFilterMask: scratch storage is too small");
  }

  const int32_t q = round_half_away_to<int32_t>(scalar<float>(threshold) / scores.interface_scale() +
                                                static_cast<float>(scores.interface_offset()));
  const auto below_passing = static_cast<uint8_t>(q > 0 ? std::min(q, 255) - 1 : 0);

  uint8_t* const buffer = reinterpret_cast<uint8_t*>(scratch.data()) + slice.slice_index() * kScratchPerSlice;
  const uint8_t* const in = scores.data();
  uint8_t* const out = transposed.data();
  auto* const mask = reinterpret_cast<uint8_t*>(leaf.data());
  for (const size_t unit : units) {
    const size_t anchor_block = unit % anchor_blocks;
    const size_t class_block = unit / anchor_blocks % class_blocks;
    const size_t plane = unit / anchor_blocks / class_blocks;
    const size_t a0 = anchor_block * kTile;
    const size_t c0 = class_block * kTile;
    const size_t na = std::min<size_t>(anchors - a0, kTile);
    const size_t nk = std::min<size_t>(classes - c0, kTile);

    // Row c of the buffer: the scores of class c0 + c for anchors a0 onwards, zeros past the anchors.
    std::fill_n(buffer, kScratchPerSlice, 0);
    for (size_t a = 0; a < na; ++a) {
      const uint8_t* source = in + ((plane * anchors) + a0 + a) * classes + c0;
      for (size_t c = 0; c < nk; ++c) buffer[c * kTile + a] = source[c];
    }

    uint8_t* const first_row = out + (plane * classes + c0) * anchors + a0;
    uint8_t* const first_mask = mask + ((plane * classes + c0) * words + a0 / 32) * sizeof(uint32_t);
    const size_t mask_stride = size_t{words} * sizeof(uint32_t);
    if (na == kTile) {
      sorvik_make_masks_pipelined_b(buffer, first_row, first_mask, static_cast<int32_t>(anchors),
                                    static_cast<int32_t>(mask_stride), static_cast<int32_t>(nk / 2), below_passing);
    }
    // The rows that the pairs did not cover: all of a partial block, or the odd last row of a full one.
    for (size_t c = na == kTile ? nk / 2 * 2 : 0; c < nk; ++c) {
      uint8_t row_mask[kTile / 8] = {};
      const uint8_t* row = buffer + c * kTile;
      for (size_t a = 0; a < na; ++a) row_mask[a / 8] |= uint8_t((row[a] > below_passing) << (a % 8));
      std::memcpy(first_row + c * anchors, row, na);
      std::memcpy(first_mask + c * mask_stride, row_mask, ceil_div(na, size_t{32}) * sizeof(uint32_t));
    }
  }
  return GraphStatus::Ok;
}

GraphStatus score_filter_mask_coarse(TensorOf<int32_t>& coarse, const TensorOf<int32_t>& leaf, OsS slice) {
  const size_t words = leaf.dim(3);
  const size_t coarse_words = coarse.dim(3);
  // Fewer coarse words than whole chunks of leaf words would spill into the next row.
  if (coarse.rank() != 4 || leaf.rank() != 4 || coarse.dim(0) != leaf.dim(0) || coarse.dim(1) != leaf.dim(1) ||
      coarse.dim(2) != leaf.dim(2) || coarse_words < words / kTile) {
    return refuse(358, "ScoreFilterMaskCoarse: coarse-mask output shape mismatch");
  }
  const size_t rows = size_t{leaf.dim(0)} * leaf.dim(1) * leaf.dim(2);
  for (const size_t row : share_of(rows, slice)) {
    const int32_t* in = leaf.data() + row * words;
    int32_t* out = coarse.data() + row * coarse_words;
    for (size_t j = 0; j < coarse_words; ++j) {
      uint32_t bits = 0;
      for (size_t w = j * kTile; w < std::min(words, (j + 1) * kTile); ++w) {
        bits |= uint32_t{in[w] != 0} << (w % kTile / 4);
      }
      out[j] = static_cast<int32_t>(bits);
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<transpose_score_filter_mask>,
     {"TransposeScoreFilterMask{,.tiled}@fB.fi.Fi.fB.ff", "TransposeScoreFilterMask{,.tiled}.tcm@FB.Fi*2.FB.ff"},
     op_flags::kVector},
    {op<score_filter_mask_coarse>,
     {"ScoreFilterMaskCoarse@{f,F}i*2", "ScoreFilterMaskCoarse.tcm@Fi*2"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
