// The float16 convolutions of the matrix unit, as one engine.
//
// Every window shape is a geometry; the engine computes the result, not the unit's fetches. Images and weights are
// widened to float (both 16-bit types widen exactly), and each output channel sums from +0 with one fma a term, in the
// order filter rows, filter columns, input channels. Output channels lie in lanes and the input is broadcast, so the
// order, and with it every bit of the result, does not depend on the vector width or on how pixels and channels are
// blocked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "kernels/crouton_image.h"
#include "kernels/matrix_fp16/output_stages.h"

namespace kivra::matrix_fp16 {

// Output channels are summed in tiles of this many lanes, and weights are laid out for them.
inline constexpr size_t kTileChannels = 16;

// An image widened to float: rows, columns, then `depth` channels. One that keeps only `kept_rows` of its rows holds
// row y in place y mod kept_rows.
struct FloatImage {
  const float* values;
  size_t height, width, depth;
  size_t kept_rows = 0;  // 0: all of them

  // Where row y is held, where the row `step` rows after the one held at `place` is (`step` below the rows kept),
  // and the row held at `place`.
  size_t place(size_t y) const { return kept_rows != 0 ? y % kept_rows : y; }
  size_t place_after(size_t place, size_t step) const {
    return kept_rows != 0 && place + step >= kept_rows ? place + step - kept_rows : place + step;
  }
  const float* row_at(size_t place) const { return values + place * width * depth; }

  const float* pixel(size_t y, size_t x) const { return row_at(place(y)) + x * depth; }
};

struct ConvGeometry {
  size_t filter_height = 1, filter_width = 1;
  size_t stride = 1;
  size_t dilation_height = 1, dilation_width = 1;
  size_t depth = 0;      // input channels that each output channel sums over
  bool grouped = false;  // output block g reads input block g only
  size_t out_height = 0, out_width = 0, out_depth = 0;

  size_t taps() const { return filter_height * filter_width; }
  size_t tiles() const { return (out_depth + kTileChannels - 1) / kTileChannels; }
  // The floats of the widened weights: for each tile, tap and input channel, a run of the tile's lanes.
  size_t weight_floats() const { return tiles() * taps() * depth * kTileChannels; }
  // The input extent that the window reaches.
  size_t reach_height() const { return (out_height - 1) * stride + (filter_height - 1) * dilation_height + 1; }
  size_t reach_width() const { return (out_width - 1) * stride + (filter_width - 1) * dilation_width + 1; }
};

// One tap of a widened weight set.
inline size_t weight_index(const ConvGeometry& geometry, size_t row, size_t column, size_t channel, size_t output) {
  const size_t tile = output / kTileChannels;
  return ((tile * geometry.taps() + row * geometry.filter_width + column) * geometry.depth + channel) * kTileChannels +
         output % kTileChannels;
}

// Weights kept from one execution to the next, as floats or as the float16 bits that `convolve` also reads. They are
// made again only when the bytes that they came from differ from those of the last execution, which costs a
// comparison where the weights are constants of the graph. The plan makes them, so no execution allocates; executions
// of one plan never overlap, as its work areas already assume.
template <typename Value>
class Kept {
 public:
  Kept() = default;
  Kept(size_t source_bytes, size_t values);

  // The values made from `source`; `widen(std::span<Value>)` writes them again if these bytes are new.
  template <typename Widen>
  const Value* of(std::span<const std::byte> source, Widen&& widen) const {
    if (!is_current(source)) {
      widen(std::span<Value>(state_->values.get(), state_->value_count));
      keep(source);
    }
    return state_->values.get();
  }

 private:
  // The values start on a cache line, so that no vector of a tile's weights straddles two lines.
  static constexpr std::align_val_t kValueAlignment{64};
  struct FreeValues {
    void operator()(Value* values) const { ::operator delete[](values, kValueAlignment); }
  };
  struct State {
    std::vector<std::byte> source;
    std::unique_ptr<Value[], FreeValues> values;
    size_t value_count = 0;
    bool valid = false;
  };

  bool is_current(std::span<const std::byte> source) const;
  void keep(std::span<const std::byte> source) const;

  std::unique_ptr<State> state_;
};

using KeptWeights = Kept<float>;
using KeptFloat16Weights = Kept<uint16_t>;

// Whether `convolve` should be given float16 weights as their bits: where the sums widen them as they read them at no
// cost, reading half the bytes of float weights.
bool sums_widen_float16();

// The rows of a 16-bit crouton image, or of one folded for stride 2, widened as a convolution reaches them into a few
// rows of floats, which stay in the cache while the sums read them.
class RowWidener {
 public:
  // The rows that `to` must hold for a convolution: `to` holds that many rows of the widened image.
  static size_t kept_rows(const ConvGeometry& geometry);

  RowWidener(const ImageOf<uint16_t>& image, Element element, bool folded, std::span<float> to, size_t kept_rows);

  // The widened image, of which the rows reached last are kept.
  FloatImage rows() const;
  // Widens the rows before `end_row` that are not yet.
  void reach(size_t end_row);

 private:
  ImageOf<uint16_t> image_;
  Element element_;
  bool folded_;
  std::span<float> to_;
  size_t kept_rows_;
  size_t widened_ = 0;
};

// The raw float sums of output rows [first_row, end_row), channels ascending, pixel after pixel.
void convolve_rows(const ConvGeometry& geometry, const FloatImage& input, const float* weights, size_t first_row,
                   size_t end_row, float* sums);

// The whole convolution, written into the output image through the stages, decoded for each output channel, widening
// the input's rows as they are reached. The weights are floats or float16 bits, laid out as weight_index gives.
void convolve(const ConvGeometry& geometry, RowWidener& input, const float* weights, const OutputStages& stages,
              const DecodedStage* decoded, const ImageOf<uint16_t>& output, std::span<float> row_sums);
void convolve(const ConvGeometry& geometry, RowWidener& input, const uint16_t* weights, const OutputStages& stages,
              const DecodedStage* decoded, const ImageOf<uint16_t>& output, std::span<float> row_sums);

}  // namespace kivra::matrix_fp16
