/*
 * Resamples a slice in fixed point and moves codes between quantizations. For each output row, the
 * two input rows it lies between are blended once per chunk of channels, for the window's columns
 * alone, and every output pixel of that row then blends two of those columns. Whole 8-bit chunks
 * may take the vector path, while the rest go through the plane's own vertical and horizontal
 * steps, and codes that need it are requantized before they are stored. A slice too wide for the
 * window goes to the generic routine before any buffer is used. The requantizers take integer
 * arithmetic where the scale fits and floats elsewhere.
 */
#include "ops/sampling/bilinear_slice.h"

#include <cmath>

#include "kernels/elementwise/conversion_kernels.h"
#include "kernels/elementwise/rescale.h"
#include "kernels/simd.h"
#include "platform/log.h"

namespace kivra {
namespace {

using Words = simd::Vector<uint16_t>;
// The loops below step by whole vectors, so the chunk has to be a multiple of the word lanes.
constexpr size_t kChunkVectors = kChunkChannels / simd::kLanes<uint16_t>;

// The 8-bit rule over whole chunks whose channels lie side by side, in vectors. Rows blend to at most 240 x 255, so
// they stay exact in 16 bits. The column sum needs 31 bits: it is put together from the halves of 16-bit products,
// and its two rounding shifts are one, (sum + 2^15 + 2^22) >> 23.
struct ByteChunks {
  // The weight wy runs from 0 to 240, as a larger one would wrap the upper weight. The result
  // keeps the factor of 240 for the horizontal step to remove: code 255 in both rows gives 61200.
  static void vertical(const uint8_t* upper, const uint8_t* lower, uint32_t wy, uint16_t* to) {
    const Words lower_weight = simd::splat<uint16_t>(static_cast<uint16_t>(wy));
    const Words upper_weight = simd::splat<uint16_t>(static_cast<uint16_t>(240 - wy));
    for (size_t i = 0; i < kChunkChannels; i += simd::kLanes<uint16_t>) {
      const Words sum =
          upper_weight * simd::load_as<uint16_t>(upper + i) + lower_weight * simd::load_as<uint16_t>(lower + i);
      simd::StoreU(sum, simd::Tag<uint16_t>(), to + i);
    }
  }

  // The two weights add up to 0x8888 = 34952, and 240 x 34952 is just under 2^23, so the shift by
  // 23 removes both scales at once. With 61200 on both sides the sum is 2139062400, which with the
  // rounding terms shifts down to 255.
  static void horizontal(const uint16_t* left, const uint16_t* right, uint32_t wx, uint8_t* to) {
    const simd::Tag<uint16_t> words;
    const Words right_weight = simd::splat<uint16_t>(static_cast<uint16_t>(wx));
    const Words left_weight = simd::splat<uint16_t>(static_cast<uint16_t>(0x8888 - wx));
    std::array<Words, kChunkVectors> codes;
    for (size_t i = 0; i < kChunkVectors; ++i) {
      const Words l = simd::LoadU(words, left + i * simd::kLanes<uint16_t>);
      const Words r = simd::LoadU(words, right + i * simd::kLanes<uint16_t>);
      // The low halves may wrap past 16 bits. A wrapped sum is smaller than either of its terms,
      // which is how the carry is found below.
      const Words low_left = l * left_weight, low = low_left + r * right_weight;
      const Words high = simd::MulHigh(l, left_weight) + simd::MulHigh(r, right_weight);
      // The carry of the low halves' sum is -1 in the lane, and the rounding carry is the sum's top bit.
      const Words carry = simd::VecFromMask(words, low < low_left);
      // Subtracting the mask of -1 adds the carry. The 64 is 2^22 seen from the high half, and the
      // shift by 7 there completes the 23.
      codes[i] = simd::ShiftRight<7>(high - carry + simd::ShiftRight<15>(low) + simd::splat<uint16_t>(64));
    }
    store_bytes(codes, to);
  }

