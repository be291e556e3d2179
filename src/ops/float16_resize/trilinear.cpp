// Float16 trilinear resize of crouton images: height, width and the channels interpolated at once, element by element
// in float. Rows and columns take their scales from the operands; the channels map their ends onto each other.

#include <cmath>

#include "kernels/float16.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

struct Taps {
  Coord first, second;
  float fraction;
};

// The two neighbours of half-pixel position (o + 0.5) scale - 0.5, which is never below 0. NaN counts as 0.
Taps taps(uint32_t o, float scale, uint32_t size) {
  float at = std::fma(static_cast<float>(o) + 0.5f, scale, -0.5f);
  if (!(at > 0)) at = 0;
  const float whole = std::floor(at);
  const auto first = static_cast<Coord>(std::clamp<float>(whole, 0, static_cast<float>(size - 1)));
  return {first, std::min<Coord>(first + 1, static_cast<Coord>(size - 1)), at - whole};
}

GraphStatus resize_trilinear_fp16(CroutonTensor<Float16>& out, const CroutonTensor<Float16>& in, Inputs scalars) {
  if (scalars.size() < 5) return GraphStatus::BadParameter;
  const Index4 from_sizes = sizes_of(in), to_sizes = sizes_of(out);
  if (to_sizes.batch != from_sizes.batch) return GraphStatus::ShapeMismatch;
  if (to_sizes.empty()) return GraphStatus::Ok;
  if (from_sizes.empty()) return GraphStatus::ShapeMismatch;
  const float row_scale = scalar<float>(scalars[2]), column_scale = scalar<float>(scalars[4]);
  const auto depth_scale =
      static_cast<float>(double(from_sizes.depth - 1) / double(to_sizes.depth - 1));  // 0 / 0 for one channel
  const View<const Float16> from(in);
  const View<Float16> to(out);
  for (Coord b = 0; b < to_sizes.batch; ++b) {
    for (Coord y = 0; y < to_sizes.height; ++y) {
      const Taps rows = taps(y, row_scale, from_sizes.height);
      for (Coord x = 0; x < to_sizes.width; ++x) {
        const Taps columns = taps(x, column_scale, from_sizes.width);
        for (Coord z = 0; z < to_sizes.depth; ++z) {
          const Taps channels = taps(z, depth_scale, from_sizes.depth);
          float sum = 0;
          for (const auto& [row, wy] : {std::pair{rows.first, 1 - rows.fraction}, {rows.second, rows.fraction}}) {
            for (const auto& [column, wx] :
                 {std::pair{columns.first, 1 - columns.fraction}, {columns.second, columns.fraction}}) {
              for (const auto& [channel, wz] :
                   {std::pair{channels.first, 1 - channels.fraction}, {channels.second, channels.fraction}}) {
                sum = std::fma(wy * wx * wz, float(from(b, row, column, channel)), sum);
              }
            }
          }
          to(b, y, x, z) = Float16(sum);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<resize_trilinear_fp16>,
     {"ResizeTrilinear.fp16@ce*2.t*8", "ResizeTrilinear.fp16.tcm@Ce*2.t*8"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
