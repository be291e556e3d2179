// What the resize ops share: the host's record of one resized axis, the positions it gives, the decision to
// requantize, and the generic routines that every fast path falls back to.
//
// A record holds, in int32 words: 1 the outputs along the axis, 2-3 the scale and 4-5 the offset, signed 32.32
// numbers, low word first, and 6 the input columns that a slice needs. Output i lies at offset + bias + i * scale,
// wrapping in 64 bits, where each consumer adds its own small bias: the integer part is the input index, the low word
// the fraction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kernels/scale_formats.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/resampler.h"
#include "ops_framework/foundation/view.h"
#include "platform/graph_status.h"
#include "tensors/tensor.h"

namespace kivra {

struct AxisRecord {
  uint32_t outputs = 1;
  int64_t scale = 0;
  int64_t offset = 0;
  uint32_t columns_needed = 1;
  std::array<int32_t, 3> extra{};  // words 7 to 9, where the record has them
  bool has_extra = false;

  // Throws where the tensor holds fewer than seven words: the graph's own record is wrong.
  static AxisRecord of(const Tensor& record);
  // The batch record of the 4-D ops: one output, at 0.
  static constexpr AxisRecord built_in() { return {}; }

  int64_t position(uint64_t index, int64_t bias) const;
  int32_t offset_high() const { return static_cast<int32_t>(offset >> 32); }
  uint32_t offset_low() const { return static_cast<uint32_t>(offset); }
};

constexpr int32_t whole_part(int64_t position) { return static_cast<int32_t>(position >> 32); }
constexpr uint32_t fraction_part(int64_t position) { return static_cast<uint32_t>(position); }

// Biases that the paths add to the offset.
inline constexpr int64_t kGenericBias = 0x80;
inline constexpr int64_t kByteRowBias = 0x888888;
inline constexpr int64_t kByteColumnBias = 0xF000;
inline constexpr int64_t kWordBias = 0x10000;

// The three records of a resize, and the sizes of the input.
struct ResizeRecords {
  AxisRecord batch, height, width;
  bool built_in_batch = true;  // output batch b reads batch b where the counts agree, else batch 0
  bool same_batch = false;     // output batch b reads batch b, or the last

  // The input batch that output batch b reads, under the nearest rule; bias 0x80.
  uint32_t nearest_batch(uint32_t b, uint32_t out_batches, uint32_t in_batches) const;
};

// Whether the input has a pixel to read, which every resize needs.
bool has_pixels(const Tensor& in);

// Whether an output is never written: it holds sizes alone, or no element. Such an output needs no taps planned,
// however large its sizes.
bool writes_nothing(const Tensor& out);

// Whether the output has the sizes that the records give it, with the input's depth; the input must have pixels.
bool has_resized_dims(const Tensor& out, const Tensor& in, const ResizeRecords& records, uint32_t out_batches);

// Whether codes of one quantization must be requantized to another, and the words that do it. The words hold ratios
// from 2^-8 up to 64, as pooling's do; a resize at any other ratio takes the reference routine where it has one, and
// has its codes requantized in floats where it has not.
struct Requantization {
  bool needed = false;
  bool fits = true;
  float ratio = 1;
  PackedScale scale{};
  ZeroPair zeros{};

  // Needed where the zero codes differ or the ratio lies outside the open range (low, high), NaN included.
  static Requantization of(float ratio, int32_t in_zero, int32_t out_zero, float low = 0.995f, float high = 1.005f);
  static Requantization between(const Tensor& out, const Tensor& in, float low = 0.995f, float high = 1.005f);
};

// The generic float routines, through the elements' interfaces; `out` may be any region of a tensor. Bilinear along
// the three axes (two taps each, bias 0x80) and the nearest copy.
GraphStatus resize_bilinear_general(const Reals& out, const Tensor& in, const ResizeRecords& records);
GraphStatus resize_near_general(const Reals& out, const Tensor& in, const ResizeRecords& records);

// Resamples with taps that each output pixel works out as it is written, for resizes whose taps follow from operands
// that are read as they run (the host's records, a parameter): no execution makes tables of them. taps_of(axis, o,
// room) writes the taps of coordinate o along kBatch, kHeight or kWidth into `room`, that axis's room here, and
// answers how many it wrote.
template <typename Out, typename TapsOf>
[[nodiscard]] GraphStatus resample_as_found(Out&& out, const Tensor& in, std::array<std::span<Tap>, 3> room,
                                            const TapsOf& taps_of) {
  const auto pixel_taps = [&](Coord b, Coord y, Coord x) {
    const auto along = [&](size_t axis, Coord o) -> std::span<const Tap> {
      return room[axis].first(taps_of(axis, static_cast<size_t>(o), room[axis]));
    };
    return PixelTaps{along(kBatch, b), along(kHeight, y), along(kWidth, x)};
  };
  return resample_pixels(out, in, pixel_taps);
}

// The one tap of an output coordinate that reads input `index`, or kOutside for one beyond the input.
size_t nearest_tap(int64_t index, size_t inputs, std::span<Tap> taps);

// Warns once an execution that a reference form runs.
void warn_reference(const char* what);

// The taps of the three axes of a whole-tensor resize.
struct ResizeAxes {
  ResampleAxis batch, rows, columns;
};

// The axes of a whole-tensor resize for each way of sampling that its flags may ask for: plain, by aligned corners or
// by half-pixel centres. The flags are read only as the op runs, so its plan holds all three.
class FlaggedAxes {
 public:
  FlaggedAxes() = default;

  // axes_of(corners, centres) gives the axes of one way.
  template <typename AxesOf>
  static FlaggedAxes of(AxesOf axes_of) {
    FlaggedAxes ways;
    for (const auto& [corners, centres] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
      ways.ways_[way(corners, centres)].emplace(axes_of(corners, centres));
    }
    return ways;
  }

  // Nothing where the plan made none.
  const ResizeAxes* find(bool corners, bool centres) const {
    const std::optional<ResizeAxes>& axes = ways_[way(corners, centres)];
    return axes ? &*axes : nullptr;
  }

 private:
  static size_t way(bool corners, bool centres) { return corners ? 1 : centres ? 2 : 0; }

  std::array<std::optional<ResizeAxes>, 3> ways_;
};

}  // namespace kivra