  // Codes below 256 as bytes.
  static void store_bytes(const std::array<Words, kChunkVectors>& codes, uint8_t* to) {
    const simd::Tag<uint8_t> bytes;
    if constexpr (kChunkVectors == 1) {
      const simd::Rebind<uint8_t, simd::Tag<uint16_t>> narrow;
      // One word vector holds the whole chunk, so a store of half a byte vector's width writes
      // exactly the chunk.
      simd::StoreU(simd::keep_low_bits(narrow, codes[0]), narrow, to);
    } else {
      for (size_t i = 0; i < kChunkVectors; i += 2) {
        // The even bytes are the low bytes of the words. The first vector of the pair goes last in
        // the call because it fills the lower half of the result.
        const auto both = simd::ConcatEven(bytes, simd::BitCast(bytes, codes[i + 1]), simd::BitCast(bytes, codes[i]));
        simd::StoreU(both, bytes, to + i * simd::kLanes<uint16_t>);
      }
    }
  }
};

// (code - zeros.in) * ratio + zeros.out, rounded half away from zero and limited to the codes, for the ratios that
// the words do not hold.
template <typename Code>
void requantize_in_floats(Code* codes, size_t count, const Requantization& requantization) {
  const float in_zero = requantization.zeros.in, out_zero = requantization.zeros.out;
  for (size_t i = 0; i < count; ++i) {
    // Rounding comes before the output zero point is added, so that ties move away from real zero:
    // -2.5 with a zero point of 128 gives 125, where rounding the sum 125.5 would give 126.
    const float code = std::round((static_cast<float>(codes[i]) - in_zero) * requantization.ratio) + out_zero;
    // An infinite ratio times a difference of zero is not a number, and becomes code 0 here
    // instead of reaching the integer conversion.
    codes[i] = saturate_cast<Code>(truncate_to<int32_t>(std::isnan(code) ? 0.0f : code));
  }
}

}  // namespace

// Source and destination are the same codes, so a second call would requantize them twice.
void requantize_codes(uint8_t* codes, size_t count, const Requantization& requantization) {
  if (!requantization.fits) return requantize_in_floats(codes, count, requantization);
  RescaleToBytes::of(requantization.scale, requantization.zeros)(count, codes, codes);
}

void requantize_codes(uint16_t* codes, size_t count, const Requantization& requantization) {
  if (!requantization.fits) return requantize_in_floats(codes, count, requantization);
  RequantizeWords{requantization.scale, requantization.zeros}(count, codes, codes);
}

std::optional<Requantization> requantization_to(const Tensor& out, const Tensor& in) {
  // The comparison is exact: scales that differ in their last bit still give a requantization.
  if (out.interface_offset() == in.interface_offset() && out.interface_scale() == in.interface_scale()) {
    return std::nullopt;
  }
  return Requantization::between(out, in);
}

void requantize_flat_codes(uint8_t* codes, size_t count, const Requantization& requantization) {
  if (!requantization.fits) return requantize_in_floats(codes, count, requantization);
  requantize_flat_u8(codes, codes, count, requantization.scale, requantization.zeros);
}

template <typename Code>
void requantize_in_place(const View<Code>& view, const Requantization& requantization) {
  const ChannelAccess<Code> access(view);
  const Index4 sizes(view.sizes());
  Code codes[kChunkChannels];
  // The depth is walked in chunks inside, so the index visits each pixel once, with depth 1. The
  // buffer lets channels that are not side by side be requantized as one run.
  for_each_index(sizes.with(kDepth, 1), [&](Coord b, Coord y, Coord x, Coord) {
    for (Coord first = 0; first < sizes.depth; first += kChunkChannels) {
      const size_t count = std::min<size_t>(kChunkChannels, sizes.depth - first);
      access.load(b, y, x, first, count, codes);
      requantize_codes(codes, count, requantization);
      access.store(b, y, x, first, count, codes);
    }
  });
}

// The template's body is in this file alone, so another code type needs its own line here to link.
template void requantize_in_place<uint8_t>(const View<uint8_t>&, const Requantization&);
template void requantize_in_place<uint16_t>(const View<uint16_t>&, const Requantization&);

template <typename Code>
GraphStatus bilinear_slice(const View<Code>& out, const Reals& out_values, const Tensor& in,
                           const ResizeRecords& records, const Requantization& requantization) {
  using Rule = BilinearRule<Code>;
  const uint32_t window = window_columns(records.width, in.dim(kWidth));
  // This has to come before the buffers below, which hold kWindowLimit columns and no more.
  if (records.width.columns_needed > Rule::kWindowLimit || window > Rule::kWindowLimit) {
    KIVRA_DEBUG("resize_bilinear_slice", sizeof(Code) == 1 ? 1146 : 1300,
                "use slow implementation, since w_in_needed = %d\n\n", static_cast<int>(records.width.columns_needed));
    return resize_bilinear_general(out_values, in, records);
  }
  const Index4 sizes(out.sizes());
  const auto in_batches = in.dim(kBatch), depth = in.dim(kDepth);
  const BilinearPlane<Code> plane(View<const Code>(in), records.height, records.width, window);
  const ChannelAccess<Code> to(out);
  // One row's vertical blend for one chunk, a block of kChunkChannels for each window column.
  typename Rule::Vertical rows[Rule::kWindowLimit * kChunkChannels];
  Code codes[kChunkChannels];
  // The taps of the first columns, which every row shares.
  constexpr Coord kKeptColumns = 512;
  LinearTap columns[kKeptColumns];
  AddressMap::Place places[kKeptColumns];
  // Columns from 512 on are worked out again for each row and chunk: at a width of 600, that is
  // the last 88. This bounds the stack, not the width.
  for (Coord x = 0; x < std::min(sizes.width, kKeptColumns); ++x) {
    columns[x] = plane.column(static_cast<uint32_t>(x));
    places[x] = to.column(x);
  }
  // Whole 8-bit chunks whose channels lie side by side in both go through vectors, without requantization.
  const bool bytes_in_vectors = sizeof(Code) == 1 && !requantization.needed;
  // Filled and read just where bytes_in_vectors holds.
  AddressMap::Place input_columns[Rule::kWindowLimit];
  if (bytes_in_vectors) {
    for (uint32_t c = 0; c < window; ++c) input_columns[c] = plane.input().column(c);
  }
  for (Coord b = 0; b < sizes.batch; ++b) {
    const uint32_t source =
        records.nearest_batch(static_cast<uint32_t>(b), static_cast<uint32_t>(sizes.batch), in_batches);
    for (Coord y = 0; y < sizes.height; ++y) {
      const LinearTap row = plane.row(static_cast<uint32_t>(y));
      // The chunk loop lies outside the column loop, so that one vertical blend serves all the
      // output columns of the row.
      for (Coord first = 0; first < depth; first += kChunkChannels) {
        const size_t count = std::min<size_t>(kChunkChannels, depth - first);
        const bool runs = to.runs(first, count);
        const auto place = to.place(b, y);
        if constexpr (sizeof(Code) == 1) {
          // The vector kernels read and write whole chunks, so a shorter last chunk has to take
          // the other path or they would run past its channels.
          if (bytes_in_vectors && count == kChunkChannels && runs && plane.input().runs(first, count)) {
            const auto& from = plane.input();
            const auto channel = from.channel(first);
            const auto top = from.place(source, row.index) + channel, bottom = from.place(source, row.next) + channel;
            uint16_t blended[Rule::kWindowLimit * kChunkChannels];
            for (uint32_t c = 0; c < plane.window(); ++c) {
              ByteChunks::vertical(from.at(top + input_columns[c]), from.at(bottom + input_columns[c]), row.weight,
                                   blended + size_t{c} * kChunkChannels);
            }
            const auto row_place = place + to.channel(first);
            for (Coord x = 0; x < sizes.width; ++x) {
              const LinearTap column = x < kKeptColumns ? columns[x] : plane.column(static_cast<uint32_t>(x));
              // The tap's two indices count columns within the window, not within the input, and
              // so index the blended blocks directly.
              ByteChunks::horizontal(blended + size_t(column.index) * kChunkChannels,
                                     blended + size_t(column.next) * kChunkChannels, column.weight,
                                     to.at(row_place + (x < kKeptColumns ? places[x] : to.column(x))));
            }
            continue;
          }
        }
        plane.vertical(source, row, first, count, rows);
        for (Coord x = 0; x < sizes.width; ++x) {
          const LinearTap column = x < kKeptColumns ? columns[x] : plane.column(static_cast<uint32_t>(x));
          // Writing straight to the output needs both conditions: channels side by side, and codes
          // that are already in the output's quantization.
          if (runs && !requantization.needed) {
            plane.horizontal(rows, column, count, to.at(place + (x < kKeptColumns ? places[x] : to.column(x)), first));
            continue;
          }
          plane.horizontal(rows, column, count, codes);
          if (requantization.needed) requantize_codes(codes, count, requantization);
          // Store places the channels one chunk at a time, whether or not they are side by side.
          to.store(b, y, x, first, count, codes);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

template GraphStatus bilinear_slice<uint8_t>(const View<uint8_t>&, const Reals&, const Tensor&, const ResizeRecords&,
                                             const Requantization&);
template GraphStatus bilinear_slice<uint16_t>(const View<uint16_t>&, const Reals&, const Tensor&, const ResizeRecords&,
                                              const Requantization&);

}  // namespace kivra
