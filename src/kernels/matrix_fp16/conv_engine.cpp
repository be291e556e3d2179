#include "kernels/matrix_fp16/conv_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/float16.h"
#include "kernels/simd.h"

namespace kivra::matrix_fp16 {
namespace {

using Floats = simd::Vector<float>;
constexpr size_t kLanes = simd::kLanes<float>;
constexpr size_t kVectors = kTileChannels / kLanes;
static_assert(kTileChannels % kLanes == 0 && kBlockChannels % kTileChannels == 0);
constexpr size_t kTilesPerBlock = kBlockChannels / kTileChannels;

// The sums of a block of `kBlockTiles` tiles of channels by `kPixels` pixels stay in registers, and each broadcast
// input feeds one fma of every vector of weights. With 16 registers of 8 lanes a tile takes 2 vectors, and 6 pixels of
// it take 12 registers, which leaves room for the weights and one broadcast input: the weights then need 2 loads for
// every 6 inputs that each feed 2 fma. With 32 registers of 16 lanes, 4 tiles by 6 pixels take 24, and the 10 loads
// for every 24 fma leave the loop bound by the two fma ports and not by the loads.
constexpr size_t kBlockTiles = kVectors == 1 ? 4 : 1;
constexpr size_t kPixels = kVectors == 1 ? 6 : std::max<size_t>(12 / kVectors, 1);
// The other blocking that 32 registers hold: 3 tiles by 8 pixels, for rows that blocks of 6 pixels leave with short
// blocks and counts of tiles that blocks of 3 cover as well as blocks of 4.
constexpr size_t kOtherTiles = 3, kOtherPixels = 8;

// A block of pixels meets the weights of as many tiles as this many bytes hold while its inputs are in the first-level
// cache; the weights then come from the second.
constexpr size_t kGroupWeightBytes = 256 * 1024;

// A vector of weights, from floats or from float16 bits.
HWY_INLINE Floats load_weights(const float* weights) { return simd::LoadU(simd::Tag<float>(), weights); }
HWY_INLINE Floats load_weights(const uint16_t* weights) {
  return simd::widen_float16(simd::LoadU(simd::HalfWordTag(), weights));
}

// `kCount` pixels of one row by `kSpan` vectors of output channels, from vector `first_vector` of the tile whose
// weights start at `tile_weights` (tiles `tile_floats` apart), into `to` (a run of the tiles' lanes for each pixel,
// `pixel_stride` floats apart).
template <size_t kSpan, size_t kCount, typename Weight>
HWY_INLINE void sum_block(const ConvGeometry& g, const FloatImage& input, const Weight* tile_weights,
                          size_t tile_floats, size_t first_vector, size_t input_first, size_t y, size_t x, float* to,
                          size_t pixel_stride) {
  const simd::Tag<float> d;
  // Where each vector's weights lie from the first one's.
  size_t offsets[kSpan];
  for (size_t v = 0; v < kSpan; ++v) {
    const size_t at = first_vector + v;
    offsets[v] = at / kVectors * tile_floats + (at % kVectors - first_vector) * kLanes;
  }
  Floats acc[kCount][kSpan];
  for (size_t p = 0; p < kCount; ++p) {
    for (size_t v = 0; v < kSpan; ++v) acc[p][v] = simd::Zero(d);
  }
  const size_t pixel_step = g.stride * input.depth;
  // convolve_rows leaves windows without terms out, so the sums pass through the loops below and stay in registers.
  if (g.taps() == 0 || g.depth == 0) __builtin_unreachable();
  // The window's rows are stepped through, without a division for each tap where the image keeps only a few rows.
  size_t row = input.place(y * g.stride);
  for (size_t i = 0; i < g.filter_height; ++i, row = input.place_after(row, g.dilation_height)) {
    const float* const first = input.row_at(row) + x * g.stride * input.depth + input_first;
    for (size_t j = 0; j < g.filter_width; ++j) {
      const Weight* w = tile_weights + first_vector * kLanes + (i * g.filter_width + j) * g.depth * kTileChannels;
      const float* const px = first + j * g.dilation_width * input.depth;
      // Unrolled: fewer loop instructions between the fma.
#pragma GCC unroll 4
      for (size_t c = 0; c < g.depth; ++c, w += kTileChannels) {
        Floats weights[kSpan];
        for (size_t v = 0; v < kSpan; ++v) weights[v] = load_weights(w + offsets[v]);
        for (size_t p = 0; p < kCount; ++p) {
          const Floats value = simd::Set(d, px[p * pixel_step + c]);
          for (size_t v = 0; v < kSpan; ++v) acc[p][v] = simd::fma(weights[v], value, acc[p][v]);
        }
      }
    }
  }
  for (size_t p = 0; p < kCount; ++p) {
    for (size_t v = 0; v < kSpan; ++v) simd::StoreU(acc[p][v], d, to + p * pixel_stride + (first_vector + v) * kLanes);
  }
}

// `kTiles` whole tiles of output channels by `kCount` pixels.
template <size_t kTiles, size_t kCount, typename Weight>
void sum_pixels(const ConvGeometry& g, const FloatImage& input, const Weight* tile_weights, size_t tile_floats,
                size_t input_first, size_t y, size_t x, float* to, size_t pixel_stride) {
  sum_block<kTiles * kVectors, kCount>(g, input, tile_weights, tile_floats, 0, input_first, y, x, to, pixel_stride);
}

// The same for any count of pixels from 1 to kCount.
template <size_t kTiles, size_t kCount, typename Weight>
void sum_few_pixels(size_t count, const ConvGeometry& g, const FloatImage& input, const Weight* tile_weights,
                    size_t tile_floats, size_t input_first, size_t y, size_t x, float* to, size_t pixel_stride) {
  if (count == kCount) {
    return sum_pixels<kTiles, kCount>(g, input, tile_weights, tile_floats, input_first, y, x, to, pixel_stride);
  }
  if constexpr (kCount > 1) {
    sum_few_pixels<kTiles, kCount - 1>(count, g, input, tile_weights, tile_floats, input_first, y, x, to, pixel_stride);
  }
}

// The same for any count of tiles from 1 to kTiles.
template <size_t kTiles, size_t kCount, typename Weight>
void sum_few_tiles(size_t tiles, size_t count, const ConvGeometry& g, const FloatImage& input,
                   const Weight* tile_weights, size_t tile_floats, size_t input_first, size_t y, size_t x, float* to,
                   size_t pixel_stride) {
  if (tiles == kTiles) {
    return sum_few_pixels<kTiles, kCount>(count, g, input, tile_weights, tile_floats, input_first, y, x, to,
                                          pixel_stride);
  }
  if constexpr (kTiles > 1) {
    sum_few_tiles<kTiles - 1, kCount>(tiles, count, g, input, tile_weights, tile_floats, input_first, y, x, to,
                                      pixel_stride);
  }
}

// With 16 registers of 8 lanes, blocks of 3 vectors of channels by 4 pixels also fit: 12 sums, 3 vectors of weights
// and one broadcast input, so that each channel takes 7 loads and fewer instructions for its 12 fma than the 8 loads
// of a tile by 6 pixels. Such a block may start in the middle of a tile.
constexpr size_t kSpanVectors = 3, kSpanPixels = 4;

template <size_t kSpan, size_t kCount, typename Weight>
void sum_vector_span(const ConvGeometry& g, const FloatImage& input, const Weight* tile_weights, size_t tile_floats,
                     size_t first_vector, size_t y, size_t x, float* to, size_t pixel_stride) {
  sum_block<kSpan, kCount>(g, input, tile_weights, tile_floats, first_vector, 0, y, x, to, pixel_stride);
}

// The same for any count of vectors from 1 to kSpan and of pixels from 1 to kCount.
template <size_t kSpan, size_t kCount, typename Weight>
void sum_few_vectors(size_t vectors, size_t count, const ConvGeometry& g, const FloatImage& input,
                     const Weight* tile_weights, size_t tile_floats, size_t first_vector, size_t y, size_t x, float* to,
                     size_t pixel_stride) {
  if (vectors == kSpan && count == kCount) {
    return sum_vector_span<kSpan, kCount>(g, input, tile_weights, tile_floats, first_vector, y, x, to, pixel_stride);
  }
  if constexpr (kCount > 1) {
    if (vectors == kSpan) {
      return sum_few_vectors<kSpan, kCount - 1>(vectors, count, g, input, tile_weights, tile_floats, first_vector, y, x,
                                                to, pixel_stride);
    }
  }
  if constexpr (kSpan > 1) {
    sum_few_vectors<kSpan - 1, kCount>(vectors, count, g, input, tile_weights, tile_floats, first_vector, y, x, to,
                                       pixel_stride);
  }
}

// The pixels of the next block of a row with `left` pixels still to sum, in blocks of up to `most`: a row that does
// not end in whole blocks ends in two of about equal size.
size_t block_pixels(size_t left, size_t most) { return left >= 2 * most ? most : left > most ? (left + 1) / 2 : left; }

// The tiles of a group whose weights are read while one block of pixels is in the first-level cache: whole blocks of
// `block_tiles`, so that a group does not leave a few tiles to be summed with fewer registers.
size_t group_tiles(const ConvGeometry& g, size_t block_tiles) {
  const size_t tile_floats = g.taps() * g.depth * kTileChannels;
  const size_t fitting = kGroupWeightBytes / std::max<size_t>(tile_floats * sizeof(float), 1);
  return std::min(std::max(fitting / block_tiles * block_tiles, block_tiles), g.tiles());
}

// How many of a row's blocks of pixels by tiles have fewer than `block_tiles` tiles or `most` pixels.
[[maybe_unused]] size_t short_blocks(const ConvGeometry& g, size_t block_tiles, size_t most) {
  size_t pixel_blocks = 0, short_pixel_blocks = 0;
  for (size_t x = 0; x < g.out_width;) {
    const size_t count = block_pixels(g.out_width - x, most);
    ++pixel_blocks;
    short_pixel_blocks += count < most;
    x += count;
  }
  const size_t tiles = g.tiles(), group = group_tiles(g, block_tiles);
  size_t tile_blocks = 0, short_tile_blocks = 0;
  for (size_t first = 0; first < tiles; first += group) {
    const size_t in_group = std::min(group, tiles - first);
    tile_blocks += (in_group + block_tiles - 1) / block_tiles;
    short_tile_blocks += in_group % block_tiles != 0;
  }
  return pixel_blocks * tile_blocks - (pixel_blocks - short_pixel_blocks) * (tile_blocks - short_tile_blocks);
}

// ---- Pixels of a crouton image. Two neighbours in a row may share one 32-bit word for each channel, the left one in
// the low half.

template <typename Pixel>
bool shares_words(const Pixel& left, const Pixel& right) {
  return left.blocks == right.blocks && right.offset == left.offset + sizeof(uint16_t);
}

// Calls `f` with the element type as a compile-time constant, so that the loops of a conversion carry no branch on it.
template <typename F>
void with_element(Element element, F f) {
  if (element == Element::Float16) return f(std::integral_constant<Element, Element::Float16>());
  f(std::integral_constant<Element, Element::BFloat16>());
}

// The same with two flags as well.
template <typename F>
void with_constants(Element element, bool first, bool second, F f) {
  with_element(element, [&](auto element) {
    if (first) {
      second ? f(element, std::true_type(), std::true_type()) : f(element, std::true_type(), std::false_type());
    } else {
      second ? f(element, std::false_type(), std::true_type()) : f(element, std::false_type(), std::false_type());
    }
  });
}

HWY_INLINE Floats widen_field(simd::HalfWords bits, Element element) {
  return element == Element::Float16 ? simd::widen_float16(bits) : simd::widen_bfloat16(bits);
}

HWY_INLINE simd::HalfWords narrow_field(Floats value, Element element, bool saturate) {
  const simd::HalfWordTag h;
  if (element == Element::Float16) {
    const simd::HalfWords bits = simd::narrow_to_float16(value);
    if (!saturate) return bits;
    const auto infinite = (bits & simd::Set(h, 0x7FFF)) == simd::Set(h, Float16::kInfinityBits);
    return simd::IfThenElse(infinite, (bits & simd::Set(h, 0x8000)) | simd::Set(h, 0x7BFF), bits);
  }
  const simd::HalfWords bits = simd::narrow_to_bfloat16(value);
  if (!saturate) return bits;
  const auto infinite = (bits & simd::Set(h, 0x7FFF)) == simd::Set(h, 0x7F80);
  return simd::IfThenElse(infinite, (bits & simd::Set(h, 0x8000)) | simd::Set(h, 0x7F7F), bits);
}

// The 32 channels of one chunk, widened into `to` and, for the right neighbour that shares its words, `right_to`.
template <typename ElementConstant>
void widen_chunk(const uint16_t* chunk, ElementConstant element, float* to, float* right_to) {
  if (right_to == nullptr) {
    for (size_t c = 0; c < kBlockChannels; ++c) to[c] = field_value(chunk[2 * c], element);
    return;
  }
  const simd::Tag<uint32_t> du;
  const simd::HalfWordTag h;
  for (size_t c = 0; c < kBlockChannels; c += kLanes) {
    const auto words = simd::LoadU(du, reinterpret_cast<const uint32_t*>(chunk) + c);
    simd::StoreU(widen_field(simd::keep_low_bits(h, words), element), simd::Tag<float>(), to + c);
    simd::StoreU(widen_field(simd::keep_low_bits(h, simd::ShiftRight<16>(words)), element), simd::Tag<float>(),
                 right_to + c);
  }
}

// Stores one row of a tile's results, pixels before `width`, lanes before `channels`: `vector(x, v)` gives the bits
// of vector v of pixel x, and `lane(x, c)` those of one lane, for pixels that do not share their words with a
// neighbour in the row, for tiles that are not whole, and for all of them unless `in_vectors`.
template <typename VectorBits, typename LaneBits>
void store_row(const ImageOf<uint16_t>& output, size_t y, size_t width, size_t first_channel, size_t channels,
               bool in_vectors, VectorBits vector, LaneBits lane) {
  const simd::Tag<uint32_t> du;
  const size_t chunk = first_channel / kBlockChannels, first_lane = first_channel % kBlockChannels;
  const bool whole = in_vectors && channels == kTileChannels;
  const auto row = output.row(y);
  for (size_t x = 0; x < width;) {
    const auto pixel = output.pixel(row + output.column(x));
    uint16_t* const to = pixel.chunk(chunk) + 2 * first_lane;
    if (whole && x + 1 < width && shares_words(pixel, output.pixel(row + output.column(x + 1)))) {
      for (size_t v = 0; v < kVectors; ++v) {
        const auto words =
            simd::PromoteTo(du, vector(x, v)) | simd::ShiftLeft<16>(simd::PromoteTo(du, vector(x + 1, v)));
        simd::StoreU(words, du, reinterpret_cast<uint32_t*>(to) + v * kLanes);
      }
      x += 2;
      continue;
    }
    for (size_t c = 0; c < channels; ++c) to[2 * c] = lane(x, c);
    ++x;
  }
}

// Tiles of channels that one walk along a row's pixels stores in the generic store, which finds each pixel's place
// once for all of them.
constexpr size_t kStoreTiles = 8;

// The generic store of a row of sums, `stride` floats apart, with `bias` added: `channels` from `first_channel` on.
void store_generic(const OutputStages& stages, const float* bias, const float* sums, size_t stride, size_t channels,
                   const ImageOf<uint16_t>& output, size_t y, size_t width, size_t first_channel) {
  with_constants(stages.element, stages.positive_only, stages.saturate,
                 [&](auto element, auto positive_only, auto saturate) {
                   const simd::Tag<float> d;
                   const simd::Tag<uint32_t> du;
                   const auto vector = [&](const float* sum, const float* add) {
                     Floats result = simd::LoadU(d, sum) + simd::LoadU(d, add);
                     if constexpr (positive_only)
                       result = simd::IfThenElse(result < simd::Zero(d), simd::Zero(d), result);
                     return narrow_field(result, element, saturate);
                   };
                   const auto lane = [&](const float* sum, size_t c) {
                     float result = sum[c] + bias[c];
                     if constexpr (positive_only) result = std::max(result, 0.0f);
                     return round_to(result, element, saturate);
                   };
                   // A channel's field in a pixel's blocks.
                   const auto field = [&](const auto& pixel, size_t c) {
                     const size_t channel = first_channel + c;
                     return pixel.chunk(channel / kBlockChannels) + 2 * (channel % kBlockChannels);
                   };
                   const size_t whole = channels / kTileChannels * kTileChannels;
                   const auto row = output.row(y);
                   for (size_t x = 0; x < width;) {
                     const auto pixel = output.pixel(row + output.column(x));
                     const float* const left = sums + x * stride;
                     if (x + 1 < width) {
                       const auto right_pixel = output.pixel(row + output.column(x + 1));
                       if (shares_words(pixel, right_pixel)) {
                         const float* const right = left + stride;
                         for (size_t c = 0; c < whole; c += kLanes) {
                           const auto words = simd::PromoteTo(du, vector(left + c, bias + c)) |
                                              simd::ShiftLeft<16>(simd::PromoteTo(du, vector(right + c, bias + c)));
                           simd::StoreU(words, du, reinterpret_cast<uint32_t*>(field(pixel, c)));
                         }
                         for (size_t c = whole; c < channels; ++c) {
                           *field(pixel, c) = lane(left, c);
                           *field(right_pixel, c) = lane(right, c);
                         }
                         x += 2;
                         continue;
                       }
                     }
                     for (size_t c = 0; c < channels; ++c) *field(pixel, c) = lane(left, c);
                     ++x;
                   }
                 });
}

// ---- The stages in vectors: the arithmetic of output_stages.cpp, lane for lane. std::min(a, b) is b < a ? b : a and
// std::max(a, b) is a < b ? b : a, which decides what a NaN or a zero of either sign gives.

Floats min_of(Floats a, Floats b) { return simd::IfThenElse(b < a, b, a); }
Floats max_of(Floats a, Floats b) { return simd::IfThenElse(a < b, b, a); }
Floats clamp_of(Floats v, Floats low, Floats high) { return min_of(max_of(v, low), high); }

// Up to this many stages are run in vectors; longer lists, which no generator writes, lane by lane.
constexpr size_t kVectorStages = 8;

// One stage of a tile's channels, lane by lane.
struct StageLanes {
  alignas(64) float bias[kTileChannels], multiplier[kTileChannels], addend[kTileChannels];
  alignas(64) uint32_t shape[kTileChannels];  // bias-word bits 8-10
};

Floats run_stage(Floats sum, Floats previous, const StageLanes& stage, uint32_t control, size_t v) {
  const simd::Tag<float> d;
  const simd::Tag<uint32_t> du;
  const Floats zero = simd::Zero(d);
  Floats x = sum + simd::LoadU(d, stage.bias + v * kLanes);
  const auto shape = simd::LoadU(du, stage.shape + v * kLanes);
  const auto is = [&](uint32_t kind) { return simd::RebindMask(d, (shape & simd::Set(du, 3)) == simd::Set(du, kind)); };
  x = simd::IfThenElse(is(1), min_of(x, zero), x);
  x = simd::IfThenElse(is(2), max_of(x, zero), x);
  x = simd::IfThenElse(is(3), simd::Abs(x), x);
  x = simd::IfThenElse(simd::RebindMask(d, (shape & simd::Set(du, 4)) != simd::Zero(du)), simd::Neg(x), x);
  Floats m = simd::LoadU(d, stage.multiplier + v * kLanes);
  Floats a = simd::LoadU(d, stage.addend + v * kLanes);
  switch (static_cast<StageJoin>(control >> 2 & 7)) {
    case StageJoin::AddendAtMost:
      a = min_of(previous, a);
      break;
    case StageJoin::GatedMultiplier:
      m = simd::IfThenElse(m == zero, max_of(previous, zero), clamp_of(previous, zero, m));
      break;
    case StageJoin::AddendAtLeast:
      a = max_of(previous, a);
      break;
    case StageJoin::ClampedAddend:
      a = clamp_of(previous, zero, a);
      break;
    default:
      break;
  }
  return simd::fma(x, m, a);
}

// The staged store of a row of sums, `stride` floats apart, for the tile of channels from `first_channel` on.
void store_staged(const OutputStages& stages, const DecodedStage* decoded, const float* sums, size_t stride,
                  size_t channels, const ImageOf<uint16_t>& output, size_t y, size_t width, size_t first_channel) {
  const size_t per_channel = std::max<size_t>(stages.count, 1);
  const auto lane = [&](size_t x, size_t c) {
    return convert_decoded(stages, decoded + (first_channel + c) * per_channel, sums[x * stride + c]);
  };
  if (stages.count > kVectorStages) {
    const auto unused = [](size_t, size_t) { return simd::Zero(simd::HalfWordTag()); };
    return store_row(output, y, width, first_channel, channels, false, unused, lane);
  }
  StageLanes lanes[kVectorStages] = {};
  for (size_t k = 0; k < stages.count; ++k) {
    for (size_t c = 0; c < channels; ++c) {
      const DecodedStage& stage = decoded[(first_channel + c) * per_channel + k];
      lanes[k].bias[c] = stage.bias;
      lanes[k].multiplier[c] = stage.multiplier;
      lanes[k].addend[c] = stage.addend;
      lanes[k].shape[c] = stage.bias_word >> 8 & 7;
    }
  }
  const bool saturate =
      stages.saturate || (stages.count > 0 && (stages.controls[stages.count - 1] & kSaturateControl) != 0);
  const auto vector = [&](size_t x, size_t v) {
    const Floats sum = simd::LoadU(simd::Tag<float>(), sums + x * stride + v * kLanes);
    Floats y = sum;
    for (size_t k = 0; k < stages.count; ++k) y = run_stage(sum, y, lanes[k], stages.controls[k], v);
    return narrow_field(y, stages.element, saturate);
  };
  store_row(output, y, width, first_channel, channels, true, vector, lane);
}

}  // namespace

template <typename Value>
Kept<Value>::Kept(size_t source_bytes, size_t values) : state_(std::make_unique<State>()) {
  state_->source.resize(source_bytes);
  state_->values.reset(new (kValueAlignment) Value[values]());
  state_->value_count = values;
}

template <typename Value>
bool Kept<Value>::is_current(std::span<const std::byte> source) const {
  // A product without terms keeps no bytes, and its spans may hold no address.
  return state_->valid && source.size() == state_->source.size() &&
         (source.empty() || std::memcmp(source.data(), state_->source.data(), source.size()) == 0);
}

template <typename Value>
void Kept<Value>::keep(std::span<const std::byte> source) const {
  state_->valid = source.size() == state_->source.size();
  if (state_->valid && !source.empty()) std::memcpy(state_->source.data(), source.data(), source.size());
}

template class Kept<float>;
template class Kept<uint16_t>;

namespace {

// Row y of an image into `to`, pixel after pixel, each of round_up(depth, 32) floats.
void widen_row(const ImageOf<uint16_t>& image, Element element, size_t y, float* to) {
  const size_t depth = image.chunks() * kBlockChannels;
  const auto row = image.row(y);
  with_element(element, [&](auto element) {
    for (size_t x = 0; x < image.width();) {
      const auto pixel = image.pixel(row + image.column(x));
      float* const out = to + x * depth;
      const bool pair = x + 1 < image.width() && shares_words(pixel, image.pixel(row + image.column(x + 1)));
      for (size_t k = 0; k < image.chunks(); ++k) {
        widen_chunk(pixel.chunk(k), element, out + k * kBlockChannels,
                    pair ? out + depth + k * kBlockChannels : nullptr);
      }
      // Channels past the depth are zero, in every pixel written.
      for (size_t n = 0; n < (pair ? 2u : 1u); ++n) {
        std::fill(out + n * depth + image.depth(), out + (n + 1) * depth, 0.0f);
      }
      x += pair ? 2 : 1;
    }
  });
}

// Row y of a folded image, which holds image rows 2y (`even`) and 2y + 1 (`odd`).
void widen_folded_row(const ImageOf<uint16_t>& image, Element element, size_t y, float* even, float* odd) {
  const size_t groups = image.depth() / (4 * kBlockChannels);
  const size_t depth = groups * kBlockChannels;
  const auto row = image.row(y);
  with_element(element, [&](auto element) {
    for (size_t x = 0; x < image.width();) {
      const auto pixel = image.pixel(row + image.column(x));
      const bool pair = x + 1 < image.width() && shares_words(pixel, image.pixel(row + image.column(x + 1)));
      for (size_t phase = 0; phase < 4; ++phase) {
        // The right neighbour's pixels lie two columns further.
        float* const out = (phase / 2 == 0 ? even : odd) + (2 * x + phase % 2) * depth;
        for (size_t g = 0; g < groups; ++g) {
          widen_chunk(pixel.chunk(4 * g + phase), element, out + g * kBlockChannels,
                      pair ? out + 2 * depth + g * kBlockChannels : nullptr);
        }
      }
      x += pair ? 2 : 1;
    }
  });
}

}  // namespace

size_t RowWidener::kept_rows(const ConvGeometry& g) {
  // The window's rows, and one more that a folded row may bring ahead of them.
  return (g.filter_height - 1) * g.dilation_height + 2;
}

RowWidener::RowWidener(const ImageOf<uint16_t>& image, Element element, bool folded, std::span<float> to,
                       size_t kept_rows)
    : image_(image), element_(element), folded_(folded), to_(to), kept_rows_(kept_rows) {}

FloatImage RowWidener::rows() const {
  if (!folded_) return {to_.data(), image_.height(), image_.width(), image_.chunks() * kBlockChannels, kept_rows_};
  return {to_.data(), 2 * image_.height(), 2 * image_.width(), image_.depth() / 4 / kBlockChannels * kBlockChannels,
          kept_rows_};
}

void RowWidener::reach(size_t end_row) {
  const FloatImage target = rows();
  float* const values = to_.data();
  const auto row = [&](size_t y) { return values + (y % kept_rows_) * target.width * target.depth; };
  end_row = std::min(end_row, target.height);
  while (widened_ < end_row) {
    if (folded_) {
      widen_folded_row(image_, element_, widened_ / 2, row(widened_), row(widened_ + 1));
      widened_ += 2;
    } else {
      widen_row(image_, element_, widened_, row(widened_));
      ++widened_;
    }
  }
}

namespace {

// Tiles [first_tile, end_tile) of row `y` into `row`, in blocks of `kCount` pixels by `kTiles` tiles.
template <size_t kTiles, size_t kCount, typename Weight>
void sum_tile_range(const ConvGeometry& g, const FloatImage& input, const Weight* weights, size_t y, size_t first_tile,
                    size_t end_tile, float* row) {
  const size_t tile_floats = g.taps() * g.depth * kTileChannels;
  const size_t stride = g.tiles() * kTileChannels;
  for (size_t x = 0; x < g.out_width;) {
    const size_t count = block_pixels(g.out_width - x, kCount);
    for (size_t t = first_tile; t < end_tile;) {
      // A grouped output block reads the input block of its own number, so its tiles are summed apart from those of
      // other blocks.
      const size_t block_end = g.grouped ? (t / kTilesPerBlock + 1) * kTilesPerBlock : end_tile;
      const size_t count_tiles = std::min({kTiles, end_tile - t, block_end - t});
      const size_t input_first = g.grouped ? t * kTileChannels / kBlockChannels * kBlockChannels : 0;
      sum_few_tiles<kTiles, kCount>(count_tiles, count, g, input, weights + t * tile_floats, tile_floats, input_first,
                                    y, x, row + x * stride + t * kTileChannels, stride);
      t += count_tiles;
    }
    x += count;
  }
}

// Tiles [first_tile, end_tile) of row `y` into `row`, in blocks of kSpanVectors vectors by kSpanPixels pixels.
template <typename Weight>
[[maybe_unused]] void sum_vector_range(const ConvGeometry& g, const FloatImage& input, const Weight* weights, size_t y,
                                       size_t first_tile, size_t end_tile, float* row) {
  const size_t tile_floats = g.taps() * g.depth * kTileChannels;
  const size_t stride = g.tiles() * kTileChannels;
  for (size_t x = 0; x < g.out_width;) {
    const size_t count = block_pixels(g.out_width - x, kSpanPixels);
    for (size_t v = first_tile * kVectors; v < end_tile * kVectors; v += kSpanVectors) {
      const size_t tile = v / kVectors;
      sum_few_vectors<kSpanVectors, kSpanPixels>(std::min(kSpanVectors, end_tile * kVectors - v), count, g, input,
                                                 weights + tile * tile_floats, tile_floats, v % kVectors, y, x,
                                                 row + x * stride + tile * kTileChannels, stride);
    }
    x += count;
  }
}

template <size_t kTiles, size_t kCount, typename Weight>
void convolve_rows_in_blocks(const ConvGeometry& g, const FloatImage& input, const Weight* weights, size_t first_row,
                             size_t end_row, float* sums) {
  const size_t tiles = g.tiles();
  const size_t tile_bytes = g.taps() * g.depth * kTileChannels * sizeof(float);
  const size_t row_floats = g.out_width * tiles * kTileChannels;
  const size_t group = group_tiles(g, kTiles);
  for (size_t y = first_row; y < end_row; ++y) {
    float* const row = sums + (y - first_row) * row_floats;
    for (size_t first_tile = 0, end_tile = 0; first_tile < tiles; first_tile = end_tile) {
      end_tile = std::min(tiles, first_tile + group);
      size_t wide_first = end_tile;
      if constexpr (kVectors == 1 && kTiles == kOtherTiles) {
        // Blocks of 3 tiles leave one tile over where a group has 3k + 1 of them. A lone last tile joins the group
        // before it while the weights still fit, and the group's last 4 tiles are summed in the wider blocking: 24 fma
        // for 10 loads, where a single tile takes 9 loads for 8.
        if (tiles - end_tile == 1 && (end_tile + 1 - first_tile) * tile_bytes <= kGroupWeightBytes) ++end_tile;
        const size_t in_group = end_tile - first_tile;
        if (!g.grouped && in_group > kTiles && in_group % kTiles == 1) wide_first = end_tile - kBlockTiles;
      }
      if constexpr (kVectors == 2) {
        // Blocks of 3 vectors take the group's tiles up to where the count of vectors left is a multiple of 3 and
        // whole tiles; the 2 or 4 vectors after them are summed a tile at a time.
        if (!g.grouped) {
          const size_t in_group = end_tile - first_tile;
          const size_t over = in_group * kVectors % kSpanVectors;
          const size_t spanned = in_group - (over == 0 ? 0 : over == 2 ? 1 : 2);
          sum_vector_range(g, input, weights, y, first_tile, first_tile + spanned, row);
          first_tile += spanned;
        }
      }
      sum_tile_range<kTiles, kCount>(g, input, weights, y, first_tile, wide_first, row);
      if (wide_first != end_tile) sum_tile_range<kBlockTiles, kPixels>(g, input, weights, y, wide_first, end_tile, row);
    }
  }
}

template <typename Weight>
void sum_rows(const ConvGeometry& g, const FloatImage& input, const Weight* weights, size_t first_row, size_t end_row,
              float* sums) {
  if (g.taps() == 0 || g.depth == 0) {
    std::fill(sums, sums + (end_row - first_row) * g.out_width * g.tiles() * kTileChannels, 0.0f);
    return;
  }
  // Each sum adds its terms in the same order in every blocking, so the choice changes the speed and not the bits.
  // Where the other blocking covers a row with fewer short blocks, it takes the row; grouped convolutions keep theirs.
  if constexpr (kVectors == 1) {
    if (!g.grouped && short_blocks(g, kOtherTiles, kOtherPixels) < short_blocks(g, kBlockTiles, kPixels)) {
      return convolve_rows_in_blocks<kOtherTiles, kOtherPixels>(g, input, weights, first_row, end_row, sums);
    }
  }
  convolve_rows_in_blocks<kBlockTiles, kPixels>(g, input, weights, first_row, end_row, sums);
}

// `before_row(y)` runs before output row y is summed.
template <typename Weight, typename BeforeRow>
void convolve_with(const ConvGeometry& g, const FloatImage& input, const Weight* weights, const OutputStages& stages,
                   const DecodedStage* decoded, const ImageOf<uint16_t>& output, std::span<float> row_sums,
                   BeforeRow before_row) {
  const size_t lanes = g.tiles() * kTileChannels;
  for (size_t y = 0; y < g.out_height; ++y) {
    before_row(y);
    sum_rows(g, input, weights, y, y + 1, row_sums.data());
    if (!stages.is_staged()) {
      for (size_t first = 0; first < g.out_depth; first += kStoreTiles * kTileChannels) {
        const size_t channels = std::min(kStoreTiles * kTileChannels, g.out_depth - first);
        alignas(64) float bias[kStoreTiles * kTileChannels];
        for (size_t c = 0; c < channels; ++c) bias[c] = decoded[first + c].bias;
        store_generic(stages, bias, row_sums.data() + first, lanes, channels, output, y, g.out_width, first);
      }
      continue;
    }
    for (size_t first = 0; first < g.out_depth; first += kTileChannels) {
      const size_t channels = std::min(kTileChannels, g.out_depth - first);
      store_staged(stages, decoded, row_sums.data() + first, lanes, channels, output, y, g.out_width, first);
    }
  }
}

// The whole convolution, widening the input's rows as they are reached.
template <typename Weight>
void convolve_widening(const ConvGeometry& g, RowWidener& input, const Weight* weights, const OutputStages& stages,
                       const DecodedStage* decoded, const ImageOf<uint16_t>& output, std::span<float> row_sums) {
  const size_t window_rows = (g.filter_height - 1) * g.dilation_height + 1;
  convolve_with(g, input.rows(), weights, stages, decoded, output, row_sums,
                [&](size_t y) { input.reach(y * g.stride + window_rows); });
}

}  // namespace

void convolve_rows(const ConvGeometry& g, const FloatImage& input, const float* weights, size_t first_row,
                   size_t end_row, float* sums) {
  sum_rows(g, input, weights, first_row, end_row, sums);
}

// With 16 registers of 8 lanes the sums read their weights from the second-level cache, so half the bytes pay where
// the conversion of float16 runs beside the fma: AMD's cores convert in pipes of their own. Intel's convert on the
// fma ports, and there float weights are faster (a 3 x 3 of 64 channels takes about a sixth less time).
bool sums_widen_float16() {
#if HWY_ARCH_X86
  static const bool beside_fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_is("amd");
  }();
  return kVectors == 2 && beside_fma;
#else
  return false;
#endif
}

void convolve(const ConvGeometry& g, RowWidener& input, const float* weights, const OutputStages& stages,
              const DecodedStage* decoded, const ImageOf<uint16_t>& output, std::span<float> row_sums) {
  convolve_widening(g, input, weights, stages, decoded, output, row_sums);
}

void convolve(const ConvGeometry& g, RowWidener& input, const uint16_t* weights, const OutputStages& stages,
              const DecodedStage* decoded, const ImageOf<uint16_t>& output, std::span<float> row_sums) {
  convolve_widening(g, input, weights, stages, decoded, output, row_sums);
}

}  // namespace kivra::matrix_fp16
