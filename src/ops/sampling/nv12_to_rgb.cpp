// Images of a luma plane and a half-size plane of chroma pairs (U, V) to interleaved RGB, full-range, in Q14.
#include <cmath>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kChannels = 3;

// The U and V coefficients of R, G and B; every row takes luma as it is.
constexpr float kColours[kChannels][2] = {{0.0f, 1.403f}, {-0.344f, -0.714f}, {1.773f, 0.0f}};

struct ChromaTerms {
  int32_t u, v;
  int32_t offset;  // both chroma codes stand for 0 at 128: -128 (U + V) of the coefficients, rounded once

  static ChromaTerms of(const float (&row)[2]) {
    const auto nearest = [](float value) { return static_cast<int32_t>(std::nearbyint(value)); };
    return {nearest(row[0] * 16384.0f), nearest(row[1] * 16384.0f), nearest((row[0] + row[1]) * -2097152.0f)};
  }

  uint8_t channel(int32_t luma, int32_t u_code, int32_t v_code) const {
    const int32_t sum = offset + u * u_code + v * v_code;
    const int32_t scaled = std::clamp((luma << 8) + (sum >> 6), 0, 65535);
    return static_cast<uint8_t>(scaled >> 8);
  }
};

Coord ceil_half(Coord value) { return value / 2 + value % 2; }

GraphStatus nv12_to_rgb_sorvik_impl(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in) {
  const auto dim = [](const Tensor& t, size_t axis) { return static_cast<ptrdiff_t>(t.dim(axis)); };
  KIVRA_DEBUG("nv12_to_rgb", 250, "nv12_to_rgb convert (Sorvik)... indims=%zdx%zdx%zdx%zd\n", dim(in, kBatch),
              dim(in, kHeight), dim(in, kWidth), dim(in, kDepth));
  KIVRA_DEBUG("nv12_to_rgb", 251, " ... outdims=%zdx%zdx%zdx%zd\n", dim(out, kBatch), dim(out, kHeight),
              dim(out, kWidth), dim(out, kDepth));
  const Coord height = out.dim(kHeight), width = out.dim(kWidth), rows_in = in.dim(kHeight);
  // An odd width would leave the last pixel of a row without its V, which lies past the row.
  if (width % 2 != 0 || out.dim(kDepth) != kChannels || in.dim(kDepth) != 1 || in.dim(kWidth) != width ||
      in.dim(kBatch) != out.dim(kBatch) || rows_in < height + ceil_half(height)) {
    return GraphStatus::ShapeMismatch;
  }
  const ChromaTerms terms[kChannels] = {ChromaTerms::of(kColours[0]), ChromaTerms::of(kColours[1]),
                                        ChromaTerms::of(kColours[2])};
  for (Coord b = 0; b < out.dim(kBatch); ++b) {
    const uint8_t* plane = in.data() + b * rows_in * width;
    for (Coord y = 0; y < height; ++y) {
      const uint8_t* luma = plane + y * width;
      const uint8_t* chroma = plane + (height + y / 2) * width;
      uint8_t* to = out.data() + (b * height + y) * width * kChannels;
      for (Coord x = 0; x < width; ++x, to += kChannels) {
        const int32_t u = chroma[x & ~Coord{1}], v = chroma[x | 1];
        for (size_t c = 0; c < kChannels; ++c) to[c] = terms[c].channel(luma[x], u, v);
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<nv12_to_rgb_sorvik_impl>, {"Nv12ToRgb@fB*2", "Nv12ToRgb@FB*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
