/*
 * Turns the shape, layout code and flags of a convolution into the start, range and span words of
 * a dulmar_params record. Each set function builds a WordEncoder on the caller's record, works out
 * the highest lane and the bytes of a tap, writes the input and weight words of its parts, and
 * lets finish add the output words, flags and geometry. Narrow input and spatial-major settings
 * change what the encoder returns, so they must be settled before the first word is made. Weight
 * spans are byte counts less one, except for packed weights.
 */
#include "kernels/matrix/dulmar_params.h"

namespace kivra {
namespace {

using namespace matrix::kernel_flags;
using namespace matrix::layout_code;

constexpr uint32_t kPixelShift = 5;
constexpr uint32_t kBlockBytes = 2048;
constexpr uint32_t kRowBytes = 128;
constexpr uint32_t kAllLanes = 31;
constexpr uint32_t k4BitTapBytes = 512;
constexpr uint32_t k2BitTapBytes = 256;
constexpr uint32_t kStripWidth = 4;

// The highest lane of the last chunk of a depth, and of the first chunk, in whole rows of weights.
uint32_t last_chunk_lanes(uint32_t depth) { return ((depth + 31) & 31) | 3; }
// The | 3 rounds up to whole groups of four lanes. Depth 5 gives 4 | 3 = 7, and depth 40 gives 31
// here but (71 & 31) | 3 = 7 for its last chunk. Depth must be at least 1, as depth - 1 would
// wrap.
uint32_t first_chunk_lanes(uint32_t depth) { return depth > 31 ? kAllLanes : (depth - 1) | 3; }

// Writes the start and range words of one record in the form that its layout code asks for.
class WordEncoder {
 public:
  WordEncoder(dulmar_params& params, uint32_t layout)
      : params_(params), layout_(layout), row_mask_(layout >> kRowMaskShift & 63) {
    // Either spatial-major bit switches the conversion on for both input and output, unless
    // separate_spatial_major is called afterwards.
    set_spatial_major(layout & (kSpatialMajorInput | kSpatialMajorOutput));
  }

  void set_spatial_major(bool both) { spatial_input_ = spatial_output_ = both; }
  void separate_spatial_major() {
    spatial_input_ = layout_ & kSpatialMajorInput;
    spatial_output_ = layout_ & kSpatialMajorOutput;
  }

  // An input of a few channels is fetched without the empty lanes.
  void allow_narrow_input(uint32_t flags) {
    // One channel, or two with one-byte weights, keeps the ordinary fetch. Three channels with
    // one-byte weights make a tap 3 * 32 = 96 bytes instead of the 128 of four lanes.
    const uint32_t channels = (flags & kNarrowMask) >> kNarrowShift;
    if (channels > 2 || (channels == 2 && weight_bytes() == 2)) narrow_channels_ = channels;
  }

  uint32_t weight_bytes() const { return layout_ & kWideWeights ? 2 : 1; }
  bool has_wide_pixels() const { return layout_ & (kWideWeights | kWideActivations); }
  bool is_narrow() const { return narrow_channels_ != 0; }

  // `lanes` is the highest lane, not a count, hence the + 1: lane 7 with one-byte weights gives 8
  // * 32 = 256. A narrow fetch ignores it.
  uint32_t tap_bytes(uint32_t lanes) const {
    return (is_narrow() ? narrow_channels_ : lanes + 1) * 32 * weight_bytes();
  }

  // Row and column wrap inside the block. With row mask 56, row 2 and column 5 make pixel 16 | 5 =
  // 21 and the word 21 << 5 = 672. A narrow input of three channels starts at lane 29, the first
  // of the last three. Conversion comes last because it works on the finished word.
  uint32_t start(uint32_t row, uint32_t column) const {
    const uint32_t pixel = (row << column_bits() & row_mask_) | (column & ((1u << column_bits()) - 1));
    return convert(pixel << kPixelShift | (is_narrow() ? 32 - narrow_channels_ : 0), spatial_input_);
  }

  // Holds the mask of the row bits above the highest lane: mask 56 and lane 31 give 1792 | 31 =
  // 1823.
  uint32_t range(uint32_t lanes) const {
    return convert(row_mask_ << kPixelShift | (is_narrow() ? narrow_channels_ - 1 : lanes), spatial_input_);
  }

