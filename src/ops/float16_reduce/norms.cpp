// L2 and L1 normalization of float16 tensors over a set of axes: norm.fp16 and l1_norm.fp16.
//
// Over the reduced elements that share their kept coordinates, s is the float sum of x^2 (L2) or of |x| (L1), summed
// lane by lane as the reductions sum; every such element becomes x * scale, rounded to float16, with scale the
// smaller of the estimate (1 / sqrt(s) by its seed and two Newton steps, or the float32 quotient 1 / s) and the
// floor's threshold (1 / sqrt(epsilon), or 1 / epsilon). A NaN estimate gives the threshold. So, for a positive
// epsilon, x / sqrt(max(s, epsilon)) and x / max(s, epsilon).
//
// Flat tensors follow a plan (reduce_axes.h), blocked ones an axes list; with no axis listed, each element is
// normalized alone.

#include <cmath>

#include "kernels/float16.h"
#include "kernels/float16_math.h"
#include "kernels/float_math.h"
#include "kernels/lanes32.h"
#include "ops/float16_reduce/pair_lanes.h"
#include "ops/float16_reduce/reduce_axes.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Flat16 = FlatTensor<Float16>;
using Blocked16 = CroutonTensor<Float16>;
using AxesList = FlatTensor<int32_t>;

enum class Norm { kL2, kL1 };

template <Norm kNorm>
float term(float x) {
  return kNorm == Norm::kL2 ? x * x : std::fabs(x);
}

template <Norm kNorm>
float threshold(float epsilon) {
  return kNorm == Norm::kL2 ? 1.0f / std::sqrt(epsilon) : 1.0f / epsilon;
}

template <Norm kNorm>
float scale_of(float sum, float limit) {
  const float estimate = kNorm == Norm::kL2 ? inverse_sqrt<2>(sum) : float32_quotient(1.0f, sum);
  return limit > estimate ? estimate : limit;
}

std::optional<float> epsilon_of(const Tensor& epsilon) {
  return epsilon.element_count() == 0 ? std::nullopt : std::optional(scalar<float>(epsilon));
}

template <Norm kNorm>
GraphStatus norm_flat(Flat16& out, const Flat16& in, const AxesList&, const AxesList& plan_tensor,
                      const Tensor& epsilon_tensor) {
  const std::optional<ReducePlan> plan = read_plan(plan_tensor);
  const std::optional<float> epsilon = epsilon_of(epsilon_tensor);
  if (!plan || !epsilon) return GraphStatus::BadParameter;
  if (!same_dims(out, in) || plan->reads() > in.element_count()) return GraphStatus::ShapeMismatch;
  // Only the elements read are written: a plan without any has nothing to normalize.
  if (plan->reads() == 0) return GraphStatus::Ok;
  const float limit = threshold<kNorm>(*epsilon);
  const Float16* x = in.data();
  Float16* o = out.data();
  const ReducePlan& p = *plan;

  if (!p.innermost_reduced()) {
    for (size_t k2 = 0; k2 < p.middle; ++k2) {
      for (size_t c = 0; c < p.inner; ++c) {
        const auto at = [&](size_t r1, size_t r3) {
          return ((r1 * p.middle + k2) * p.second_reduced + r3) * p.inner + c;
        };
        float sum = 0.0f;
        for (size_t r1 = 0; r1 < p.first_reduced; ++r1) {
          for (size_t r3 = 0; r3 < p.second_reduced; ++r3) sum += term<kNorm>(x[at(r1, r3)]);
        }
        const float scale = scale_of<kNorm>(sum, limit);
        for (size_t r1 = 0; r1 < p.first_reduced; ++r1) {
          for (size_t r3 = 0; r3 < p.second_reduced; ++r3) o[at(r1, r3)] = Float16(float{x[at(r1, r3)]} * scale);
        }
      }
    }
    return GraphStatus::Ok;
  }

  for (size_t k0 = 0; k0 < p.outer; ++k0) {
    for (size_t k2 = 0; k2 < p.middle; ++k2) {
      const auto row = [&](size_t r1) { return ((k0 * p.first_reduced + r1) * p.middle + k2) * p.second_reduced; };
      std::array<float, 64> lanes = {};
      for (size_t r1 = 0; r1 < p.first_reduced; ++r1) {
        for (size_t i = 0; i < p.second_reduced; ++i) lanes[i % 64] += term<kNorm>(x[row(r1) + i]);
      }
      simd::Lanes32<float> sums;
      for (size_t j = 0; j < 32; ++j) sums[j] = lanes[2 * j] + lanes[2 * j + 1];
      const float scale = scale_of<kNorm>(sums.fold_sum(), limit);
      for (size_t r1 = 0; r1 < p.first_reduced; ++r1) {
        for (size_t i = 0; i < p.second_reduced; ++i) o[row(r1) + i] = Float16(float{x[row(r1) + i]} * scale);
      }
    }
  }
  return GraphStatus::Ok;
}

