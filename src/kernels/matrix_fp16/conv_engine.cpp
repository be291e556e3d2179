#include "kernels/matrix_fp16/conv_engine.h"

#include <algorithm>
#include <cmath>

#include "kernels/float16.h"
#include "kernels/simd.h"

namespace kivra::matrix_fp16 {
namespace {

// Output pixels that share each weight load: with 32 lanes in 8-float vectors their sums fill 12 registers, which
// leaves room for the inputs and a weight vector.
constexpr size_t kPixels = 3;
constexpr size_t kVectors = kTileChannels / simd::kLanes<float>;

float widen(uint16_t bits, Element element) { return field_value(bits, element); }

// `kCount` pixels of one row, one tile of output channels, into `to` (a run of the tile's lanes for each pixel,
// `pixel_stride` floats apart).
template <size_t kCount>
void sum_pixels(const ConvGeometry& g, const FloatImage& input, const float* tile_weights, size_t input_first, size_t y,
                size_t x, float* to, size_t pixel_stride) {
  const simd::Tag<float> d;
  simd::Vector<float> acc[kCount][kVectors];
  for (size_t p = 0; p < kCount; ++p) {
    for (size_t v = 0; v < kVectors; ++v) acc[p][v] = simd::Zero(d);
  }
  for (size_t i = 0; i < g.filter_height; ++i) {
    for (size_t j = 0; j < g.filter_width; ++j) {
      const float* w = tile_weights + (i * g.filter_width + j) * g.depth * kTileChannels;
      const float* px[kCount];
      for (size_t p = 0; p < kCount; ++p) {
        px[p] =
            input.pixel(y * g.stride + i * g.dilation_height, (x + p) * g.stride + j * g.dilation_width) + input_first;
      }
      for (size_t c = 0; c < g.depth; ++c, w += kTileChannels) {
        simd::Vector<float> values[kCount];
        for (size_t p = 0; p < kCount; ++p) values[p] = simd::Set(d, px[p][c]);
        for (size_t v = 0; v < kVectors; ++v) {
          const simd::Vector<float> weights = simd::LoadU(d, w + v * simd::kLanes<float>);
          for (size_t p = 0; p < kCount; ++p) acc[p][v] = simd::fma(weights, values[p], acc[p][v]);
        }
      }
    }
  }
  for (size_t p = 0; p < kCount; ++p) {
    for (size_t v = 0; v < kVectors; ++v) simd::StoreU(acc[p][v], d, to + p * pixel_stride + v * simd::kLanes<float>);
  }
}

}  // namespace

void widen_image(const ImageOf<uint16_t>& image, Element element, std::span<float> to) {
  const size_t depth = image.chunks() * kBlockChannels;
  std::fill(to.begin(), to.end(), 0.0f);
  for (size_t y = 0; y < image.height(); ++y) {
    for (size_t x = 0; x < image.width(); ++x) {
      const auto pixel = image.pixel(y, x);
      float* const out = to.data() + (y * image.width() + x) * depth;
      for (size_t d = 0; d < image.depth(); ++d) {
        out[d] = widen(pixel.chunk(d / kBlockChannels)[d % kBlockChannels * 2], element);
      }
    }
  }
}

void widen_folded_image(const ImageOf<uint16_t>& image, Element element, std::span<float> to) {
  const size_t groups = image.depth() / (4 * kBlockChannels);
  const size_t depth = groups * kBlockChannels;
  const size_t width = 2 * image.width();
  for (size_t y = 0; y < image.height(); ++y) {
    for (size_t x = 0; x < image.width(); ++x) {
      const auto pixel = image.pixel(y, x);
      for (size_t phase = 0; phase < 4; ++phase) {
        float* const out = to.data() + ((2 * y + phase / 2) * width + 2 * x + phase % 2) * depth;
        for (size_t g = 0; g < groups; ++g) {
          const uint16_t* const chunk = pixel.chunk(4 * g + phase);
          for (size_t c = 0; c < kBlockChannels; ++c) out[g * kBlockChannels + c] = widen(chunk[2 * c], element);
        }
      }
    }
  }
}

void convolve_rows(const ConvGeometry& g, const FloatImage& input, const float* weights, size_t first_row,
                   size_t end_row, float* sums) {
  const size_t tiles = g.tiles();
  const size_t tile_floats = g.taps() * g.depth * kTileChannels;
  const size_t row_floats = g.out_width * tiles * kTileChannels;
  for (size_t y = first_row; y < end_row; ++y) {
    float* const row = sums + (y - first_row) * row_floats;
    for (size_t t = 0; t < tiles; ++t) {
      const float* const tile_weights = weights + t * tile_floats;
      const size_t input_first = g.grouped ? t * kTileChannels : 0;
      const size_t stride = tiles * kTileChannels;
      size_t x = 0;
      for (; x + kPixels <= g.out_width; x += kPixels) {
        sum_pixels<kPixels>(g, input, tile_weights, input_first, y, x, row + x * stride + t * kTileChannels, stride);
      }
      for (; x < g.out_width; ++x) {
        sum_pixels<1>(g, input, tile_weights, input_first, y, x, row + x * stride + t * kTileChannels, stride);
      }
    }
  }
}

void convolve(const ConvGeometry& g, const FloatImage& input, const float* weights, const OutputStages& stages,
              const DecodedStage* decoded, const ImageOf<uint16_t>& output, std::span<float> row_sums) {
  const size_t lanes = g.tiles() * kTileChannels;
  const size_t per_channel = stages.is_staged() ? std::max<size_t>(stages.count, 1) : 1;
  for (size_t y = 0; y < g.out_height; ++y) {
    convolve_rows(g, input, weights, y, y + 1, row_sums.data());
    for (size_t x = 0; x < g.out_width; ++x) {
      const auto pixel = output.pixel(y, x);
      const float* const sums = row_sums.data() + x * lanes;
      for (size_t o = 0; o < g.out_depth; ++o) {
        pixel.chunk(o / kBlockChannels)[o % kBlockChannels * 2] =
            convert_decoded(stages, decoded + o * per_channel, sums[o]);
      }
    }
  }
}

}  // namespace kivra::matrix_fp16
