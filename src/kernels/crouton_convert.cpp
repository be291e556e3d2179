#include "kernels/crouton_convert.h"

#include <algorithm>
#include <cstring>

#include "kernels/box_copy.h"
#include "kernels/simd.h"
#include "platform/align.h"

namespace kivra {
namespace {

constexpr size_t kChannels = kCrouton8.channels;
constexpr size_t kVectorBytes = 128;
constexpr size_t kPictureDepth = 4;

void to_flat(void* out, const crouton_desc& in, const BlockFormat& format, size_t row_stride) {
  const size_t bytes = format.element_bytes;
  copy_box(AddressMap::strided(out, bytes, {0, row_stride * bytes, in.depth * bytes, bytes}), in.map(format),
           in.sizes());
}

void from_flat(const crouton_desc& out, const BlockFormat& format, const void* in) {
  clear_crouton_slack(out, format, out.depth);
  copy_box(out.map(format), AddressMap::dense(in, format.element_bytes, out.sizes()), out.sizes());
}

// The columns of `out`'s whole blocks that have a source behind the offset.
ptrdiff_t aligned_width(const crouton_desc& out, const crouton_desc& in, const BlockFormat& format,
                        BlockOffset offset) {
  const ptrdiff_t available = in.column_blocks() * format.columns;
  return std::min<ptrdiff_t>(round_up<size_t>(out.width, format.columns), available - offset.columns);
}

void align(const crouton_desc& out, const crouton_desc& in, const BlockFormat& format, BlockOffset offset) {
  copy_box(out.map(format), in.map(format).from({0, offset.rows, offset.columns, 0}),
           {1, out.height, aligned_width(out, in, format, offset), round_up(out.depth, kChannels)});
}

// Calls visit(row, column, depth_block) for the blocks that hold a batch.
template <typename Visitor>
void for_each_block(const crouton_desc& batch, const BlockFormat& format, Visitor visit) {
  const Index4 blocks{1, ceil_div(batch.height, format.rows), ceil_div(batch.width, format.columns),
                      ceil_div(batch.depth, kChannels)};
  for_each_index(blocks,
                 [&](size_t, size_t row, size_t column, size_t depth_block) { visit(row, column, depth_block); });
}

void interleave_2x2(uint8_t* out, const uint8_t* in) {
  const simd::CappedTag<uint8_t, kChannels> tag;
  for (size_t h = 0; h < kCrouton8.rows; h += 2) {
    for (size_t w = 0; w < kCrouton8.columns; w += 2) {
      for (size_t d = 0; d < kChannels; d += simd::Lanes(tag), out += 4 * simd::Lanes(tag)) {
        const uint8_t* top = in + h * kCrouton8.row_bytes() + w * kChannels + d;
        const uint8_t* bottom = top + kCrouton8.row_bytes();
        simd::StoreInterleaved4(simd::LoadU(tag, top), simd::LoadU(tag, top + kChannels), simd::LoadU(tag, bottom),
                                simd::LoadU(tag, bottom + kChannels), tag, out);
      }
    }
  }
}

// Calls visit(word, low_byte, high_byte) for every element of a 16-bit batch and its two places in the batched one.
template <typename Visitor>
void for_each_batched_element(const crouton_desc& words, const crouton_desc& planes, size_t plane_offset,
                              Visitor visit) {
  crouton_desc high_plane = planes;
  high_plane.block_table += plane_offset;
  const size_t rows = std::min<size_t>(kCrouton16.rows, words.height);

  for_each_block(words, kCrouton16, [&](size_t row, size_t column, size_t depth_block) {
    // A 16-bit block is the left or the right half of a batched one.
    const size_t half = column % 2 * kVectorBytes;
    auto* word = words.block<uint16_t>(row, column, depth_block);
    auto* low = planes.block<uint8_t>(row, column / 2, depth_block) + half;
    auto* high = high_plane.block<uint8_t>(row, column / 2, depth_block) + half;
    for (size_t h = 0; h < rows; ++h, word += 4 * kChannels, low += 2 * kVectorBytes, high += 2 * kVectorBytes) {
#pragma GCC ivdep
      for (size_t d = 0; d < kChannels; ++d) {
        for (size_t w = 0; w < 4; ++w)
          visit(word[w / 2 * 2 * kChannels + 2 * d + w % 2], low[4 * d + w], high[4 * d + w]);
      }
    }
  });
}

}  // namespace

void convert_from_crouton_b(uint8_t* out, const crouton_desc& in, size_t row_stride) {
  to_flat(out, in, kCrouton8, row_stride);
}

void convert_from_crouton_h(uint16_t* out, const crouton_desc& in, size_t row_stride) {
  to_flat(out, in, kCrouton16, row_stride);
}

void convert_from_crouton_w(uint32_t* out, const crouton_desc& in, size_t row_stride) {
  to_flat(out, in, kCrouton32, row_stride);
}

void convert_from_h1wide_crouton_h(uint16_t* out, const crouton_desc& in, size_t row_stride) {
  to_flat(out, in, kH1WideCrouton16, row_stride);
}

void flatten_crouton_b_1x1(uint8_t* out, void* const* block_table, size_t depth, size_t batches) {
  const Index4 sizes{batches, 1, 1, depth};
  const auto in = AddressMap::blocked(block_table, kCrouton8, {ceil_div(depth, kChannels), 0, 0, 1});
  copy_box(AddressMap::dense(out, 1, sizes), in, sizes);
}

namespace {

// What from_flat writes, a pixel's run of a depth block at a time: each pixel of the rows that hold data, up to the
// last 128 bytes of columns, gets its codes and zeros after them in every depth block that the data reaches.
void pixels_to_crouton_b(const crouton_desc& out, const uint8_t* in) {
  const size_t width = round_up<size_t>(out.width, kVectorBytes / kChannels);
  const size_t depth_blocks = (out.depth + kChannels - 1) / kChannels;
  const uint8_t* const end = in + size_t{out.height} * out.width * out.depth;
  // A last depth block that is not full keeps the codes that this mask lets through.
  alignas(kChannels) uint8_t last_codes[kChannels];
  for (size_t i = 0; i < kChannels; ++i) last_codes[i] = i < out.depth % kChannels ? 0xFF : 0;

  // A single pixel, such as a flattened vector: each block gets its codes, then zeros up to the fourth column.
  if (out.height == 1 && out.width == 1 && out.depth % kChannels == 0) {
    for (size_t d = 0; d < depth_blocks; ++d) {
      uint8_t* const to = out.block<uint8_t>(0, 0, d);
      std::memcpy(to, in + d * kChannels, kChannels);
      std::memset(to + kChannels, 0, kVectorBytes - kChannels);
    }
    return;
  }
  for (size_t y = 0; y < out.height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      for (size_t d = 0; d < depth_blocks; ++d) {
        uint8_t* const to = out.block<uint8_t>(y / kCrouton8.rows, x / kCrouton8.columns, d) +
                            y % kCrouton8.rows * kCrouton8.row_bytes() + x % kCrouton8.columns * kChannels;
        const size_t codes = x < out.width ? std::min(kChannels, out.depth - d * kChannels) : 0;
        const uint8_t* const from = in + (y * out.width + x) * out.depth + d * kChannels;
        if (codes == kChannels) {
          std::memcpy(to, from, kChannels);
        } else if (codes != 0 && end - from >= static_cast<ptrdiff_t>(kChannels)) {
          for (size_t i = 0; i < kChannels; ++i) to[i] = from[i] & last_codes[i];
        } else {
          std::memset(to, 0, kChannels);
          if (codes != 0) std::memcpy(to, from, codes);
        }
      }
    }
  }
}

// The same for a picture, of at most four channels: each row of a block that the rows of the image reach is cleared up
// to the last 128 bytes of columns, and then gets the codes of its pixels. A vector that read so few codes for each
// pixel would read each code many times, and often across two lines of the cache.
template <size_t kDepth>
void picture_to_crouton_b(const crouton_desc& out, const uint8_t* in) {
  constexpr size_t kColumns = kCrouton8.columns;
  constexpr size_t kShortRow = kVectorBytes;  // the four columns that a row of a block ends in at least
  const size_t width = round_up<size_t>(out.width, kShortRow / kChannels);
  const size_t image_width = out.width;

  for (size_t y = 0; y < out.height; ++y) {
    const uint8_t* from = in + y * image_width * kDepth;
    for (size_t x = 0; x < width; x += kColumns) {
      uint8_t* const to =
          out.block<uint8_t>(y / kCrouton8.rows, x / kColumns, 0) + y % kCrouton8.rows * kCrouton8.row_bytes();
      if (width - x >= kColumns) {
        std::memset(to, 0, kColumns * kChannels);
      } else {
        std::memset(to, 0, kShortRow);
      }
      const size_t pixels = x < image_width ? std::min(image_width - x, kColumns) : 0;
      for (size_t pixel = 0; pixel < pixels; ++pixel)
        std::memcpy(to + pixel * kChannels, from + pixel * kDepth, kDepth);
      from += pixels * kDepth;
    }
  }
}

// The same for an image of more channels than a picture, but fewer than a block holds: each pixel's run of the block
// is its codes, then zeros, written at once.
void shallow_to_crouton_b(const crouton_desc& out, const uint8_t* in) {
  const simd::CappedTag<uint8_t, kChannels> tag;
  const size_t width = round_up<size_t>(out.width, kVectorBytes / kChannels);
  const size_t depth = out.depth;
  const uint8_t* const end = in + size_t{out.height} * out.width * depth;
  alignas(kChannels) uint8_t first_codes[kChannels];
  for (size_t i = 0; i < kChannels; ++i) first_codes[i] = i < depth ? 0xFF : 0;
  // The last pixels, whose run of the input would reach beyond it, and the columns beyond the image.
  alignas(kChannels) uint8_t tail[kChannels] = {};
  alignas(kChannels) static constexpr uint8_t kZeros[kChannels] = {};

  for (size_t y = 0; y < out.height; ++y) {
    const uint8_t* from = in + y * out.width * depth;
    for (size_t x = 0; x < width; x += kCrouton8.columns) {
      uint8_t* to =
          out.block<uint8_t>(y / kCrouton8.rows, x / kCrouton8.columns, 0) + y % kCrouton8.rows * kCrouton8.row_bytes();
      for (size_t column = x; column < std::min(width, x + kCrouton8.columns); ++column, to += kChannels) {
        const uint8_t* codes = from;
        if (column >= out.width) {
          codes = kZeros;
        } else if (end - from < static_cast<ptrdiff_t>(kChannels)) {
          std::memcpy(tail, from, depth);
          codes = tail;
        }
        for (size_t i = 0; i < kChannels; i += simd::Lanes(tag)) {
          simd::StoreU(simd::And(simd::LoadU(tag, codes + i), simd::Load(tag, first_codes + i)), tag, to + i);
        }
        if (column < out.width) from += depth;
      }
    }
  }
}

}  // namespace

