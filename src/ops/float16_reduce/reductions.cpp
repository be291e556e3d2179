// Float16 sums, means, minima and maxima over a set of axes: reduce_sum, reduce_mean, reduce_min and reduce_max.
//
// The order of the additions shows in the result, so each form keeps its own:
// - The reference forms keep the running sum in float16, rounded after every addition, in row-major order of the
//   input; the mean divides once, after.
// - The flat vector forms follow a plan (reduce_axes.h). Each of 64 lanes sums in float; where the reduced elements
//   are the innermost, the even and odd lanes are added and the 32 sums folded into one (shifts of 1, 2, 4, 8, 16).
// - The blocked vector forms sum pair vectors: the 32 channels of two neighbouring columns, the even column in one
//   accumulator and the odd one in another. A reduced width adds the two, a reduced depth folds the 32 channel lanes.
//   The form that reads its axes at run time scales a mean before those steps, the one with a loop nest for each set
//   of axes after them.
// Minima and maxima start from the largest finite float16 of the other sign, not from an infinity, and never take a
// NaN. With no axis to reduce, every form reduces each element alone.
//
// The output has the input's sizes with each reduced axis at 1; a plan must fit both tensors.

#include <cmath>
#include <limits>

#include "kernels/float16.h"
#include "kernels/index4.h"
#include "kernels/lanes32.h"
#include "ops/float16_reduce/pair_lanes.h"
#include "ops/float16_reduce/pixels.h"
#include "ops/float16_reduce/reduce_axes.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Flat16 = FlatTensor<Float16>;
using Blocked16 = CroutonTensor<Float16>;
using Flat16x5 = ConcreteTensor<Tdefs::PlainFloat16_5D>;
using AxesList = FlatTensor<int32_t>;

enum class Kind { kSum, kMean, kMin, kMax };

constexpr float kLargestFloat16 = 65504.0f;

template <Kind kKind>
constexpr float initial_value() {
  if constexpr (kKind == Kind::kMin) return kLargestFloat16;
  if constexpr (kKind == Kind::kMax) return -kLargestFloat16;
  return 0.0f;
}

// What a vector lane does with the next value. A NaN never enters a minimum or a maximum.
template <Kind kKind>
float combine(float acc, float x) {
  if constexpr (kKind == Kind::kMin) return x < acc ? x : acc;
  if constexpr (kKind == Kind::kMax) return x > acc ? x : acc;
  return acc + x;
}

constexpr bool is_sum(Kind kind) { return kind == Kind::kSum || kind == Kind::kMean; }

// The sizes of the input with each reduced axis at 1.
template <size_t kRank>
bool keeps_dims(const Tensor& out, const Tensor& in, const AxisSet& axes) {
  if (out.rank() != kRank || in.rank() != kRank) return false;
  for (size_t axis = 0; axis < kRank; ++axis) {
    if (out.dim(axis) != (axes[axis] ? 1u : in.dim(axis))) return false;
  }
  return true;
}

template <size_t kRank>
float mean_divisor(const Tensor& in, const AxisSet& axes) {
  int32_t count = 1;
  for (size_t axis = 0; axis < kRank; ++axis) {
    if (axes[axis]) count = static_cast<int32_t>(static_cast<uint32_t>(count) * in.dim(axis));
  }
  return static_cast<float>(count);
}

// ---- Reference forms

template <typename T>
void warn_reference(bool mean, const T& out) {
  if (mean) {
    KIVRA_WARNING("reduce_16", 52, "Reduce mean using reference code in(b x h x w x d)=%zux%zux%zux%zu\n",
                  size_t{out.dim(0)}, size_t{out.dim(1)}, size_t{out.dim(2)}, size_t{out.dim(3)});
  } else {
    KIVRA_WARNING("reduce_16", 54, "Reduce sum using reference code in(b x h x w x d)=%zux%zux%zux%zu\n",
                  size_t{out.dim(0)}, size_t{out.dim(1)}, size_t{out.dim(2)}, size_t{out.dim(3)});
  }
}