  void finish(uint32_t out_column, uint32_t flags, const matrix::ConvGeometry& geometry) const {
    // The modulo wraps the output column within a block of 64 pixels of 32 bytes, so column 64
    // starts at 0 again.
    params_.out_start = convert((out_column << kPixelShift) % kBlockBytes, spatial_output_);
    params_.out_range = convert(row_mask_ << kPixelShift, spatial_output_);
    // Once the words themselves describe a narrow fetch, its bits leave the flags. Otherwise they
    // are passed on unchanged.
    params_.conv_flags = is_narrow() ? flags & ~kNarrowMask : flags;
    params_.geometry = geometry;
  }

  // A window of stride 1 has a part in the tile's own block row and, if it is split, one in the row above.
  void set_window(uint32_t height, uint32_t split, uint32_t columns, uint32_t last_byte_column, uint32_t tap_bytes,
                  uint32_t lanes) const {
    // `split` counts the window rows that lie in the block row above and should be less than
    // height. A 3 x 3 window with split 1 and 128-byte taps has spans of 128 * 2 * 3 - 1 = 767
    // here and 383 above, where its row is 8 - 1 = 7.
    params_.in_range0 = range(lanes);
    params_.in_start0 = start(height - split - 1, last_byte_column);
    params_.wt_span0 = tap_bytes * (height - split) * columns - 1;
    // Without a split the words of the second part keep whatever the record held before.
    if (split == 0) return;
    params_.in_range1 = params_.in_range0;
    params_.in_start1 = start(8 - split, last_byte_column);
    params_.wt_span1 = tap_bytes * split * columns - 1;
  }

  // Of two-byte pixels one fetch reaches four columns; the others are two more parts.
  void set_wide_pixel_window(uint32_t height, uint32_t width, uint32_t split, uint32_t tap_bytes, uint32_t lanes) {
    // A width of 5 is cut into 4 columns and 1. The last byte column is 2 * 4 - 1 = 7 for the
    // first part and 1 for the rest, as each pixel takes two byte columns.
    const uint32_t columns = std::min(width, kStripWidth);
    set_window(height, split, columns, 2 * columns - 1, tap_bytes, lanes);
    const uint32_t rest = width - columns;
    if (rest == 0) return;

    // The copy can drop the spatial-major conversion for the further parts without changing this
    // encoder. That happens only when neither weights nor activations are wide, a case that
    // set_dulmar_params_convw2b_stride1 lets through.
    WordEncoder further = *this;
    further.spatial_input_ &= has_wide_pixels();
    params_.in_start2 = further.start(height - split - 1, 2 * rest - 1);
    params_.wt_span2 = tap_bytes * (height - split) * rest - 1;
    if (split == 0) return;
    params_.in_start3 = further.start(8 - split, 2 * rest - 1);
    params_.wt_span3 = tap_bytes * split * rest - 1;
  }

  // The four phases of stride 2. `form` says how many byte columns a phase's pixels take.
  void set_phases(uint32_t height, uint32_t width, uint32_t form, uint32_t tap_bytes, uint32_t lanes) const {
    // Two columns end at byte column 1 for one-byte activations, at 3 for wide ones, and at 2 if
    // the weights are wide as well.
    const auto last_byte_column = [form](uint32_t columns) {
      if (!(form & kWideActivations)) return columns - 1;
      return 2 * columns - (form & kWideWeights ? 2 : 1);
    };
    // Even rows and columns are rounded up, so a 3 x 3 window splits into phases of 4, 2, 2 and 1
    // taps. A window one row or column wide has empty phases, whose spans become 0 - 1, all ones.
    const uint32_t even_rows = (height + 1) / 2, odd_rows = height / 2;
    const uint32_t even_columns = (width + 1) / 2, odd_columns = width / 2;
    params_.in_range0 = params_.in_range1 = range(lanes);
    params_.in_start0 = start(even_rows - 1, last_byte_column(even_columns));
    params_.in_start1 = start(even_rows - 1, last_byte_column(odd_columns));
    params_.in_start2 = start(odd_rows - 1, last_byte_column(even_columns));
    params_.in_start3 = start(odd_rows - 1, last_byte_column(odd_columns));
    params_.wt_span0 = tap_bytes * even_rows * even_columns - 1;
    params_.wt_span1 = tap_bytes * even_rows * odd_columns - 1;
    params_.wt_span2 = tap_bytes * odd_rows * even_columns - 1;
    params_.wt_span3 = tap_bytes * odd_rows * odd_columns - 1;
  }

