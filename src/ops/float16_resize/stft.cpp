// Short-time Fourier transform by a direct sum, for tensors of any type: frames of N samples, frame_step apart, times a
// window, each term's angle taken in float and its sums in double. One-sided transforms read the real samples and give
// N / 2 + 1 bins; two-sided ones read both parts and give N bins.

#include <cmath>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "fp16_stft";

GraphStatus stft(Tensor& out, const Tensor& signal, const Tensor& window, const Tensor& step_operand,
                 const Tensor& length_operand, const Tensor& sides) {
  const Index4 sizes = sizes_of(signal);
  const int64_t step = truncate_to<int64_t>(scalar<float>(step_operand));
  const int64_t length = truncate_to<int64_t>(scalar<float>(length_operand));
  if (step <= 0) return KIVRA_FAIL(GraphStatus::BadInput, kSource, 40, "Bad Parameter, frame_step must be > 0\n");
  if (length <= 0) return KIVRA_FAIL(GraphStatus::BadInput, kSource, 44, "Bad Parameter, frame_length must be > 0\n");
  if (int64_t{sizes.width} - length < 0) {
    return KIVRA_FAIL(GraphStatus::BadInput, kSource, 49, "Bad input parameters, num_frames_length must be >= 0\n");
  }
  const bool one_sided = scalar<float>(sides) != 0.0f;
  const int64_t frames = (sizes.width - length) / step + 1;
  const int64_t bins = one_sided ? length / 2 + 1 : length;
  // The output must have the transform's sizes, the signal its imaginary parts and the window its N values.
  if (!has_dims(out, {sizes.height, Coord(frames), Coord(bins), 2})) return GraphStatus::ShapeMismatch;
  if (sizes.batch < 1 || (!one_sided && sizes.depth < 2) || sizes.depth < 1) return GraphStatus::ShapeMismatch;
  if (window.element_count() < size_t(length) || window.dim(window.rank() - 1) < length) {
    return GraphStatus::ShapeMismatch;
  }
  KIVRA_WARNING(kSource, 60, "Executing STFT Op on reference code!\n");
  const Reals x(signal), w(window), result(out);
  for (Coord b = 0; b < sizes.height; ++b) {
    for (int64_t f = 0; f < frames; ++f) {
      const int64_t start = f * step;
      for (int64_t k = 0; k < bins; ++k) {
        double re = 0, im = 0;
        for (int64_t n = 0; n < length; ++n) {
          const float weight = w.read(Index4(0, 0, 0, Coord(n)));
          const Coord t = Coord(start + n);
          const float xr = weight * x.read(Index4(0, b, t, 0));
          const double theta = static_cast<float>(static_cast<float>(n) * -6.2831855f) * static_cast<float>(k) /
                               static_cast<float>(length);
          const double c = std::cos(theta), s = std::sin(theta);
          if (one_sided) {
            re += xr * c;
            im += xr * s;
          } else {
            const float xi = weight * x.read(Index4(0, b, t, 1));
            re += xr * c - xi * s;
            im += xr * s + xi * c;
          }
        }
        result.write(Index4(b, Coord(f), Coord(k), 0), static_cast<float>(re));
        result.write(Index4(b, Coord(f), Coord(k), 1), static_cast<float>(im));
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<stft>, {"STFT.fp16.ref@t*6"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
