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

// The pairs of pixels that one kernel call takes from a pair on: `count` side by side in this row, and as many in the
// row below where `takes_row_below`.
struct PairRun {
  size_t count = 1;
  bool takes_row_below = false;

  size_t pairs() const { return takes_row_below ? 2 * count : count; }
};

// Groups the pixel pairs of a band of rows into kernel calls. Pairs that follow each other in the same blocks of the
// output, the input and the mask, and that read the same lists, go through one call, and so does the row below where
// they fill their block column and its own pairs follow them with lists of the same runs. Pairs begin in the same
// columns of every row: in the first, or nowhere, since x only goes up in pairs here.
template <Data kData>
class PairGroups {
 public:
  static constexpr BlockFormat kFormat = kDataFormat<kData>;
  using Image = CroutonImage<kFormat>;
  using Lists = CroutonImage<kTableFormat<kData>>;

  // The band holds rows `rows` of the images, which lie in one block row: each has its own place in the tables here.
  PairGroups(const Image& to, const Image& from, const Image& mask, const Lists& lists, IndexRange rows, size_t width,
             size_t depth)
      : to_(to), from_(from), mask_(mask), lists_(lists), last_row_(rows.last), depth_(depth) {
    for (const size_t y : rows) {
      pairs_[y % kFormat.rows] =
          width > 1 && starts_pair(to, y, 0) && starts_pair(from, y, 0) && starts_pair(mask, y, 0);
    }
    // Places repeat from one block column to the next, so what holds at the start of the first holds at the start of
    // every whole one.
    if (width >= kFormat.columns) {
      for (const size_t y : rows) runs_at_start_[y % kFormat.rows] = find_run(y, 0, kFormat.columns);
    }
  }

  // Whether the pixel at (y, x) begins a pair of the block column that ends at `right`.
  bool begins_pair(size_t y, size_t x, size_t right) const {
    return pairs_[y % kFormat.rows] && x + 1 < right && list_column<kData>(x) == list_column<kData>(x + 1);
  }

  // The pairs that one call takes from the pair at (y, x) on, in the block column from `left` to `right`; `runs` are
  // the lists of row y.
  PairRun run(size_t y, size_t x, size_t left, size_t right, CroutonPixel<uint16_t> runs) const {
    const bool is_whole = x == left && right - left == kFormat.columns;
    PairRun how = is_whole ? runs_at_start_[y % kFormat.rows] : find_run_apart(y, x, right);
    // The row below goes too only from the start of the block column, where its lists have the same runs.
    how.takes_row_below = how.takes_row_below && x == left &&
                          same_mask_lists(runs, lists_at<kData>(lists_, y + 1, list_column<kData>(x)), depth_);
    return how;
  }

 private:
  struct PixelAt {
    size_t y, x;
  };

  // Whether the pixel at `later` lies `pairs` pairs after the one at `first`, in the same blocks of one image.
  static bool follows(const Image& image, PixelAt first, PixelAt later, size_t pairs) {
    const auto from = image.pixel(first.y, first.x), to = image.pixel(later.y, later.x);
    return to.blocks == from.blocks && to.offset == from.offset + pairs * kInterleavedPairBytes;
  }

  bool all_follow(PixelAt first, PixelAt later, size_t pairs) const {
    return follows(to_, first, later, pairs) && follows(from_, first, later, pairs) &&
           follows(mask_, first, later, pairs);
  }

  // The same, kept out of the loop of kernel calls, which needs it only where a block column is cut short or its pairs
  // part.
  [[gnu::noinline]] PairRun find_run_apart(size_t y, size_t x, size_t right) const { return find_run(y, x, right); }

  // How many pairs from (y, x) on follow each other and share the lists, and whether the pairs of the row below follow
  // them where they reach `right`.
  PairRun find_run(size_t y, size_t x, size_t right) const {
    PairRun how;
    while (x + 2 * how.count + 1 < right && list_column<kData>(x + 2 * how.count + 1) == list_column<kData>(x) &&
           all_follow({y, x}, {y, x + 2 * how.count}, how.count)) {
      ++how.count;
    }
    if (x + 2 * how.count == right && y + 1 < last_row_ && pairs_[(y + 1) % kFormat.rows]) {
      size_t below = 0;
      while (below < how.count && all_follow({y, x}, {y + 1, x + 2 * below}, how.count + below)) ++below;
      how.takes_row_below = below == how.count;
    }
    return how;
  }

