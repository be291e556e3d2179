// The fixed-point bilinear rules of the slice ops, pixel by pixel over views of any layout.
//
// Each axis maps an output to an input index and a weight on the next index: a negative position reads index 0 and
// one at or past the last index reads that index alone, with weight 0. Rows are blended first, then columns:
//
//   8-bit:  v = (240 - wy) a + wy c, then ((0x8888 - wx) v0 + wx v1 + 0x8000) >> 16, saturated, and (t + 64) >> 7
//   16-bit: v = (0x8000 - wy) a + wy c, then t = round(2 (v1 - v0) wx / 2^16), (v0 + t + 1) >> 1, and + 2^13 >> 14
//
// The 8-bit weights come from hi32(fraction x 240) and hi32(fraction x 0x8888), the 16-bit ones from fraction >> 17.
// With two equal samples every code comes back: 240 x 0x8888 / 2^23 is 1 - 2^-16, and the shifts round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/arithmetic.h"
#include "kernels/crouton_image.h"
#include "ops/sampling/resize_records.h"
#include "ops_framework/foundation/view.h"

namespace kivra {

struct LinearTap {
  int32_t index;
  int32_t next;
  uint32_t weight;
};

template <typename Code>
struct BilinearRule;

template <>
struct BilinearRule<uint8_t> {
  using Vertical = uint32_t;
  static constexpr int64_t kRowBias = kByteRowBias;
  static constexpr int64_t kColumnBias = kByteColumnBias;
  static constexpr size_t kWindowLimit = 128;

  static uint32_t row_weight(uint32_t fraction) { return static_cast<uint32_t>((uint64_t{fraction} * 240) >> 32); }
  static uint32_t column_weight(uint32_t fraction) {
    return static_cast<uint32_t>((uint64_t{fraction} * 0x8888) >> 32);
  }
  static uint32_t vertical(uint32_t upper, uint32_t lower, uint32_t wy) { return (240 - wy) * upper + wy * lower; }
  // Rows blend to at most 240 x 255, so the sum stays below 2^31 and neither step saturates.
  static uint8_t horizontal(uint32_t left, uint32_t right, uint32_t wx) {
    const uint32_t sum = (0x8888 - wx) * left + wx * right;
    return static_cast<uint8_t>((((sum + 0x8000) >> 16) + 64) >> 7);
  }
};

template <>
struct BilinearRule<uint16_t> {
  using Vertical = uint32_t;
  static constexpr int64_t kRowBias = kWordBias;
  static constexpr int64_t kColumnBias = kWordBias;
  static constexpr size_t kWindowLimit = 96;

  static uint32_t row_weight(uint32_t fraction) { return fraction >> 17; }
  static uint32_t column_weight(uint32_t fraction) { return fraction >> 17; }
  static uint32_t vertical(uint32_t upper, uint32_t lower, uint32_t wy) { return (0x8000 - wy) * upper + wy * lower; }
  static uint16_t horizontal(uint32_t left, uint32_t right, uint32_t wx) {
    const int64_t difference = int64_t{right} - left;
    const int64_t t = saturate_cast<int32_t>((2 * difference * wx + (int64_t{1} << 15)) >> 16);
    const int64_t s = (int64_t{left} + t + 1) >> 1;
    return static_cast<uint16_t>(clamp_to<int64_t>((s + (1 << 13)) >> 14, 0, 65535));
  }
};

// The tap of a position along an axis of `inputs` indices.
template <typename WeightOf>
LinearTap linear_tap(int64_t position, uint32_t inputs, WeightOf weight_of) {
  const int32_t whole = whole_part(position);
  const auto last = static_cast<int32_t>(inputs) - 1;
  if (whole < 0) return {0, 0, 0};
  if (whole >= last) return {last, last, 0};
  return {whole, whole + 1, weight_of(fraction_part(position))};
}

// Up to 32 channels of one pixel, from `first` on, into plain codes.
template <typename Code>
void load_channels(const View<const Code>& view, Coord b, Coord h, Coord w, Coord first, size_t count, Code* to) {
  for (size_t done = 0; done < count;) {
    const std::span<const Code> run = view.channel_run(b, h, w, first + done);
    const size_t take = std::min(run.size(), count - done);
    std::copy_n(run.data(), take, to + done);
    done += take;
  }
}

template <typename Code>
void store_channels(const View<Code>& view, Coord b, Coord h, Coord w, Coord first, size_t count, const Code* from) {
  for (size_t done = 0; done < count;) {
    const std::span<Code> run = view.channel_run(b, h, w, first + done);
    const size_t take = std::min(run.size(), count - done);
    std::copy_n(from + done, take, run.data());
    done += take;
  }
}

// Runs of a chunk's channels, where they lie at equal distances; codes are copied through the view elsewhere.
template <typename T>
class ChannelAccess {
 public:
  using Code = std::remove_const_t<T>;

  explicit ChannelAccess(const View<T>& view) : view_(view) {}

  struct Run {
    T* data;  // null where the channels do not lie at equal distances
    ptrdiff_t step;
  };

  Run run(Coord b, Coord h, Coord w, Coord first, size_t count) const {
    const AxisMap& depth = view_.map().axes[kDepth];
    const ptrdiff_t stride = depth.run_stride();
    if (depth.run_length(first) < static_cast<ptrdiff_t>(count) || stride % ptrdiff_t{sizeof(Code)} != 0) {
      return {nullptr, 0};
    }
    return {reinterpret_cast<T*>(view_.map().at(Index4(b, h, w, first))), stride / ptrdiff_t{sizeof(Code)}};
  }

