// Float16 ROI align: each region of interest is cut into pooled_h x pooled_w bins, each bin is sampled at a regular
// grid of points by bilinear blends, and the mean of its samples is the bin's value for every channel.
//
// Regions are (x1, y1, x2, y2) in image pixels, divided by the image's size ratios; without `aligned` a region is at
// least one pixel wide and high, with it the coordinates move half a pixel back. A count of samples that is not
// positive becomes the bin's size rounded up. A sample more than a pixel outside the map adds nothing but still
// counts; one less than that outside is pulled onto the edge.
//
// Regions and their batch indices come from other ops, so a batch index outside the map, or a bin that would take more
// than 65,536 samples, fails the execution. A bin with no samples divides by zero and gives NaN.
#include <algorithm>
#include <cmath>

#include "kernels/float16_sampling.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

namespace fs = float16_sampling;

constexpr double kMostSamples = 65536;

// The sample grid of one region.
struct RegionGrid {
  float y_start, x_start, bin_h, bin_w;
  int32_t samples_y, samples_x;
  double step_y, step_x;
  float inverse_count;
};

std::optional<RegionGrid> grid_of(const float (&box)[4], float height_ratio, float width_ratio, int32_t asked_y,
                                  int32_t asked_x, bool aligned, uint32_t pooled_h, uint32_t pooled_w) {
  const float offset = aligned ? 0.5f : 0.0f;
  const float x1 = box[0] / width_ratio - offset, y1 = box[1] / height_ratio - offset;
  const float x2 = box[2] / width_ratio - offset, y2 = box[3] / height_ratio - offset;
  float roi_w = x2 - x1, roi_h = y2 - y1;
  if (!aligned) roi_w = std::max(roi_w, 1.0f), roi_h = std::max(roi_h, 1.0f);
  const float bin_h = roi_h / float(pooled_h), bin_w = roi_w / float(pooled_w);
  const double gy = asked_y > 0 ? asked_y : std::ceil(double(bin_h)),
               gx = asked_x > 0 ? asked_x : std::ceil(double(bin_w));
  const bool countable = std::fabs(gy) < 0x1p31 && std::fabs(gx) < 0x1p31;  // NaN is not
  if (!countable || (gy > 0 && gx > 0 && gy * gx > kMostSamples)) return std::nullopt;
  const auto samples_y = static_cast<int32_t>(gy), samples_x = static_cast<int32_t>(gx);
  return RegionGrid{y1,
                    x1,
                    bin_h,
                    bin_w,
                    samples_y,
                    samples_x,
                    double(bin_h / float(samples_y)),
                    double(bin_w / float(samples_x)),
                    static_cast<float>(1.0 / (gy * gx))};
}

// One axis of a sample: the two pixels and the fractions towards each. Nothing for a sample that adds nothing.
struct SampleAxis {
  int32_t low, high;
  float toward_high;
};

std::optional<SampleAxis> axis_of(float at, int32_t size) {
  if (!(at >= -1.0f && at <= float(size))) return std::nullopt;  // NaN too
  at = std::max(at, 0.0f);
  const auto whole = static_cast<int32_t>(at);
  const int32_t low = std::min(whole, size - 1), high = std::min(whole + 1, size - 1);
  return SampleAxis{low, high, at - float(low)};
}

// One batch of the features, and the pixel that receives a bin.
fs::FlatImage batch_of(const FlatTensor<Float16>& in, size_t b) {
  const size_t image = size_t{in.dim(kHeight)} * in.dim(kWidth) * in.dim(kDepth);
  return {in.data() + b * image, static_cast<int32_t>(in.dim(kHeight)), static_cast<int32_t>(in.dim(kWidth)),
          in.dim(kDepth)};
}
fs::BlockImage batch_of(const CroutonTensor<Float16>& in, size_t b) { return {image_of(in, static_cast<Coord>(b))}; }

void store_bin(FlatTensor<Float16>& out, size_t r, size_t ph, size_t pw, size_t c, const fs::Sums& sums, size_t n) {
  const size_t bin = (r * out.dim(kHeight) + ph) * out.dim(kWidth) + pw;
  fs::store(out.data() + bin * out.dim(kDepth), c, sums, n);
}
void store_bin(CroutonTensor<Float16>& out, size_t r, size_t ph, size_t pw, size_t c, const fs::Sums& sums, size_t n) {
  fs::store(image_of(out, static_cast<Coord>(r)).pixel(ph, pw), c, sums, n);
}

