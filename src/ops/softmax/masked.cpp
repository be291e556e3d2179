// Softmax along the channels of blocked codes, over the channels that a mask keeps: MaskedSoftmax_Crouton in 16 bits,
// with its compact-mask form (.cache), and MaskedSoftmax_Crouton_Scratch in 8 bits. The mask comes translated, with its
// run table (mask_tables.cpp), and the fixed-point kernels weigh a code that lies d below the largest kept one by
// 2^(-d * beta * input step * log2(e)). Masked-out channels become 0.
//
// Every form clamps its factors to what the kernels take. The "^010" forms are the same op under another name. Slices
// share out whole rows, each of which has its own lists.

#include <utility>

#include "kernels/softmax/crouton_softmax.h"
#include "ops/softmax/mask_lists.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra::masked {
namespace {

constexpr uint32_t kLongestOutShift = 31;

softmax_params computed_params(const Tensor& out, const Tensor& in, const Tensor& beta) {
  softmax_params params =
      softmax_params::of(scalar<float>(beta), in.interface_scale(), out.interface_scale(), in.element_bytes());
  params.out_shift = std::min(params.out_shift, kLongestOutShift);
  return params;
}

// The host's numbers pass through floats; the step's shift is fixed.
softmax_params fixed_params(const Tensor& numbers) {
  const auto number = [&](size_t index) { return truncate_to<uint32_t>(scalar<float>(numbers, index)); };
  return {number(0), number(1), number(2), 20};
}

// Where the mask comes from: the full translated mask, or its compact copy when that is whole.
template <Data kData>
struct KeptChannels {
  const Tensor& mask;
  const Tensor* compact = nullptr;
};

struct PixelAt {
  size_t y, x;
};

// Whether the pixel at `later` lies `pairs` pairs after the one at `first`, in the same blocks.
template <BlockFormat kFormat>
bool follows(const CroutonImage<kFormat>& image, PixelAt first, PixelAt later, size_t pairs) {
  const auto from = image.pixel(first.y, first.x), to = image.pixel(later.y, later.x);
  return to.blocks == from.blocks && to.offset == from.offset + pairs * kInterleavedPairBytes;
}

template <Data kData, typename Code>
GraphStatus softmax_rows(Tensor& out, const Tensor& in, const KeptChannels<kData>& kept, const Tensor& table,
                         const softmax_params& params, OsS slice) {
  if (!same_dims(out, in) || !same_dims(kept.mask, in) || !has_images(out, in, kept.mask)) {
    return GraphStatus::ShapeMismatch;
  }
  if (!holds_lists<kData>(table, in)) return GraphStatus::ShapeMismatch;
  if (kept.compact != nullptr) {
    const Tensor& compact = *kept.compact;
    const bool fits = compact.dim(kBatch) == in.dim(kBatch) && compact.dim(kHeight) == in.dim(kHeight) &&
                      compact.dim(kWidth) == in.dim(kWidth) && has_images(compact);
    if (!fits) return GraphStatus::ShapeMismatch;
  }
  const size_t height = in.dim(kHeight), width = in.dim(kWidth), depth = in.dim(kDepth);
  const IndexRange rows = slice_range(in.dim(kBatch) * height, slice);
  constexpr BlockFormat kFormat = kDataFormat<kData>;
  const size_t compact_chunks = kept.compact != nullptr ? ceil_div<size_t>(kept.compact->dim(kDepth), 32) : 0;
  // A band of rows goes a few columns at a time, all its rows there, so that the pixels of a block follow each other.
  for (size_t band = rows.first; band < rows.last;) {
    const size_t b = band / height;
    const size_t band_end =
        std::min(rows.last, b * height + std::min(height, (band % height / kFormat.rows + 1) * kFormat.rows));
    const auto to = image_of<kFormat>(out, b), from = image_of<kFormat>(in, b);
    const auto mask = image_of<kFormat>(kept.compact != nullptr ? *kept.compact : kept.mask, b);
    const auto lists = image_of<kTableFormat<kData>>(table, b);
    // Pairs begin in the same columns of every row: in the first, or nowhere, since x only goes up in pairs here.
    bool pairs[kFormat.rows];
    for (size_t row = band; row < band_end; ++row) {
      const size_t y = row % height;
      pairs[row - band] = width > 1 && starts_pair(to, y, 0) && starts_pair(from, y, 0) && starts_pair(mask, y, 0);
    }
    // Whether the pixel at `later` lies `count` pairs after the one at `first` in each of the three images.
    const auto all_follow = [&](PixelAt first, PixelAt later, size_t count) {
      return follows(to, first, later, count) && follows(from, first, later, count) &&
             follows(mask, first, later, count);
    };
    // How many pairs from (row, x) on follow each other in the same blocks and share the lists, and whether the pairs
    // of the row below follow them where they reach `right`.
    struct RowPairs {
      size_t count = 1;
      bool below_follows = false;
    };
    const auto pairs_at = [&](size_t row, size_t x, size_t right) {
      const size_t y = row % height;
      RowPairs how;
      while (x + 2 * how.count + 1 < right && list_column<kData>(x + 2 * how.count + 1) == list_column<kData>(x) &&
             all_follow({y, x}, {y, x + 2 * how.count}, how.count)) {
        ++how.count;
      }
      if (x + 2 * how.count == right && row + 1 < band_end && pairs[row + 1 - band]) {
        size_t below = 0;
        while (below < how.count && all_follow({y, x}, {y + 1, x + 2 * below}, how.count + below)) ++below;
        how.below_follows = below == how.count;
      }
      return how;
    };
    // Places repeat from one block column to the next, so what holds at the start of the first holds at the start of
    // every whole one.
    RowPairs first_pairs[kFormat.rows];
    if (width >= kFormat.columns) {
      for (size_t row = band; row < band_end; ++row) first_pairs[row - band] = pairs_at(row, 0, kFormat.columns);
    }
    for (size_t left = 0; left < width; left += kFormat.columns) {
      const size_t right = std::min(width, left + kFormat.columns);
      bool done_below = false;
      for (size_t row = band; row < band_end; ++row) {
        if (std::exchange(done_below, false)) continue;
        const size_t y = row % height;
        for (size_t x = left; x < right;) {
          const SoftmaxMask<Code> channels{lists_at<kData>(lists, y, list_column<kData>(x)), mask.pixel(y, x),
                                           compact_chunks};
          if constexpr (sizeof(Code) == 1) {
            masked_softmax_b_approx_crouton(to.pixel(y, x), from.pixel(y, x), depth, channels, params);
          } else if (pairs[row - band] && x + 1 < right && list_column<kData>(x) == list_column<kData>(x + 1)) {
            // Further pairs that share the lists and follow in the same blocks go with this one, and so does the row
            // below where these pairs are the whole of this one and its own follow them with the same lists.
            const bool is_whole = x == left && right - left == kFormat.columns;
            const RowPairs how = is_whole ? first_pairs[row - band] : pairs_at(row, x, right);
            const bool joins =
                x == left && how.below_follows &&
                same_mask_lists(channels.runs, lists_at<kData>(lists, y + 1, list_column<kData>(x)), depth);
            masked_softmax_h_approx_crouton_pairs(to.pixel(y, x), from.pixel(y, x), joins ? 2 * how.count : how.count,
                                                  depth, channels, params);
            done_below = joins;
            x += 2 * how.count - 1;
          } else {
            masked_softmax_h_approx_crouton(to.pixel(y, x), from.pixel(y, x), depth, channels, params);
          }
          ++x;
        }
      }
    }
    band = band_end;
  }
  return GraphStatus::Ok;
}

template <Data kData>
GraphStatus masked_softmax(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const TensorOf<uint16_t>& mask,
                           const TensorOf<uint16_t>& table, const Tensor& beta, OsS slice) {
  KIVRA_DEBUG("masked_softmax", 152, "FAST MaksedSoftmax approximation\n");
  return softmax_rows<kData, uint16_t>(out, in, {mask}, table, computed_params(out, in, beta), slice);
}

// With a flag of 1 the compact mask holds every chunk that a unit keeps in part.
template <Data kData>
GraphStatus masked_softmax_cached(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const TensorOf<uint16_t>& mask,
                                  const TensorOf<uint16_t>& table, const Tensor& flag,
                                  const TensorOf<uint16_t>& compact, const Tensor& beta, OsS slice) {
  KIVRA_DEBUG("masked_softmax", 310, "FAST MaksedSoftmax approximation\n");
  const bool is_whole = truncate_to<uint32_t>(scalar<float>(flag)) == 1;
  return softmax_rows<kData, uint16_t>(out, in, {mask, is_whole ? &compact : nullptr}, table,
                                       computed_params(out, in, beta), slice);
}

// The scratch output is not needed here.
GraphStatus masked_softmax_8(TensorOf<uint8_t>& out, Tensor&, const TensorOf<uint8_t>& in,
                             const TensorOf<uint8_t>& mask, const TensorOf<uint16_t>& table, const Tensor& beta,
                             OsS slice) {
  KIVRA_DEBUG("masked_softmax", 152, "FAST MaksedSoftmax approximation\n");
  return softmax_rows<Data::kBlocks8, uint8_t>(out, in, {mask}, table, computed_params(out, in, beta), slice);
}

GraphStatus masked_softmax_8_fixed(TensorOf<uint8_t>& out, Tensor&, const TensorOf<uint8_t>& in,
                                   const TensorOf<uint8_t>& mask, const TensorOf<uint16_t>& table,
                                   const Tensor& numbers, OsS slice) {
  KIVRA_DEBUG("masked_softmax", 152, "FAST MaksedSoftmax approximation\n");
  return softmax_rows<Data::kBlocks8, uint8_t>(out, in, {mask}, table, fixed_params(numbers), slice);
}

using op_flags::kVector;
constexpr Data k16 = Data::kBlocks16;
constexpr Data kWide = Data::kWide16;

constexpr OpVariant kVariants[] = {
    {op<masked_softmax<k16>>, {"MaskedSoftmax_Crouton{,^010}@{C,c}H*4.t"}, kVector},
    {op<masked_softmax<kWide>>, {"MaskedSoftmax_Crouton@{W,w}1H*4.t"}, kVector},
    {op<masked_softmax_cached<k16>>, {"MaskedSoftmax_Crouton.cache{,^010}@CH*2.cH.CH.t.CH.t"}, kVector},
    {op<masked_softmax_cached<kWide>>, {"MaskedSoftmax_Crouton.cache@W1H*2.w1H.W1H.t.W1H.t"}, kVector},
    {op<masked_softmax_8>,
     {"MaskedSoftmax_Crouton_Scratch{,^010}@CB.Fi.CB*2.CH.t", "MaskedSoftmax_Crouton_Scratch{,^010}@cB.fi.cB*2.cH.t"},
     kVector},
    {op<masked_softmax_8_fixed>,
     {"MaskedSoftmax_Crouton_fixed_Scratch@CB.Fi.CB*2.CH.t", "MaskedSoftmax_Crouton_fixed_Scratch@cB.fi.cB*2.cH.t"},
     kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::masked