  // Where the channels from `first` lie: the same for every pixel, as the depth is the innermost axis.
  using Place = AddressMap::Place;
  Place place(Coord b, Coord h) const { return view_.map().place(0, b) + view_.map().place(1, h); }
  Place column(Coord w) const { return view_.map().place(2, w); }
  // Whether the chunk from `first` lies at equal distances: then its channels are found from places.
  bool runs(Coord first, size_t count) const {
    const AxisMap& depth = view_.map().axes[kDepth];
    return depth.run_length(first) >= static_cast<ptrdiff_t>(count) && depth.run_stride() == ptrdiff_t{sizeof(Code)};
  }
  T* at(const Place& pixel, Coord first) const { return at(pixel + channel(first)); }
  Place channel(Coord first) const { return view_.map().place(3, first); }
  T* at(const Place& place) const { return reinterpret_cast<T*>(view_.map().at(place)); }

  void load(Coord b, Coord h, Coord w, Coord first, size_t count, Code* to) const {
    const Run from = run(b, h, w, first, count);
    if (from.data == nullptr) return load_channels(View<const Code>(view_), b, h, w, first, count, to);
    if (from.step == 1) return static_cast<void>(std::memcpy(to, from.data, count * sizeof(Code)));
    for (size_t i = 0; i < count; ++i) to[i] = from.data[static_cast<ptrdiff_t>(i) * from.step];
  }
  void store(Coord b, Coord h, Coord w, Coord first, size_t count, const Code* from) const
      requires(!std::is_const_v<T>) {
    const Run to = run(b, h, w, first, count);
    if (to.data == nullptr) return store_channels(view_, b, h, w, first, count, from);
    if (to.step == 1) return static_cast<void>(std::memcpy(to.data, from, count * sizeof(Code)));
    for (size_t i = 0; i < count; ++i) to.data[static_cast<ptrdiff_t>(i) * to.step] = from[i];
  }

 private:
  View<T> view_;
};

// The bilinear slice of one plane: the taps of every output row and column, and the two passes over a chunk.
template <typename Code>
class BilinearPlane {
 public:
  using Rule = BilinearRule<Code>;
  using Vertical = typename Rule::Vertical;

  // `window` columns of the input from column 0 serve the width.
  BilinearPlane(const View<const Code>& in, const AxisRecord& height, const AxisRecord& width, uint32_t window)
      : in_(in), height_(height), width_(width), window_(window), rows_(static_cast<uint32_t>(in.sizes()[kHeight])) {}

  uint32_t window() const { return window_; }

  const ChannelAccess<const Code>& input() const { return in_; }

  LinearTap row(uint32_t y) const { return linear_tap(height_.position(y, Rule::kRowBias), rows_, Rule::row_weight); }
  LinearTap column(uint32_t x) const {
    return linear_tap(width_.position(x, Rule::kColumnBias), window_, Rule::column_weight);
  }

  // Rows blended for every column of the window: `count` channels from `first` of each, 32 apart in `to`.
  void vertical(Coord b, const LinearTap& r, Coord first, size_t count, Vertical* to) const {
    Code upper[kChunkChannels], lower[kChunkChannels];
    if (in_.runs(first, count)) {
      const auto top = in_.place(b, r.index), bottom = in_.place(b, r.next);
      for (uint32_t c = 0; c < window_; ++c) {
        Vertical* column = to + size_t{c} * kChunkChannels;
        const auto across = in_.column(c);
        const Code* a = in_.at(top + across, first);
        const Code* d = in_.at(bottom + across, first);
        for (size_t i = 0; i < count; ++i) column[i] = Rule::vertical(a[i], d[i], r.weight);
      }
      return;
    }
    for (uint32_t c = 0; c < window_; ++c) {
      Vertical* column = to + size_t{c} * kChunkChannels;
      in_.load(b, r.index, c, first, count, upper);
      if (r.weight == 0) {
        for (size_t i = 0; i < count; ++i) column[i] = Rule::vertical(upper[i], upper[i], 0);
        continue;
      }
      in_.load(b, r.next, c, first, count, lower);
      for (size_t i = 0; i < count; ++i) column[i] = Rule::vertical(upper[i], lower[i], r.weight);
    }
  }

  // One output pixel's chunk straight from the input.
  void pixel(Coord b, const LinearTap& r, const LinearTap& c, Coord first, size_t count, Code* to) const {
    Code a[kChunkChannels], bb[kChunkChannels], cc[kChunkChannels], d[kChunkChannels];
    in_.load(b, r.index, c.index, first, count, a);
    in_.load(b, r.next, c.index, first, count, cc);
    in_.load(b, r.index, c.next, first, count, bb);
    in_.load(b, r.next, c.next, first, count, d);
    for (size_t i = 0; i < count; ++i) {
      to[i] = Rule::horizontal(Rule::vertical(a[i], cc[i], r.weight), Rule::vertical(bb[i], d[i], r.weight), c.weight);
    }
  }

  // One output pixel's chunk from the blended rows.
  static void horizontal(const Vertical* rows, const LinearTap& c, size_t count, Code* to) {
    const Vertical* left = rows + size_t(c.index) * kChunkChannels;
    const Vertical* right = rows + size_t(c.next) * kChunkChannels;
    for (size_t i = 0; i < count; ++i) to[i] = Rule::horizontal(left[i], right[i], c.weight);
  }

 private:
  ChannelAccess<const Code> in_;
  AxisRecord height_, width_;
  uint32_t window_, rows_;
};

// The columns of the input that a slice reads: to the last output's position and one more, within the input.
uint32_t window_columns(const AxisRecord& width, uint32_t input_width);

}  // namespace kivra