template <bool kMean, typename T>
GraphStatus reduce_reference(T& out, const T& in, const AxesList& list) {
  warn_reference(kMean, out);
  const AxisSet axes = read_axes(list, 4);
  if (!keeps_dims<4>(out, in, axes)) return GraphStatus::ShapeMismatch;
  const auto kept = [&](size_t axis, Coord at) { return axes[axis] ? 0 : at; };
  for (Coord b = 0; b < out.dim(0); ++b) {
    for (Coord h = 0; h < out.dim(1); ++h) {
      for (Coord w = 0; w < out.dim(2); ++w) {
        for (Coord d = 0; d < out.dim(3); ++d) out.at(b, h, w, d) = Float16(0.0f);
      }
    }
  }
  for (Coord b = 0; b < in.dim(0); ++b) {
    for (Coord h = 0; h < in.dim(1); ++h) {
      for (Coord w = 0; w < in.dim(2); ++w) {
        for (Coord d = 0; d < in.dim(3); ++d) {
          Float16& o = out.at(kept(0, b), kept(1, h), kept(2, w), kept(3, d));
          o = Float16(float{o} + float{in.at(b, h, w, d)});
        }
      }
    }
  }
  if (kMean) {
    const float divisor = mean_divisor<4>(in, axes);
    for (Coord b = 0; b < out.dim(0); ++b) {
      for (Coord h = 0; h < out.dim(1); ++h) {
        for (Coord w = 0; w < out.dim(2); ++w) {
          for (Coord d = 0; d < out.dim(3); ++d) out.at(b, h, w, d) = Float16(float{out.at(b, h, w, d)} / divisor);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// Five axes, the last fastest.
struct Extents5 {
  std::array<size_t, 5> size;

  explicit Extents5(const Tensor& t) : size{t.dim(0), t.dim(1), t.dim(2), t.dim(3), t.dim(4)} {}
  size_t volume() const { return size[0] * size[1] * size[2] * size[3] * size[4]; }
  size_t index(const std::array<size_t, 5>& at) const {
    size_t i = 0;
    for (size_t axis = 0; axis < 5; ++axis) i = i * size[axis] + at[axis];
    return i;
  }
  // The place in a tensor of these extents that keeps the unreduced coordinates of `at`.
  size_t kept_index(std::array<size_t, 5> at, const AxisSet& axes) const {
    for (size_t axis = 0; axis < 5; ++axis) {
      if (axes[axis]) at[axis] = 0;
    }
    return index(at);
  }
  template <typename Visit>
  void for_each(Visit&& visit) const {
    if (volume() == 0) return;
    std::array<size_t, 5> at = {};
    for (size_t n = volume(); n > 0; --n) {
      visit(at);
      for (size_t axis = 5; axis-- > 0 && ++at[axis] == size[axis];) at[axis] = 0;
    }
  }
};

template <bool kMean>
GraphStatus reduce_reference_5d(Flat16x5& out, const Flat16x5& in, const AxesList& list) {
  const Extents5 out_sizes(out), in_sizes(in);
  if (kMean) {
    KIVRA_WARNING("reduce_16", 105, "Reduce mean using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu\n",
                  out_sizes.size[0], out_sizes.size[1], out_sizes.size[2], out_sizes.size[3], out_sizes.size[4]);
  } else {
    KIVRA_WARNING("reduce_16", 108, "Reduce sum using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu\n",
                  out_sizes.size[0], out_sizes.size[1], out_sizes.size[2], out_sizes.size[3], out_sizes.size[4]);
  }
  const AxisSet axes = read_axes(list, 5);
  if (!keeps_dims<5>(out, in, axes)) return GraphStatus::ShapeMismatch;
  Float16* o = out.data();
  const Float16* x = in.data();
  std::fill_n(o, out_sizes.volume(), Float16(0.0f));
  in_sizes.for_each([&](const std::array<size_t, 5>& at) {
    Float16& sum = o[out_sizes.kept_index(at, axes)];
    sum = Float16(float{sum} + float{x[in_sizes.index(at)]});
  });
  if (kMean) {
    const float divisor = mean_divisor<5>(in, axes);
    for (size_t i = 0; i < out_sizes.volume(); ++i) o[i] = Float16(float{o[i]} / divisor);
  }
  return GraphStatus::Ok;
}

// Minimum and maximum over every listed axis from 0 to 3. Equal values resolve by sign (the minimum of +0 and -0 is
// -0, the maximum +0), and a NaN is passed over.
template <bool kLargest>
GraphStatus reduce_minmax_reference_5d(Flat16x5& out, const Flat16x5& in, const AxesList& list) {
  const Extents5 out_sizes(out), in_sizes(in);
  if (kLargest) {
    KIVRA_WARNING("fp16_reduce_minmax", 70,
                  "Reduce max using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu\n", out_sizes.size[0],
                  out_sizes.size[1], out_sizes.size[2], out_sizes.size[3], out_sizes.size[4]);
  } else {
    KIVRA_WARNING("fp16_reduce_minmax", 73,
                  "Reduce min using reference code in(b x h x w x d x c)=%zux%zux%zux%zux%zu\n", out_sizes.size[0],
                  out_sizes.size[1], out_sizes.size[2], out_sizes.size[3], out_sizes.size[4]);
  }
  const AxisSet axes = read_axes(list, 4);
  if (!keeps_dims<5>(out, in, axes)) return GraphStatus::ShapeMismatch;
  Float16* o = out.data();
  const Float16* x = in.data();
  std::fill_n(o, out_sizes.volume(), Float16(kLargest ? -kLargestFloat16 : kLargestFloat16));
  in_sizes.for_each([&](const std::array<size_t, 5>& at) {
    Float16& best = o[out_sizes.kept_index(at, axes)];
    const float value = x[in_sizes.index(at)];
    const float current = best;
    if (std::isnan(value)) return;
    const bool sign_set = std::signbit(value);
    const bool take =
        value == current ? (kLargest ? !sign_set : sign_set) : (kLargest ? value > current : value < current);
    if (take) best = Float16(value);
  });
  return GraphStatus::Ok;
}

// ---- Flat vector forms

template <Kind kKind>
GraphStatus reduce_flat_by_plan(Flat16& out, const Flat16& in, const AxesList& plan_tensor) {
  const std::optional<ReducePlan> plan = read_plan(plan_tensor);
  if (!plan) return GraphStatus::BadParameter;
  if (plan->reads() > in.element_count() || plan->writes() > out.element_count()) return GraphStatus::ShapeMismatch;
  const float scale = 1.0f / static_cast<float>(static_cast<int32_t>(plan->reduced_count()));
  const auto finish = [&](float total) { return Float16(kKind == Kind::kMean ? total * scale : total); };
  const Float16* x = in.data();
  Float16* o = out.data();
  const ReducePlan& p = *plan;

  if (!p.innermost_reduced()) {
    // Every lane of a chunk along p4 is one output element: its reduced values in order, nothing across lanes.
    for (size_t k2 = 0; k2 < p.middle; ++k2) {
      for (size_t c = 0; c < p.inner; ++c) {
        float acc = initial_value<kKind>();
        for (size_t r1 = 0; r1 < p.first_reduced; ++r1) {
          for (size_t r3 = 0; r3 < p.second_reduced; ++r3) {
            acc = combine<kKind>(acc, x[((r1 * p.middle + k2) * p.second_reduced + r3) * p.inner + c]);
          }
        }
        o[k2 * p.inner + c] = finish(acc);
      }
    }
    return GraphStatus::Ok;
  }

  // The reduced p3 values are contiguous: 64 lanes, element i in lane i mod 64, then folded.
  for (size_t k0 = 0; k0 < p.outer; ++k0) {
    for (size_t k2 = 0; k2 < p.middle; ++k2) {
      std::array<float, 64> lanes;
      lanes.fill(initial_value<kKind>());
      for (size_t r1 = 0; r1 < p.first_reduced; ++r1) {
        const Float16* row = x + ((k0 * p.first_reduced + r1) * p.middle + k2) * p.second_reduced;
        for (size_t i = 0; i < p.second_reduced; ++i) lanes[i % 64] = combine<kKind>(lanes[i % 64], row[i]);
      }
      float total;
      if constexpr (is_sum(kKind)) {
        simd::Lanes32<float> sums;
        for (size_t j = 0; j < 32; ++j) {
          const float odd = lanes[2 * j + 1], even = lanes[2 * j];
          sums[j] = kKind == Kind::kMean ? odd * scale + even * scale : odd + even;
        }
        total = sums.fold_sum();
      } else {
        for (size_t shift = 1; shift < 64; shift *= 2) {
          for (size_t j = 0; j < 64; ++j) {
            lanes[j] = combine<kKind>(lanes[j], j + shift < 64 ? lanes[j + shift] : initial_value<kKind>());
          }
        }
        total = lanes[0];
      }
      o[k0 * p.middle + k2] = Float16(total);
    }
  }
  return GraphStatus::Ok;
}

// ---- Blocked vector forms

enum class ScaleAt : bool { kFirst, kLast };

template <Kind kKind>
float lane_value(const Blocked16& in, const AxisSet& axes, const Index4& at, size_t parity, size_t lane) {
  return pair_lane(in, axes, at, parity, lane, initial_value<kKind>(),
                   [](float acc, float x) { return combine<kKind>(acc, x); });
}

template <Kind kKind>
float fold_lanes(simd::Lanes32<float>& lanes) {
  if constexpr (is_sum(kKind)) {
    return lanes.fold_sum();
  } else {
    // Channel lanes combine in the same tree; the column parity stays apart.
    for (size_t shift = 1; shift < 32; shift *= 2) {
      for (size_t j = 0; j < 32; ++j) {
        lanes[j] = combine<kKind>(lanes[j], j + shift < 32 ? lanes[j + shift] : initial_value<kKind>());
      }
    }
    return lanes[0];
  }
}

// The same sums where the depth is kept, straight from the pair vectors of blocks whose columns pair up as the
// tensor's do: the 64 lanes of a vector, both columns, add into 64 float sums at once.
//
// Where the width is reduced, the rows go by in runs as tall as a block, and each of several chunks of channels takes
// a whole run, its sums in registers, before the next chunk does; the sums go through memory between runs, and each
// lane still adds its values in the same order. A chunk so reads its row of blocks one block row after another, a
// pattern that the hardware fetches ahead well. Taking every chunk row by row left the first touch of each block row
// waiting for memory, and taking one chunk through all rows strides across the tensor.
constexpr size_t kChunksAtOnce = 8;
constexpr Coord kRowsAtOnce = kCrouton16.rows;

template <Kind kKind, ScaleAt kScaleAt>
void sum_pair_vectors(Blocked16& out, const Blocked16& in, const AxisSet& axes, float scale) {
  using simd::Tag;
  constexpr size_t kLanes = simd::kLanes<float>;
  using Sums = std::array<simd::Vector<float>, 64 / kLanes>;
  const Coord width = in.dim(kWidth), chunks = (in.dim(kDepth) + 31) / 32;
  const auto scaled = [&](float v, ScaleAt when) { return kKind == Kind::kMean && when == kScaleAt ? v * scale : v; };
  const auto along = [&](size_t axis, Coord kept, Coord step) {
    return axes[axis] ? std::array<Coord, 3>{0, static_cast<Coord>(in.dim(axis)), step}
                      : std::array<Coord, 3>{kept, kept + 1, step};
  };
  const auto load_sums = [](const float* lanes) {
    Sums sums;
    for (size_t i = 0; i < sums.size(); ++i) sums[i] = simd::Load(Tag<float>(), lanes + i * kLanes);
    return sums;
  };
  const auto store_sums = [](const Sums& sums, float* lanes) {
    for (size_t i = 0; i < sums.size(); ++i) simd::Store(sums[i], Tag<float>(), lanes + i * kLanes);
  };
  for (Coord ob = 0; ob < out.dim(kBatch); ++ob) {
    const auto to = image_of<kCrouton16>(out, ob);
    for (Coord oh = 0; oh < out.dim(kHeight); ++oh) {
      for (Coord ow = 0; ow < out.dim(kWidth); ow += 2) {
        const auto [b0, b1, bs] = along(0, ob, 1);
        const auto [h0, h1, hs] = along(1, oh, 1);
        const auto [w0, w1, ws] = along(2, ow, 2);
        // The last column has no partner where the width is reduced and odd.
        const Coord paired_end = axes[2] && width % 2 != 0 ? w1 - 1 : w1;
        // Row h of one chunk into its sums: the pairs of columns in order, then an unpaired last column.
        const auto add_row = [&](const ImageOf<uint16_t>& from, Coord h, Coord g, Sums& sums) {
          const auto row = from.row(static_cast<size_t>(h));
          const auto pair_at = [&](Coord w) {
            return reinterpret_cast<const Float16*>(from.pixel(row + from.column(static_cast<size_t>(w))).chunk(g));
          };
          for (Coord w = w0; w < paired_end; w += ws) {
            const Float16* pair = pair_at(w);
            for (size_t i = 0; i < sums.size(); ++i) {
              sums[i] = simd::add_on_multiplier(sums[i], simd::load_as<float>(pair + i * kLanes));
            }
          }
          if (paired_end < w1) {
            alignas(HWY_MAX_BYTES) float lanes[64];
            store_sums(sums, lanes);
            const Float16* pair = pair_at(paired_end);
            for (size_t i = 0; i < 64; i += 2) lanes[i] += float{pair[i]};
            sums = load_sums(lanes);
          }
        };
        const auto finish = [&](Coord g, const float* lanes) {
          const ChannelsOf even(to.pixel(oh, ow));
          for (Coord c = 0; c < 32 && 32 * g + c < static_cast<Coord>(in.dim(kDepth)); ++c) {
            const float e = scaled(lanes[2 * c], ScaleAt::kFirst), o = scaled(lanes[2 * c + 1], ScaleAt::kFirst);
            if (axes[2]) {
              even[32 * g + c] = Float16(scaled(e + o, ScaleAt::kLast)).bits();
              continue;
            }
            even[32 * g + c] = Float16(scaled(e, ScaleAt::kLast)).bits();
            if (ow + 1 < out.dim(kWidth))
              ChannelsOf(to.pixel(oh, ow + 1))[32 * g + c] = Float16(scaled(o, ScaleAt::kLast)).bits();
          }
        };

        if (!axes[2]) {
          // One pair a row: each chunk's sums stay in registers through all rows.
          for (Coord g = 0; g < chunks; ++g) {
            Sums sums;
            sums.fill(simd::Zero(Tag<float>()));
            for (Coord b = b0; b < b1; ++b) {
              const auto from = image_of<kCrouton16>(in, b);
              for (Coord h = h0; h < h1; ++h) add_row(from, h, g, sums);
            }
            alignas(HWY_MAX_BYTES) float lanes[64];
            store_sums(sums, lanes);
            finish(g, lanes);
          }
          continue;
        }
        for (Coord first = 0; first < chunks; first += kChunksAtOnce) {
          const Coord count = std::min<Coord>(kChunksAtOnce, chunks - first);
          alignas(HWY_MAX_BYTES) float lanes[kChunksAtOnce][64] = {};
          for (Coord b = b0; b < b1; ++b) {
            const auto from = image_of<kCrouton16>(in, b);
            for (Coord h = h0; h < h1; h += kRowsAtOnce) {
              const Coord end = std::min<Coord>(h1, h + kRowsAtOnce);
              for (Coord g = 0; g < count; ++g) {
                Sums sums = load_sums(lanes[g]);
                for (Coord r = h; r < end; ++r) add_row(from, r, first + g, sums);
                store_sums(sums, lanes[g]);
              }
            }
          }
          for (Coord g = 0; g < count; ++g) finish(first + g, lanes[g]);
        }
      }
    }
  }
}

template <Kind kKind, ScaleAt kScaleAt>
GraphStatus reduce_blocked(Blocked16& out, const Blocked16& in, const AxesList& list) {
  const AxisSet axes = read_axes(list, 4);
  if (!keeps_dims<4>(out, in, axes)) return GraphStatus::ShapeMismatch;
  const float scale = kKind == Kind::kMean ? 1.0f / mean_divisor<4>(in, axes) : 1.0f;
  if constexpr (is_sum(kKind)) {
    if (!axes[3] && has_images(out, in) && in.pad(kWidth) % 2 == 0 && out.pad(kWidth) % 2 == 0) {
      sum_pair_vectors<kKind, kScaleAt>(out, in, axes, scale);
      return GraphStatus::Ok;
    }
  }
  const auto scaled = [&](float v, ScaleAt when) { return kKind == Kind::kMean && when == kScaleAt ? v * scale : v; };
  const auto column_pair = [&](const Index4& at, size_t lane) {
    float even = scaled(lane_value<kKind>(in, axes, at, 0, lane), ScaleAt::kFirst);
    const float odd = scaled(lane_value<kKind>(in, axes, at, 1, lane), ScaleAt::kFirst);
    return combine<kKind>(even, odd);
  };
  const auto one_lane = [&](const Index4& at, size_t lane) {
    if (axes[2]) return column_pair(at, lane);
    return scaled(lane_value<kKind>(in, axes, at, static_cast<size_t>(at.width % 2), lane), ScaleAt::kFirst);
  };

  for (Coord b = 0; b < out.dim(0); ++b) {
    for (Coord h = 0; h < out.dim(1); ++h) {
      for (Coord w = 0; w < out.dim(2); ++w) {
        for (Coord d = 0; d < out.dim(3); ++d) {
          const Index4 at(b, h, w, d);
          float value;
          if (axes[3]) {
            simd::Lanes32<float> lanes;
            for (size_t lane = 0; lane < 32; ++lane) lanes[lane] = one_lane(at, lane);
            value = fold_lanes<kKind>(lanes);
          } else {
            value = one_lane(at, static_cast<size_t>(d % 32));
          }
          out.at(b, h, w, d) = Float16(scaled(value, ScaleAt::kLast));
        }
      }
    }
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr Kind kSum = Kind::kSum;
constexpr Kind kMean = Kind::kMean;
constexpr ScaleAt kFirst = ScaleAt::kFirst;
constexpr ScaleAt kLast = ScaleAt::kLast;

constexpr OpVariant kVariants[] = {
    {op<reduce_reference<false, Flat16>>, {"reduce_sum.fp16@fe*2.fi"}, kVector},
    {op<reduce_reference<false, Blocked16>>, {"reduce_sum.fp16@ce*2.fi"}, kVector},
    {op<reduce_reference_5d<false>>, {"reduce_sum.fp16.5d.ref@f5e*2.fi"}, kVector},
    {op<reduce_flat_by_plan<kSum>>, {"reduce_sum.fp16.tcm.flat@Fe*2.fi"}, kVector},
    {op<reduce_blocked<kSum, kLast>>, {"reduce_sum.fp16.tcm.crouton@Ce*2.fi"}, kVector},
    {op<reduce_blocked<kSum, kFirst>>, {"reduce_sum.fp16.crouton.ref@Ce*2.fi"}, kVector},
    {op<reduce_reference<true, Flat16>>, {"reduce_mean.fp16@fe*2.fi"}, kVector},
    {op<reduce_reference<true, Blocked16>>, {"reduce_mean.fp16@ce*2.fi"}, kVector},
    {op<reduce_reference_5d<true>>, {"reduce_mean.fp16.5d.ref@f5e*2.fi"}, kVector},
    {op<reduce_flat_by_plan<kMean>>, {"reduce_mean.fp16.tcm.flat@Fe*2.fi"}, kVector},
    {op<reduce_blocked<kMean, kLast>>, {"reduce_mean.fp16.tcm.crouton@Ce*2.fi"}, kVector},
    {op<reduce_blocked<kMean, kFirst>>, {"reduce_mean.fp16.crouton.ref@Ce*2.fi"}, kVector},

    {op<reduce_flat_by_plan<Kind::kMin>>, {"reduce_min.fp16.tcm.flat@Fe*2.fi", "reduce_min.fp16@fe*2.fi"}, kVector},
    {op<reduce_minmax_reference_5d<false>>, {"reduce_min.fp16.5d.ref@f5e*2.fi"}, kVector},
    {op<reduce_blocked<Kind::kMin, kLast>>, {"reduce_min.fp16.tcm.crouton@Ce*2.fi"}, kVector},
    {op<reduce_flat_by_plan<Kind::kMax>>, {"reduce_max.fp16.tcm.flat@Fe*2.fi", "reduce_max.fp16@fe*2.fi"}, kVector},
    {op<reduce_minmax_reference_5d<true>>, {"reduce_max.fp16.5d.ref@f5e*2.fi"}, kVector},
    {op<reduce_blocked<Kind::kMax, kLast>>,
     {"reduce_max.fp16.crouton@ce*2.fi", "reduce_max.fp16.tcm.crouton@Ce*2.fi"},
     kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