// An image of a few pixels whose channels span many depth blocks, such as a flattened vector, goes a pixel's run at a
// time: the box copy would plan each short run on its own. So does an image of fewer channels than a block, whose runs
// are shorter still. Any other image is copied as boxes, which is several times faster where pixels are many.
void convert_to_crouton_b(const crouton_desc& out, const uint8_t* in) {
  if (out.depth != 0 && out.depth <= kPictureDepth) {
    constexpr decltype(&picture_to_crouton_b<1>) kPictures[] = {picture_to_crouton_b<1>, picture_to_crouton_b<2>,
                                                                picture_to_crouton_b<3>, picture_to_crouton_b<4>};
    static_assert(std::size(kPictures) == kPictureDepth);
    kPictures[out.depth - 1](out, in);
  } else if (out.depth != 0 && out.depth < kChannels) {
    shallow_to_crouton_b(out, in);
  } else if (size_t{out.height} * out.width < ceil_div<size_t>(out.depth, kChannels)) {
    pixels_to_crouton_b(out, in);
  } else {
    from_flat(out, kCrouton8, in);
  }
}

void convert_to_crouton_h(const crouton_desc& out, const uint16_t* in) { from_flat(out, kCrouton16, in); }

void convert_to_h1wide_crouton_h(const crouton_desc& out, const uint16_t* in) { from_flat(out, kH1WideCrouton16, in); }

