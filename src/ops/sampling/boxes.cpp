// Boxes of detection heads: from centre and size to corners, and regressions decoded against anchor boxes.
//
// Both write corners in the order (y_min, x_min, y_max, x_max).
#include <cmath>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kCoordinates = 4;

struct Corners {
  float y_min, x_min, y_max, x_max;

  // A centre of 10 and a size of 4 give 8 and 12. A negative size is not reordered, so the minimum
  // then lies above the maximum.
  static Corners around(float y, float x, float height, float width) {
    const float half_height = height * 0.5f, half_width = width * 0.5f;
    return {y - half_height, x - half_width, y + half_height, x + half_width};
  }
  void store(float* to) const {
    to[0] = y_min;
    to[1] = x_min;
    to[2] = y_max;
    to[3] = x_max;
  }
};

// e^x to about two units in the last place, with the same bits on every machine: 2^k e^r for |r| <= ln 2 / 2, and a
// polynomial for e^r.
float exponential(float x) {
  // The limits below are both false for a NaN, which would otherwise reach the conversion to int.
  if (std::isnan(x)) return x;
  if (x > 88.8f) return INFINITY;
  // Below this, e^x is under half the smallest subnormal, 2^-149, and rounds to 0.
  if (x < -104.0f) return 0;
  const float k = std::rint(x * 1.44269504f);
  // ln 2 is taken off in two parts. The first has few enough bits that its product with k is
  // exact, which keeps r accurate. For x = 1, k is 1 and r about 0.30685, so p is about 1.35914
  // and the result 2.71828.
  const float r = (x - k * 0.693145752f) - k * 1.42860677e-6f;
  const float p =
      1 + r * (1 + r * (0.5f + r * (0.166666672f + r * (0.0416666679f + r * (0.00833333377f + r * 0.00138888892f)))));
  return std::ldexp(p, static_cast<int>(k));
}

// Rows of boxes: every dimension before the last two.
size_t rows_of(const Tensor& boxes) { return boxes.element_count() / std::max<size_t>(1, boxes.dim(2) * 4); }

GraphStatus convert_center_to_corner_sorvik_impl(FlatTensor<float>& out, const FlatTensor<float>& in) {
  if (!same_dims(out, in) || in.dim(kDepth) != kCoordinates) return GraphStatus::ShapeMismatch;
  const size_t count = in.dim(kWidth);
  if (count == 0) return GraphStatus::Ok;
  for (size_t row = 0; row < rows_of(in); ++row) {
    KIVRA_DEBUG("convert_center_to_corner", 106, "Inside convert sorvik kernel on batch %d\n", static_cast<int>(row));
    const float* from = in.data() + row * count * kCoordinates;
    float* to = out.data() + row * count * kCoordinates;
    for (size_t i = 0; i < count; ++i, from += kCoordinates, to += kCoordinates) {
      // The input order is x, y, width, height, so each pair is swapped: (10, 20, 4, 6) becomes
      // (17, 8, 23, 12).
      Corners::around(from[1], from[0], from[3], from[2]).store(to);
    }
  }
  return GraphStatus::Ok;
}

GraphStatus decode_bbox_impl(FlatTensor<float>& out, const FlatTensor<float>& encodings,
                             const FlatTensor<float>& anchors, const FlatTensor<float>& scales) {
  if (encodings.dim(kDepth) != kCoordinates) {
    KIVRA_ERROR("decode_bbox", 70, "Expected boxes to have 4 coordinates\n");
    return GraphStatus::ShapeMismatch;
  }
  const size_t count = encodings.dim(kWidth);
  // One set of anchors serves every row, so it needs count boxes and may hold more.
  if (!same_dims(out, encodings) || anchors.element_count() < count * kCoordinates ||
      scales.element_count() < kCoordinates) {
    return GraphStatus::ShapeMismatch;
  }
  if (count == 0) return GraphStatus::Ok;
  const float* scale = scales.data();
  const float recip[] = {1 / scale[0], 1 / scale[1], 1 / scale[2], 1 / scale[3]};
  for (size_t row = 0; row < rows_of(encodings); ++row) {
    const float* t = encodings.data() + row * count * kCoordinates;
    const float* a = anchors.data();
    float* to = out.data() + row * count * kCoordinates;
    for (size_t i = 0; i < count; ++i, t += kCoordinates, a += kCoordinates, to += kCoordinates) {
      // Offsets are in units of the anchor's size and sizes are logarithms of a factor on it. With
      // scales (10, 10, 5, 5), encoding (1, 0, 0, 0) and anchor (50, 50, 20, 10), the centre is
      // (52, 50), the size stays 20 by 10, and the corners are (42, 45, 62, 55).
      const float y = t[0] * recip[0] * a[2] + a[0], x = t[1] * recip[1] * a[3] + a[1];
      const float height = exponential(t[2] * recip[2]) * a[2], width = exponential(t[3] * recip[3]) * a[3];
      Corners::around(y, x, height, width).store(to);
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<convert_center_to_corner_sorvik_impl>, {"ConvertCenterToCorner@ff*2"}, op_flags::kVector},
    {op<decode_bbox_impl>, {"DecodeBbox@ff*4", "DecodeBbox@Ff*2.ff*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
