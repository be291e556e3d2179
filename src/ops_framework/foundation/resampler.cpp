/*
 * Builds tables of taps and applies taps to images. `ResampleAxis` computes the taps of an axis
 * and `checked` refuses a table that points outside the input. `for_each_pixel` drives both
 * kernels: it picks the slice's rows, asks the callback for each pixel's taps, checks them and
 * hands them to the kernel's visitor. `resample_reals` sums one channel at a time through the
 * tensor interfaces, `resample_floats` a chunk of channels at a time over runs of floats. The two
 * must keep the same nesting and order of additions, because float sums depend on it.
 */
#include "ops_framework/foundation/resampler.h"

#include <algorithm>
#include <array>

#include "ops_framework/foundation/slice_range.h"

namespace kivra {
namespace {

// This is also the size of the three stack buffers, so a pixel of any depth needs no allocation.
constexpr size_t kChannelChunk = 256;  // channels summed at a time by the float path

bool lies_within(std::span<const Tap> taps, ptrdiff_t size) {
  // kOutside is -1 and would fail the range test, so it is accepted first. An empty list of taps
  // passes.
  return std::ranges::all_of(
      taps, [&](const Tap& tap) { return tap.index == Tap::kOutside || (tap.index >= 0 && tap.index < size); });
}

bool lies_within(const PixelTaps& taps, const Index4& sizes) {
  return lies_within(taps.batches, sizes.batch) && lies_within(taps.rows, sizes.height) &&
         lies_within(taps.columns, sizes.width);
}

// Calls visit(b, y, x, taps) for this slice's share of the output pixels, rows of pixels at a time, and stops at
// the first pixel whose taps reach outside the input.
template <typename Visitor>
GraphStatus for_each_pixel(const Index4& to, const Index4& from, PixelTapsFunction taps_of, OsS slice, Visitor visit) {
  // The output may be deeper than the input; its extra channels are left as they were.
  if (to.depth < from.depth) return GraphStatus::ShapeMismatch;
  if (to.empty() || from.depth == 0) return GraphStatus::Ok;
  // Rows of all batches are numbered in one sequence, so slices can divide batches as well as
  // heights. With a height of 3, row 7 is batch 2, y 1.
  const IndexRange rows = slice_range(static_cast<size_t>(to.batch * to.height), slice);
  for (const size_t row : rows) {
    const Coord b = static_cast<Coord>(row) / to.height, y = static_cast<Coord>(row) % to.height;
    for (Coord x = 0; x < to.width; ++x) {
      // The taps are used up before the next call, so within a slice the callback may return spans
      // over storage that it reuses.
      const PixelTaps taps = taps_of.call(taps_of.context, b, y, x);
      // Pixels visited before this one have already been written when BadInput is returned.
      if (!lies_within(taps, from)) return GraphStatus::BadInput;
      visit(b, y, x, taps);
    }
  }
  return GraphStatus::Ok;
}

}  // namespace

ResampleAxis ResampleAxis::identity(size_t size) {
  return *of(size, size, 1, [](size_t o, std::span<Tap> taps) { taps[0] = {static_cast<int32_t>(o), 1}; });
}

std::optional<ResampleAxis> ResampleAxis::checked(size_t inputs, size_t width, std::vector<Tap> taps) {
  // Tap indices are int32_t, so a larger input could not be addressed in full.
  if (inputs > static_cast<size_t>(INT32_MAX) || !lies_within(taps, static_cast<ptrdiff_t>(inputs))) {
    return std::nullopt;
  }
  return ResampleAxis(inputs, width, std::move(taps));
}

void ResampleAxis::linear_taps(float position, size_t inputs, std::span<Tap> taps) {
  const auto last = static_cast<float>(inputs) - 1;
  const float low = std::max(std::floor(position), 0.0f);
  const float high = std::min(std::ceil(position), last);
  // The fraction is taken before `low` is limited to the last coordinate, which keeps it below 1
  // past the end. With 4 inputs, position 2.25 gives {2, 0.75} and {3, 0.25}; 3.5 gives coordinate
  // 3 twice with 0.5 each; -0.25 gives coordinate 0 twice with 1.25 and -0.25. The weights add up
  // to 1 each time, so a clamped edge keeps its value.
  const float fraction = position - low;
  taps[0] = {static_cast<int32_t>(std::min(low, last)), 1 - fraction};
  taps[1] = {static_cast<int32_t>(std::max(high, 0.0f)), fraction};
}

void ResampleAxis::cubic_taps(float position, size_t inputs, float a, std::span<Tap> taps) {
  const float base = std::floor(position);
  const float t = position - base, t2 = t * t, t3 = t2 * t;
  // The weights belong to coordinates base - 1 to base + 2. At t = 0 they are 0, 1, 0, 0; at t =
  // 0.5 with a = -0.5 they are -0.0625, 0.5625, 0.5625, -0.0625.
  const std::array<float, 4> weights = {a * t3 - 2 * a * t2 + a * t, (a + 2) * t3 - (a + 3) * t2 + 1,
                                        -(a + 2) * t3 + (2 * a + 3) * t2 - a * t, a * t2 - a * t3};
  const auto last = static_cast<float>(inputs) - 1;
  for (size_t k = 0; k < 4; ++k) {
    // Clamping moves the index but keeps the weight, so an edge element may be counted several
    // times. With 4 inputs, position 0.5 reads 0, 0, 1, 2.
    const float index = std::clamp(base + static_cast<float>(k) - 1, 0.0f, last);
    taps[k] = {static_cast<int32_t>(index), weights[k]};
  }
}

namespace detail {

GraphStatus resample_reals(const Reals& out, const Reals& in, PixelTapsFunction taps_of, OsS slice, float outside) {
  // Ranks are checked before the sizes are converted to `Index4`, which has four axes.
  if (out.rank() != Index4::kAxes || in.rank() != Index4::kAxes) return GraphStatus::RankMismatch;
  const Index4 from(in.sizes());
  return for_each_pixel(
      Index4(out.sizes()), from, taps_of, slice, [&](Coord b, Coord y, Coord x, const PixelTaps& taps) {
        for (Coord c = 0; c < from.depth; ++c) {
          float total = 0;
          for (const Tap& batch : taps.batches) {
            float rows = 0;
            for (const Tap& row : taps.rows) {
              float columns = 0;
              for (const Tap& column : taps.columns) {
                // One outside tap on any axis makes the whole sample outside, yet all three
                // weights still apply to it.
                const bool inside =
                    batch.index != Tap::kOutside && row.index != Tap::kOutside && column.index != Tap::kOutside;
                const float sample = inside ? in.read(Index4(batch.index, row.index, column.index, c)) : outside;
                columns += column.weight * sample;
              }
              rows += row.weight * columns;
            }
            total += batch.weight * rows;
          }
          out.write(Index4(b, y, x, c), total);
        }
      });
}

GraphStatus resample_floats(const View<float>& out, const View<const float>& in, PixelTapsFunction taps_of, OsS slice,
                            float outside) {
  if (out.rank() != Index4::kAxes || in.rank() != Index4::kAxes) return GraphStatus::RankMismatch;
  const Index4 from(in.sizes());
  // The buffers are shared by all pixels of the call and start uninitialised, so each sum clears
  // its first `count` entries before adding.
  std::array<float, kChannelChunk> total, rows, columns;
  return for_each_pixel(
      Index4(out.sizes()), from, taps_of, slice, [&](Coord b, Coord y, Coord x, const PixelTaps& taps) {
        // A depth of 600 is handled in chunks of 256, 256 and 88 channels.
        for (Coord first = 0; first < from.depth; first += kChannelChunk) {
          const auto count = static_cast<size_t>(std::min<Coord>(kChannelChunk, from.depth - first));
          // Adds weight * (the samples of channels first to first + count) to `sums`, a run at a time.
          const auto add_samples = [&](float* sums, float weight, const Tap& batch, const Tap& row, const Tap& column) {
            if (batch.index == Tap::kOutside || row.index == Tap::kOutside || column.index == Tap::kOutside) {
              for (size_t c = 0; c < count; ++c) sums[c] += weight * outside;
              return;
            }
            for (size_t c = 0; c < count;) {
              const std::span<const float> run = in.channel_run(batch.index, row.index, column.index, first + c);
              // A run may end before the chunk does or reach beyond it. The loop advances by the
              // run's length, so it relies on runs that are not empty.
              const size_t length = std::min(run.size(), count - c);
              for (size_t i = 0; i < length; ++i) sums[c + i] += weight * run[i];
              c += length;
            }
          };
          std::fill_n(total.begin(), count, 0.0f);
          for (const Tap& batch : taps.batches) {
            std::fill_n(rows.begin(), count, 0.0f);
            for (const Tap& row : taps.rows) {
              std::fill_n(columns.begin(), count, 0.0f);
              for (const Tap& column : taps.columns) add_samples(columns.data(), column.weight, batch, row, column);
              // A row's weight is applied once to its finished column sum, as in `resample_reals`;
              // folding it into the column weights would change the rounding.
              for (size_t c = 0; c < count; ++c) rows[c] += row.weight * columns[c];
            }
            for (size_t c = 0; c < count; ++c) total[c] += batch.weight * rows[c];
          }
          // Output runs need not break where the input's do, so the finished totals are copied out
          // by the output's own run lengths.
          for (size_t c = 0; c < count;) {
            const std::span<float> run = out.channel_run(b, y, x, first + c);
            const size_t length = std::min(run.size(), count - c);
            std::copy_n(total.begin() + c, length, run.begin());
            c += length;
          }
        }
      });
}

}  // namespace detail
}  // namespace kivra