void convert_from_crouton_b_wrapper(uint8_t* out, const crouton_desc& in, size_t row_stride) {
  convert_from_crouton_b(out, in, row_stride);
}

void convert_from_crouton_b_align(uint8_t* out, const crouton_desc& in, size_t row_stride) {
  convert_from_crouton_b(out, in, row_stride);
}

void convert_to_crouton_h_wrapper(const crouton_desc& out, const uint16_t* in) { convert_to_crouton_h(out, in); }
void convert_to_crouton_h_dEQ1(const crouton_desc& out, const uint16_t* in) { convert_to_crouton_h(out, in); }
void convert_to_crouton_h_dEQ4to16(const crouton_desc& out, const uint16_t* in) { convert_to_crouton_h(out, in); }
void convert_to_crouton_h_dEQ64m(const crouton_desc& out, const uint16_t* in) { convert_to_crouton_h(out, in); }

void clear_crouton_slack(const crouton_desc& out, const BlockFormat& format, size_t channels) {
  const AddressMap map = out.map(format);
  const size_t width = round_up<size_t>(out.width, kVectorBytes / (kChannels * format.element_bytes));
  const size_t full_depth = round_down(channels, kChannels);
  // Clearing all of a partial depth block is faster than clearing around its data.
  if (full_depth != channels) fill_box(map.from({0, 0, 0, full_depth}), {1, out.height, width, kChannels}, 0);
  fill_box(map.from({0, 0, out.width, 0}), {1, out.height, width - out.width, full_depth}, 0);
}