  const Image &to_, &from_, &mask_;
  const Lists& lists_;
  size_t last_row_;
  size_t depth_;
  bool pairs_[kFormat.rows];
  PairRun runs_at_start_[kFormat.rows];  // of the pairs that begin a whole block column
};

// Rows of one image that go through together: from a row to the end of its block row, within the slice's rows.
struct Band {
  size_t batch;
  IndexRange rows;
};

template <BlockFormat kFormat>
Band band_at(size_t row, IndexRange slice_rows, size_t height) {
  const size_t b = row / height, y = row % height;
  return {b, {y, std::min({height, (y / kFormat.rows + 1) * kFormat.rows, slice_rows.last - b * height})}};
}

template <Data kData>
bool operands_fit(const Tensor& out, const Tensor& in, const KeptChannels<kData>& kept, const Tensor& table) {
  if (!same_dims(out, in) || !same_dims(kept.mask, in) || !has_images(out, in, kept.mask)) return false;
  if (!holds_lists<kData>(table, in)) return false;
  if (kept.compact == nullptr) return true;
  const Tensor& compact = *kept.compact;
  return compact.dim(kBatch) == in.dim(kBatch) && compact.dim(kHeight) == in.dim(kHeight) &&
         compact.dim(kWidth) == in.dim(kWidth) && has_images(compact);
}

template <Data kData, typename Code>
GraphStatus softmax_rows(Tensor& out, const Tensor& in, const KeptChannels<kData>& kept, const Tensor& table,
                         const softmax_params& params, OsS slice) {
  if (!operands_fit(out, in, kept, table)) return GraphStatus::ShapeMismatch;
  const size_t height = in.dim(kHeight), width = in.dim(kWidth), depth = in.dim(kDepth);
  const IndexRange rows = slice_range(in.dim(kBatch) * height, slice);
  constexpr BlockFormat kFormat = kDataFormat<kData>;
  const size_t compact_chunks = kept.compact != nullptr ? ceil_div<size_t>(kept.compact->dim(kDepth), 32) : 0;
  // A band of rows goes a few columns at a time, all its rows there, so that the pixels of a block follow each other.
  for (size_t row = rows.first; row < rows.last;) {
    const Band band = band_at<kFormat>(row, rows, height);
    const auto to = image_of<kFormat>(out, band.batch), from = image_of<kFormat>(in, band.batch);
    const auto mask = image_of<kFormat>(kept.compact != nullptr ? *kept.compact : kept.mask, band.batch);
    const auto lists = image_of<kTableFormat<kData>>(table, band.batch);
    const PairGroups<kData> groups(to, from, mask, lists, band.rows, width, depth);
    for (size_t left = 0; left < width; left += kFormat.columns) {
      const size_t right = std::min(width, left + kFormat.columns);
      bool done_below = false;
      for (const size_t y : band.rows) {
        if (std::exchange(done_below, false)) continue;
        for (size_t x = left; x < right; ++x) {
          const SoftmaxMask<Code> channels{lists_at<kData>(lists, y, list_column<kData>(x)), mask.pixel(y, x),
                                           compact_chunks};
          if constexpr (sizeof(Code) == 1) {
            masked_softmax_b_approx_crouton(to.pixel(y, x), from.pixel(y, x), depth, channels, params);
          } else if (groups.begins_pair(y, x, right)) {
            const PairRun run = groups.run(y, x, left, right, channels.runs);
            masked_softmax_h_approx_crouton_pairs(to.pixel(y, x), from.pixel(y, x), run.pairs(), depth, channels,
                                                  params);
            done_below = run.takes_row_below;
            x += 2 * run.count - 1;
          } else {
            masked_softmax_h_approx_crouton(to.pixel(y, x), from.pixel(y, x), depth, channels, params);
          }
        }
      }
    }
    row += band.rows.size();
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