template <typename Features>
GraphStatus roi_align(Features& out, const Features& in, const Tensor& rois, const Tensor& batch_indices,
                      const Tensor& ratios, const Tensor& samples_y, const Tensor& samples_x, const Tensor& aligned) {
  const size_t regions = out.dim(kBatch), depth = in.dim(kDepth);
  if (regions == 0) return GraphStatus::Ok;
  if (out.dim(kDepth) != depth || out.dim(kHeight) == 0 || out.dim(kWidth) == 0) return GraphStatus::ShapeMismatch;
  if constexpr (std::is_same_v<Features, CroutonTensor<Float16>>) {
    if (!has_images(out, in)) return GraphStatus::ShapeMismatch;
  }
  const float height_ratio = scalar<float>(ratios, 0), width_ratio = scalar<float>(ratios, 1);
  const int32_t asked_y = scalar<int32_t>(samples_y), asked_x = scalar<int32_t>(samples_x);
  const bool is_aligned = scalar<bool>(aligned);
  const auto height = static_cast<int32_t>(std::min<uint32_t>(in.dim(kHeight), INT16_MAX));
  const auto width = static_cast<int32_t>(std::min<uint32_t>(in.dim(kWidth), INT16_MAX));
  const size_t box_stride = rois.dim(kDepth);
  fs::Sums sums;
  for (size_t r = 0; r < regions; ++r) {
    const std::optional<int64_t> b = try_scalar<int64_t>(batch_indices, r);
    if (!b || *b < 0 || *b >= int64_t{in.dim(kBatch)}) return GraphStatus::ShapeMismatch;
    float box[4];
    for (size_t k = 0; k < 4; ++k) {
      const std::optional<float> coordinate =
          box_stride >= 4 ? try_scalar<float>(rois, r * box_stride + k) : std::nullopt;
      if (!coordinate) return GraphStatus::ShapeMismatch;
      box[k] = *coordinate;
    }
    const std::optional<RegionGrid> g =
        grid_of(box, height_ratio, width_ratio, asked_y, asked_x, is_aligned, out.dim(kHeight), out.dim(kWidth));
    if (!g) return GraphStatus::BadInput;
    const auto image = batch_of(in, static_cast<size_t>(*b));
    for (uint32_t ph = 0; ph < out.dim(kHeight); ++ph) {
      const double ys = std::fma(float(ph), g->bin_h, g->y_start);
      for (uint32_t pw = 0; pw < out.dim(kWidth); ++pw) {
        const double xs = std::fma(float(pw), g->bin_w, g->x_start);
        for (size_t c = 0; c < depth; c += fs::kChunk) {
          const size_t n = std::min(fs::kChunk, depth - c);
          sums.fill(0);
          for (int32_t iy = 0; iy < g->samples_y; ++iy) {
            const std::optional<SampleAxis> y = axis_of(static_cast<float>(ys + (iy + 0.5) * g->step_y), height);
            if (!y) continue;
            for (int32_t ix = 0; ix < g->samples_x; ++ix) {
              const std::optional<SampleAxis> x = axis_of(static_cast<float>(xs + (ix + 0.5) * g->step_x), width);
              if (!x) continue;
              const decltype(image.at(0, 0)) corners[4] = {image.at(y->low, x->low), image.at(y->low, x->high),
                                                           image.at(y->high, x->low), image.at(y->high, x->high)};
              fs::blend<fs::Combine::kAdd>(sums, corners, fs::weights(x->toward_high, y->toward_high), c, n);
            }
          }
          fs::scale(sums, g->inverse_count, n);
          store_bin(out, r, ph, pw, c, sums, n);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<roi_align<FlatTensor<Float16>>>, {"roi_align_fp16@{f,F}e*2.t*6"}, op_flags::kVector},
    {op<roi_align<CroutonTensor<Float16>>>, {"roi_align_fp16@{c,C}e*2.t*6"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