  // A dilated window is fetched tap by tap.
  void set_single_taps(uint32_t taps, uint32_t tap_bytes, uint32_t lanes) const {
    // The first span covers the whole window and the second a single tap: 9 taps of 128 bytes give
    // 1151 and 127. The fixed start of 0 has no lane offset, so callers must not allow narrow
    // input.
    params_.in_start0 = 0;
    params_.in_range0 = range(lanes);
    params_.wt_span0 = taps * tap_bytes - 1;
    params_.wt_span1 = tap_bytes - 1;
  }

 private:
  static uint32_t convert(uint32_t word, bool spatial_major) {
    return spatial_major ? spatial_major_convert(word) : word;
  }

  // Counts the bits of a six-bit pixel number below the row mask. Mask 48 leaves 4, for 4 rows of
  // 16 columns; mask 56 falls to the default of 3, for 8 rows of 8.
  uint32_t column_bits() const {
    switch (row_mask_) {
      case 32:
        return 5;
      case 48:
        return 4;
      case 60:
        return 2;
      case 62:
        return 1;
      default:
        return 3;
    }
  }

  // Refers to the caller's record, so even const methods write to it, and copies of the encoder
  // share it.
  dulmar_params& params_;
  uint32_t layout_;
  uint32_t row_mask_;
  // 0 stands for an ordinary fetch.
  uint32_t narrow_channels_ = 0;
  bool spatial_input_, spatial_output_;
};

// What a 1 x 1 kernel fetches for its last chunk. A deep one fetches two groups at once.
struct ChunkFetch {
  // The highest lane, as range() expects it.
  uint32_t lanes;
  uint32_t bytes;
};

ChunkFetch last_chunk_fetch(const WordEncoder& words, uint32_t depth, uint32_t flags) {
  const bool is_deep = flags & kDeep;
  // The full block is taken here whatever the weight width. A deep fetch of depth 20 goes on
  // instead to lane 19 and, with one-byte weights, 2 * 640 = 1280 bytes.
  if (is_deep && depth > 32) return {kAllLanes, kBlockBytes};
  const uint32_t lanes = last_chunk_lanes(depth);
  return {lanes, words.tap_bytes(lanes) * (is_deep ? 2 : 1)};
}

// Unsigned negation gives the distance to the next multiple of 8: a skip of 3 starts at row 5, and
// 0 stays 0.
uint32_t first_row(uint32_t row_skip) { return -row_skip % 8; }

}  // namespace

void set_dulmar_params_conv1x1(dulmar_params* params, uint32_t layout, uint32_t depth, uint32_t out_column,
                               uint32_t row_skip, uint32_t flags) {
  WordEncoder words(*params, layout);
  words.separate_spatial_major();
  words.allow_narrow_input(flags);
  // A narrow fetch passes no flags, so kDeep cannot double it. This is why narrow input has to be
  // decided first.
  const ChunkFetch fetch = last_chunk_fetch(words, depth, words.is_narrow() ? 0 : flags);
  params->wt_span0 = fetch.bytes - 1;
  params->in_range0 = words.range(fetch.lanes);
  params->in_start0 = words.start(first_row(row_skip), 0);
  words.finish(out_column, flags, {1, 1, depth});
}

void set_dulmar_params_convw4b1x1(dulmar_params* params, uint32_t layout, uint32_t depth, uint32_t out_column,
                                  uint32_t column, uint32_t row_skip, uint32_t flags) {
  WordEncoder words(*params, layout);
  words.separate_spatial_major();
  // kNotPacked overrides kPacked when both are set.
  const bool is_packed = (flags & (kPacked | kNotPacked)) == kPacked;
  ChunkFetch fetch = last_chunk_fetch(words, is_packed ? 2 * depth : depth, flags);
  // Unless kSingleFetch is set, wide activations replace the fetch derived from the depth with all
  // lanes and 512 bytes, or 1024 if deep.
  if (layout & kWideActivations && !(flags & kSingleFetch))
    fetch = {kAllLanes, k4BitTapBytes * (flags & kDeep ? 2 : 1)};

  // The span of packed weights carries a code in place of its low bits.
  const uint32_t code = flags & kPackedVariant ? 26 : 24;
  // The code fits in the seven bits that rounding to 128 clears. Packed weights of depth 16 are
  // looked up as depth 32, which is 1024 bytes with one-byte weights; half of that less one is
  // 511, rounded down to 384, and 384 | 24 = 408.
  params->wt_span0 = is_packed ? round_down(fetch.bytes / 2 - 1, kRowBytes) | code : fetch.bytes - 1;
  params->wt_span1 = is_packed ? 3 * kRowBytes | code : 8 * kRowBytes - 1;
  params->in_range0 = words.range(fetch.lanes);
  params->in_start0 = words.start(first_row(row_skip), column);
  words.finish(out_column, flags, {1, 1, depth});
}

void set_dulmar_params_convw2b1x1(dulmar_params* params, uint32_t layout, uint32_t depth, uint32_t column,
                                  uint32_t row_skip, uint32_t flags) {
  const WordEncoder words(*params, layout);
  // The depth does not affect the fetch and is only recorded in the geometry.
  params->wt_span0 = k2BitTapBytes * (flags & kDeep ? 2 : 1) - 1;
  params->in_range0 = words.range(kAllLanes);
  params->in_start0 = words.start(first_row(row_skip), column);
  words.finish(0, flags, {1, 1, depth});
}

void set_dulmar_params_stride1(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width, uint32_t depth,
                               uint32_t out_column, uint32_t split, uint32_t flags) {
  WordEncoder words(*params, layout);
  words.allow_narrow_input(flags);
  // Lanes come from the first chunk, so any depth above 31 fetches all 32 lanes.
  const uint32_t lanes = first_chunk_lanes(depth);
  if (words.has_wide_pixels()) {
    words.set_wide_pixel_window(height, width, split, words.tap_bytes(lanes), lanes);
  } else {
    words.set_window(height, split, width, width - 1, words.tap_bytes(lanes), lanes);
  }
  words.finish(out_column, flags, {height, width, depth});
}

void set_dulmar_params_convw4b_stride1(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                       uint32_t depth, uint32_t out_column, uint32_t split, uint32_t flags) {
  WordEncoder words(*params, layout);
  if (words.has_wide_pixels()) {
    words.set_wide_pixel_window(height, width, split, k4BitTapBytes, kAllLanes);
    return words.finish(out_column, flags, {height, width, depth});
  }
  // With 8-bit activations a window is fetched row by row, and split where it leaves its block column.
  const uint32_t lanes = first_chunk_lanes(depth);
  // With width 3 and out_column 1, two columns are near and the third is column 2 + 8 - 3 = 7 of
  // the other block column. Both spans cover one row of the window, not all of it.
  const uint32_t near_columns = out_column + 1;
  params->in_range0 = params->in_range1 = words.range(lanes);
  params->in_start0 = words.start(first_row(split), out_column);
  params->in_start1 = words.start(height - split - 1, near_columns + 8 - width);
  params->wt_span0 = words.tap_bytes(lanes) * near_columns - 1;
  params->wt_span1 = words.tap_bytes(lanes) * (width - near_columns) - 1;
  // If all columns are near, the second part has none left and kSingleFetch says so. The output
  // column is 0 because out_column has already gone into the input words.
  words.finish(0, near_columns >= width ? flags | kSingleFetch : flags, {height, width, depth});
}

void set_dulmar_params_convw2b_stride1(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                       uint32_t depth, uint32_t out_column, uint32_t split, uint32_t flags) {
  WordEncoder words(*params, layout);
  // This path counts two byte columns a pixel whatever the layout says.
  words.set_wide_pixel_window(height, width, split, k2BitTapBytes, kAllLanes);
  words.finish(out_column, flags, {height, width, depth});
}

void set_dulmar_params_stride2(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width, uint32_t depth,
                               uint32_t out_column, uint32_t flags) {
  WordEncoder words(*params, layout);
  // Unlike stride 1, wide pixels keep the ordinary fetch here even if the flags name a few
  // channels.
  if (!words.has_wide_pixels()) words.allow_narrow_input(flags);
  const uint32_t lanes = first_chunk_lanes(depth);
  words.set_phases(height, width, layout, words.tap_bytes(lanes), lanes);
  words.finish(out_column, flags, {height, width, depth});
}

void set_dulmar_params_convw4b_stride2(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                       uint32_t depth, uint32_t out_column) {
  WordEncoder words(*params, layout);
  // Replaces the constructor's choice: the input bit alone now decides for both sides.
  words.set_spatial_major(layout & kSpatialMajorInput);
  if (words.has_wide_pixels()) {
    words.set_phases(height, width, layout, k4BitTapBytes, kAllLanes);
    return words.finish(out_column, 0, {height, width, depth});
  }
  // With 8-bit activations the leftmost column of a phase is a part of its own.
  const uint32_t lanes = first_chunk_lanes(depth);
  const uint32_t tap_bytes = words.tap_bytes(lanes);
  const uint32_t even_rows = (height + 1) / 2, odd_rows = height / 2, columns = (width + 1) / 2;
  params->in_range0 = params->in_range1 = words.range(lanes);
  // The columns - 1 others end at column 7 of their block: width 5 has 3 columns a phase, so they
  // start at 9 - 3 = 6. Parts 0 and 1 take these for even and odd rows, parts 2 and 3 the single
  // column.
  params->in_start0 = words.start(even_rows - 1, 9 - columns);
  params->in_start1 = words.start(odd_rows - 1, 9 - columns);
  params->in_start2 = words.start(even_rows - 1, 0);
  params->in_start3 = words.start(odd_rows - 1, width % 2);
  params->wt_span0 = tap_bytes * (columns - 1) * even_rows - 1;
  params->wt_span1 = tap_bytes * (columns - 1) * odd_rows - 1;
  params->wt_span2 = tap_bytes * even_rows - 1;
  params->wt_span3 = tap_bytes * odd_rows - 1;
  words.finish(0, 0, {height, width, depth});
}

void set_dulmar_params_convw2b_stride2(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                       uint32_t depth, uint32_t out_column) {
  const WordEncoder words(*params, layout);
  // The constant form makes every pixel two byte columns wide, independent of the layout's own
  // bits.
  words.set_phases(height, width, kWideActivations, k2BitTapBytes, kAllLanes);
  words.finish(out_column, 0, {height, width, depth});
}

void set_dulmar_params_dilatedConv(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                   uint32_t depth, uint32_t out_column, uint32_t flags) {
  const WordEncoder words(*params, layout);
  const uint32_t lanes = first_chunk_lanes(depth);
  words.set_single_taps(height * width, words.tap_bytes(lanes), lanes);
  words.finish(out_column, flags, {height, width, depth});
}

void set_dulmar_params_convw4b_dilatedConv(dulmar_params* params, uint32_t layout, uint32_t height, uint32_t width,
                                           uint32_t depth, uint32_t out_column, uint32_t flags) {
  const WordEncoder words(*params, layout);
  words.set_single_taps(height * width, k4BitTapBytes, kAllLanes);
  words.finish(out_column, flags, {height, width, depth});
}

int32_t weight_index(int32_t* new_row, int32_t* new_column, uint32_t row, uint32_t column, uint32_t height,
                     uint32_t width) {
  // The slot in phase order is read back as a position in a row-major window of the same width, so
  // slot 7 of width 3 is row 2, column 1. Width must not be 0, and both pointers are written
  // without a check.
  const size_t slot = matrix::FilterTaps{height, width, matrix::TapOrder::Phases}.slot(row, column);
  *new_column = static_cast<int32_t>(slot % width);
  return *new_row = static_cast<int32_t>(slot / width);
}

}  // namespace kivra