void align_crouton_b(const crouton_desc& out, const crouton_desc& in, BlockOffset offset) {
  align(out, in, kCrouton8, offset);
}

void align_crouton_h(const crouton_desc& out, const crouton_desc& in, BlockOffset offset) {
  align(out, in, kCrouton16, offset);
}

void crouton_cm_to_sm2x2(const crouton_desc& out, const crouton_desc& in, BlockOffset offset) {
  const bool aligned = offset.rows == 0 && offset.columns == 0;
  const Index4 block{1, kCrouton8.rows, kCrouton8.columns, kChannels};
  const AddressMap source = in.map(kCrouton8).from({0, offset.rows, offset.columns, 0});
  const ptrdiff_t width = aligned_width(out, in, kCrouton8, offset);
  alignas(kVectorBytes) uint8_t gathered[kCrouton8.bytes()] = {};

  for_each_block(out, kCrouton8, [&](size_t row, size_t column, size_t depth_block) {
    const Index4 corner{0, row * block.height, column * block.width, depth_block * block.depth};
    if (!aligned) {
      const Index4 sizes{1, std::min(block.height, out.height - corner.height),
                         std::min(block.width, width - corner.width), block.depth};
      copy_box(AddressMap::dense(gathered, 1, block), source.from(corner), sizes);
    }
    interleave_2x2(out.block<uint8_t>(row, column, depth_block),
                   aligned ? in.block<uint8_t>(row, column, depth_block) : gathered);
  });
}

void convert_u16_to_batched(const crouton_desc& out, const crouton_desc& in, size_t plane_offset) {
  for_each_batched_element(in, out, plane_offset, [](uint16_t word, uint8_t& low, uint8_t& high) {
    low = word & 0xFF;
    high = word >> 8;
  });
}

void convert_u16_from_batched(const crouton_desc& out, const crouton_desc& in, size_t plane_offset) {
  for_each_batched_element(out, in, plane_offset,
                           [](uint16_t& word, uint8_t low, uint8_t high) { word = low | high << 8; });
}

}  // namespace kivra