template <Norm kNorm>
GraphStatus norm_blocked(Blocked16& out, const Blocked16& in, const AxesList& list, const AxesList&,
                         const Tensor& epsilon_tensor) {
  const std::optional<float> epsilon = epsilon_of(epsilon_tensor);
  if (!epsilon) return GraphStatus::BadParameter;
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const AxisSet axes = read_axes(list, 4);
  const float limit = threshold<kNorm>(*epsilon);
  const auto add = [](float acc, float x) { return acc + term<kNorm>(x); };
  const auto lane = [&](const Index4& at, size_t parity, size_t channel_lane) {
    return pair_lane(in, axes, at, parity, channel_lane, 0.0f, add);
  };
  const auto column_sum = [&](const Index4& at, size_t channel_lane) {
    if (axes[2]) return lane(at, 0, channel_lane) + lane(at, 1, channel_lane);
    return lane(at, static_cast<size_t>(at.width % 2), channel_lane);
  };

  const Index4 sizes(in.dim(0), in.dim(1), in.dim(2), in.dim(3));
  const auto extent = [&](size_t axis, Coord size) { return axes[axis] ? std::min<Coord>(size, 1) : size; };
  for (Coord b = 0; b < extent(0, sizes.batch); ++b) {
    for (Coord h = 0; h < extent(1, sizes.height); ++h) {
      for (Coord w = 0; w < extent(2, sizes.width); ++w) {
        for (Coord d = 0; d < extent(3, sizes.depth); ++d) {
          const Index4 at(b, h, w, d);
          float sum;
          if (axes[3]) {
            simd::Lanes32<float> lanes;
            for (size_t j = 0; j < 32; ++j) lanes[j] = column_sum(at, j);
            sum = lanes.fold_sum();
          } else {
            sum = column_sum(at, static_cast<size_t>(d % 32));
          }
          const float scale = scale_of<kNorm>(sum, limit);
          // Every element that shares these kept coordinates.
          const auto span = [&](size_t axis, Coord kept, Coord size) {
            return axes[axis] ? std::pair<Coord, Coord>{0, size} : std::pair<Coord, Coord>{kept, kept + 1};
          };
          const auto [b0, b1] = span(0, b, sizes.batch);
          const auto [h0, h1] = span(1, h, sizes.height);
          const auto [w0, w1] = span(2, w, sizes.width);
          const auto [d0, d1] = span(3, d, sizes.depth);
          for (Coord ob = b0; ob < b1; ++ob) {
            for (Coord oh = h0; oh < h1; ++oh) {
              for (Coord ow = w0; ow < w1; ++ow) {
                for (Coord od = d0; od < d1; ++od)
                  out.at(ob, oh, ow, od) = Float16(float{in.at(ob, oh, ow, od)} * scale);
              }
            }
          }
        }
      }
    }
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<norm_flat<Norm::kL2>>, {"norm.fp16.tcm@Fe*2.fi*2.ff", "norm.fp16@fe*2.fi*2.ff"}, kVector},
    {op<norm_blocked<Norm::kL2>>, {"norm.fp16.tcm@Ce*2.fi*2.ff", "norm.fp16@ce*2.fi*2.ff"}, kVector},
    {op<norm_flat<Norm::kL1>>, {"l1_norm.fp16.tcm@Fe*2.fi*2.ff"}, kVector},
    {op<norm_blocked<Norm::kL1>>, {"l1_norm.fp16.tcm@Ce*2.fi*2.ff"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
