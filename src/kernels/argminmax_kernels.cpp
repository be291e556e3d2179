/*
 * Finds where the largest or smallest code lies along a line, for flat arrays and for tensors
 * stored in blocks. Most exported functions at the end fix a code type and hand their arguments to
 * a template above them. Contiguous or evenly spaced codes go through first_extreme_index; a
 * search across a blocked axis has its own loop that locates every element through the address
 * map, because neighbours there need not lie at one distance. Ties go to the earliest position on
 * every path, and nothing is kept between calls.
 */
#include "kernels/argminmax_kernels.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace kivra {

template <typename Code>
uint32_t first_extreme_index(const Code* first, size_t count, ptrdiff_t stride, bool find_max) {
  // With no codes, the strided path below would still read `*first`, so this must come first.
  if (count == 0) return 0;
  // The library search also returns the first of equal elements, so both paths agree: 7, 9, 9
  // gives 1 for a maximum.
  if (stride == 1) {
    const std::span<const Code> line(first, count);
    const auto found = find_max ? std::ranges::max_element(line) : std::ranges::min_element(line);
    return static_cast<uint32_t>(found - line.begin());
  }
  Code best = *first;
  uint32_t index = 0;
  for (size_t position = 1; position < count; ++position) {
    const Code code = first[static_cast<ptrdiff_t>(position) * stride];
    if (find_max ? code > best : code < best) {
      best = code;
      index = static_cast<uint32_t>(position);
    }
  }
  return index;
}

// The template's body is visible only in this source file, so other files can link against these
// two code types and no others.
template uint32_t first_extreme_index(const uint8_t*, size_t, ptrdiff_t, bool);
template uint32_t first_extreme_index(const uint16_t*, size_t, ptrdiff_t, bool);

namespace {

template <typename Code>
void find_in_rows(uint32_t* out, const Code* in, int32_t rows, int32_t row_stride, int32_t start, int32_t count,
                  int32_t find_max, int32_t with_value) {
  constexpr int kValueShift = sizeof(Code) == 1 ? 24 : 16;
  constexpr uint32_t kIndexMask = (uint32_t{1} << kValueShift) - 1;
  for (int32_t row = 0; row < rows; ++row) {
    // These starting values are the result for an empty range. The code is the worst one for the
    // search, so that an empty part loses to or ties with any real code.
    uint32_t index = kIndexMask;
    uint32_t code = find_max ? 0 : uint32_t{static_cast<Code>(~Code{0})};
    if (count > 0) {
      const Code* line = in + static_cast<ptrdiff_t>(row) * row_stride + start;
      const uint32_t found = first_extreme_index(line, static_cast<size_t>(count), 1, find_max != 0);
      // The mask keeps a large index out of the bits that hold the code. With 16-bit codes, start
      // 65530 and found 10 make 65540, which is stored as 4.
      index = (static_cast<uint32_t>(start) + found) & kIndexMask;
      code = line[found];
    }
    // An 8-bit code 200 at index 5 becomes 0xC8000005.
    out[row] = with_value ? code << kValueShift | index : index;
  }
}

template <typename Code>
void search_depth_blocks(uint32_t* out, const crouton_desc& desc, int32_t find_max) {
  const AddressMap map = desc.map(kCroutonOf<Code>);
  // Bytes from one channel to the next, taken from the map so that one loop serves both code
  // widths. It is divided by the code size below because `run` is indexed in codes.
  const ptrdiff_t channel_step = map.place(3, 1).offset;
  for (uint32_t y = 0; y < desc.height; ++y) {
    for (uint32_t x = 0; x < desc.width; ++x) {
      uint32_t index = 0;
      Code best = 0;
      // Each depth block holds 32 channels at a constant stride.
      for (uint32_t d = 0; d < desc.depth; d += 32) {
        const Code* run = reinterpret_cast<const Code*>(map.at(Index4(0, y, x, d)));
        const size_t count = std::min<size_t>(32, desc.depth - d);
        const uint32_t found = first_extreme_index(run, count, channel_step / ptrdiff_t{sizeof(Code)}, find_max != 0);
        const Code code = run[found * (channel_step / sizeof(Code))];
        // The first block sets the starting value whatever its code is. Later ones must be
        // strictly better, which keeps the lower index on a tie. At depth 40 the second run has 8
        // codes, and a winner at 3 in it gives index 35.
        if (d == 0 || (find_max ? code > best : code < best)) {
          best = code;
          index = d + found;
        }
      }
      out[static_cast<size_t>(y) * desc.width + x] = index;
    }
  }
}

template <typename Code>
void search_flat_axis(const Code* in, int32_t n, int32_t count, int32_t stride, uint32_t* out, int32_t find_max) {
  for (int32_t j = 0; j < count; ++j) {
    // A negative n becomes 0 here; converted directly to size_t it would be a huge count. The
    // index is then 0.
    out[j] = first_extreme_index(in + j, static_cast<size_t>(std::max(n, 0)), stride, find_max != 0);
  }
}

// Fixes three coordinates and walks the fourth, once per channel and column. `axis` indexes both
// the sizes and the coordinates.
template <typename Code>
void search_blocked_axis(const AxisSearch& tensors, int32_t axis, int32_t b, int32_t h, int32_t w, int32_t d_start,
                         int32_t d_count, int32_t find_max, int32_t columns) {
  const ptrdiff_t length = tensors.in_sizes[static_cast<size_t>(axis)];
  for (int32_t column = 0; column < columns; ++column) {
    Index4 at(b, h, w + column, d_start);
    // A pair of columns that starts in the last one has no second column, so nothing is written
    // past the tensor's width.
    if (at.width >= tensors.in_sizes.width) return;
    for (int32_t c = 0; c < d_count; ++c) {
      at.depth = d_start + c;
      uint32_t index = 0;
      Code best = 0;
      for (ptrdiff_t position = 0; position < length; ++position) {
        at[static_cast<size_t>(axis)] = position;
        const Code code = *reinterpret_cast<const Code*>(tensors.in.at(at));
        if (position == 0 || (find_max ? code > best : code < best)) {
          best = code;
          index = static_cast<uint32_t>(position);
        }
      }
      // The searched coordinate goes back to 0 before the output position is computed, since the
      // result has one entry for the whole line.
      at[static_cast<size_t>(axis)] = 0;
      const Index4& o = tensors.out_sizes;
      // Row-major position in the flat result: with sizes (1, 2, 3, 4), coordinates (0, 1, 2, 3)
      // go to ((0 * 2 + 1) * 3 + 2) * 4 + 3 = 23.
      tensors.out[((at.batch * o.height + at.height) * o.width + at.width) * o.depth + at.depth] =
          static_cast<int32_t>(index);
    }
  }
}

}  // namespace

