// roi_pooling: the largest code of every bin of every region of interest, cut from an 8-bit map [N, H, W, C] into
// [R, PH, PW, C]. Codes are compared and copied as they are stored, so the output must share the map's quantization,
// and one of another is refused.
//
// A ROI is four 16-bit codes (x1, y1, x2, y2) in eighths of an image pixel; the ROI tensor's own quantization plays no
// part. Bins have whole-pixel edges, floor at the start and ceiling at the end, cut to the map; a bin with no pixel in
// the map gives the map's zero code.

#include <algorithm>
#include <cmath>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "roi_pooling";

// A bin edge: negative values are 0, and nothing lies beyond the map's size.
uint32_t edge(float value, uint32_t size) {
  if (!(value > 0)) return 0;
  return value >= static_cast<float>(size) ? size : static_cast<uint32_t>(value);
}

GraphStatus roi_pooling(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& map, const FlatTensor<uint16_t>& rois,
                        const TensorOf<int32_t>& batches, const FlatTensor<float>& ratios) {
  if (ratios.element_count() < 2) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "roi_pooling takes a height and a width ratio\n");
  }
  if (!same_encoding(out, map)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "roi_pooling output must share the map's encoding\n");
  }
  const float inv_h = 1.0f / ratios.data()[0], inv_w = 1.0f / ratios.data()[1];
  const size_t count = rois.dim(2);
  if (count == 0) return GraphStatus::Ok;
  const uint32_t height = map.dim(1), width = map.dim(2), channels = map.dim(3);
  const uint32_t ph = out.dim(1), pw = out.dim(2);
  if (rois.dim(3) < 4 || rois.element_count() < (count - 1) * rois.dim(3) + 4) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "roi_pooling needs 4 codes for each ROI\n");
  }
  if (out.dim(0) < count || out.dim(3) < channels) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "roi_pooling output does not hold every ROI\n");
  }
  const uint8_t zero = static_cast<uint8_t>(map.interface_offset());
  for (size_t r = 0; r < count; ++r) {
    const std::optional<int32_t> b = try_scalar<int32_t>(batches, r);
    if (!b || static_cast<uint32_t>(*b) >= map.dim(0)) {
      return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "RoiAlign: Batch indice out of range\n");
    }
    const uint16_t* roi = rois.data() + r * rois.dim(3);
    const auto place = [](uint16_t code, float inverse) {
      return round_half_away_to<int32_t>(static_cast<float>(code) * 0.125f * inverse);
    };
    const int32_t xs = place(roi[0], inv_w), ys = place(roi[1], inv_h);
    const int32_t xe = place(roi[2], inv_w), ye = place(roi[3], inv_h);
    const int64_t rh = std::max<int64_t>(int64_t{ye} - ys + 1, 1), rw = std::max<int64_t>(int64_t{xe} - xs + 1, 1);
    const float binh = static_cast<float>(rh) / static_cast<float>(ph);
    const float binw = static_cast<float>(rw) / static_cast<float>(pw);
    for (uint32_t i = 0; i < ph; ++i) {
      const uint32_t h0 = edge(std::floor(static_cast<float>(ys) + static_cast<float>(i) * binh), height);
      const uint32_t h1 = edge(std::ceil(static_cast<float>(ys) + static_cast<float>(i + 1) * binh), height);
      for (uint32_t j = 0; j < pw; ++j) {
        const uint32_t w0 = edge(std::floor(static_cast<float>(xs) + static_cast<float>(j) * binw), width);
        const uint32_t w1 = edge(std::ceil(static_cast<float>(xs) + static_cast<float>(j + 1) * binw), width);
        uint8_t* cell = out.data() + ((r * ph + i) * pw + j) * out.dim(3);
        for (uint32_t c = 0; c < channels; ++c) {
          uint8_t best = zero;
          bool first = true;
          for (uint32_t y = h0; y < h1; ++y) {
            for (uint32_t x = w0; x < w1; ++x) {
              const uint8_t code = map.data()[((size_t(*b) * height + y) * width + x) * channels + c];
              if (first || code > best) best = code;
              first = false;
            }
          }
          cell[c] = best;
          KIVRA_DEBUG(kSource, __LINE__, "pooled_output[%zu, %zu, %zu, %zu]= %u\n", r, size_t{i}, size_t{j}, size_t{c},
                      unsigned{best});
        }
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<roi_pooling>, {"roi_pooling@fB*2.fH.fi.ff"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