void sorvik_find_max_and_index_in_depth_b(uint32_t* out, const uint8_t* in, int32_t rows, int32_t row_stride,
                                          int32_t start, int32_t count, int32_t find_max, int32_t with_value) {
  find_in_rows(out, in, rows, row_stride, start, count, find_max, with_value);
}

void sorvik_find_max_and_index_in_depth_h(uint32_t* out, const uint16_t* in, int32_t rows, int32_t row_stride,
                                          int32_t start, int32_t count, int32_t find_max, int32_t with_value) {
  find_in_rows(out, in, rows, row_stride, start, count, find_max, with_value);
}

void sorvik_argminmax_depth_flat_h(uint32_t* out, const uint16_t* in, int32_t find_max, int32_t b, int32_t h, int32_t w,
                                   int32_t d) {
  // Checked one by one, because two negative sizes would multiply to a positive row count. The
  // product itself must fit in 32 bits.
  if (b <= 0 || h <= 0 || w <= 0) return;
  find_in_rows(out, in, b * h * w, d, 0, d, find_max, 0);
  // For empty rows find_in_rows has just written 0xFFFF; this entry reports 0 instead, so the fill
  // has to come after it.
  if (d <= 0) std::fill_n(out, static_cast<size_t>(b) * h * w, 0u);
}

void sorvik_argminmax_depth_crouton_b(uint32_t* out, const crouton_desc& desc, int32_t, int32_t find_max) {
  search_depth_blocks<uint8_t>(out, desc, find_max);
}

// The same search as above; up to depth 32 its block loop runs just once per pixel.
void sorvik_argminmax_depth_dLE32_crouton_b(uint32_t* out, const crouton_desc& desc, int32_t, int32_t find_max) {
  search_depth_blocks<uint8_t>(out, desc, find_max);
}

void sorvik_argminmax_depth_crouton_h(uint32_t* out, const crouton_desc& desc, int32_t find_max) {
  search_depth_blocks<uint16_t>(out, desc, find_max);
}

void sorvik_argminmax_depth_short_b(void* const* out_blocks, const void* const* in_blocks, int32_t depth,
                                    int32_t block_count, int32_t find_max) {
  constexpr size_t kBlockBytes = 2048, kPixels = 64, kChannels = 32;
  const size_t searched = static_cast<size_t>(std::clamp(depth, 0, 32));
  for (int32_t block = 0; block < block_count; ++block) {
    const auto* in = static_cast<const uint8_t*>(in_blocks[block]);
    // The block is built aside and copied once complete, so an output block may be the very block
    // that is read. Channels 1 to 31 stay zero from the initializer.
    uint8_t result[kBlockBytes] = {};
    for (size_t pixel = 0; pixel < kPixels; ++pixel) {
      result[pixel * kChannels] =
          static_cast<uint8_t>(first_extreme_index(in + pixel * kChannels, searched, 1, find_max != 0));
    }
    std::memcpy(out_blocks[block], result, kBlockBytes);
  }
}

void sorvik_argminmax_axis_flat_b(const uint8_t* in, int32_t n, int32_t count, int32_t stride, uint32_t* out,
                                  int32_t find_max) {
  search_flat_axis(in, n, count, stride, out, find_max);
}

void sorvik_argminmax_axis_flat_h(const uint16_t* in, int32_t n, int32_t count, int32_t stride, uint32_t* out,
                                  int32_t find_max) {
  search_flat_axis(in, n, count, stride, out, find_max);
}

void sorvik_argminmax_axis_crouton_b(const AxisSearch& tensors, int32_t axis, int32_t b, int32_t h, int32_t w,
                                     int32_t d_start, int32_t d_count, int32_t find_max) {
  search_blocked_axis<uint8_t>(tensors, axis, b, h, w, d_start, d_count, find_max, 1);
}

void sorvik_argminmax_axis_crouton_h(const AxisSearch& tensors, int32_t axis, int32_t b, int32_t h, int32_t w,
                                     int32_t d_start, int32_t d_count, int32_t find_max) {
  // On axis 2 the columns are themselves the line being searched, so a second column would only
  // repeat the same search.
  search_blocked_axis<uint16_t>(tensors, axis, b, h, w, d_start, d_count, find_max, axis == 2 ? 1 : 2);
}

}  // namespace kivra
