// The geometry that every RoiAlign form shares: a region of interest scaled into the feature map, cut into a grid of
// bins, each sampled at sh x sw points.
//
// A ROI (x1, y1, x2, y2) in image units becomes y0 = y1 / height ratio and so on, each ratio taken as its reciprocal
// first. A ROI whose end lies before its start is refused; one thinner than a cell counts as one cell. The sampling
// counts come from the graph, or (at 0 or below) from the bin size rounded up. A ROI that would need more than 65,536
// samples a bin is refused too: such sizes come only from ROIs far outside any map.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/graph_status.h"
#include "tensors/tensor.h"

namespace kivra::roi {

// One bilinear sample as RoiAlignPre stores it for RoiAlignPost: two rows, two columns and the four corner weights.
struct SampleRecord {
  int32_t low_row;
  int32_t low_column;
  int32_t high_row;
  int32_t high_column;
  float weights[4];  // (low, low), (low, high), (high, low), (high, high)
};
static_assert(sizeof(SampleRecord) == 32);

inline constexpr uint32_t kMostSamplesPerBin = 65536;

struct Bins {
  float y0, x0;        // where the ROI starts in the map
  float hstep, wstep;  // the size of a bin
  uint32_t sh, sw;     // samples along each axis of a bin
};

enum class RoiFault { kNone, kNegativeSize, kTooManySamples };

struct Ratios {
  float height, width;
};

// The bins of a ROI for a grid of ph x pw, with the sampling counts that the graph asks for.
inline RoiFault bins_of(const std::array<float, 4>& roi, Ratios ratios, uint32_t ph, uint32_t pw, int32_t sh_asked,
                        int32_t sw_asked, Bins& bins) {
  const float inv_w = 1.0f / ratios.width, inv_h = 1.0f / ratios.height;
  const float x0 = roi[0] * inv_w, y0 = roi[1] * inv_h, xe = roi[2] * inv_w, ye = roi[3] * inv_h;
  if (xe - x0 < 0 || ye - y0 < 0) return RoiFault::kNegativeSize;
  const float rh = std::max(ye - y0, 1.0f), rw = std::max(xe - x0, 1.0f);
  bins.y0 = y0, bins.x0 = x0;
  bins.hstep = rh / static_cast<float>(ph);
  bins.wstep = rw / static_cast<float>(pw);
  const auto count = [](int32_t asked, float step) -> std::optional<uint32_t> {
    if (asked > 0) return static_cast<uint32_t>(asked);
    const float up = std::ceil(step);
    if (!(up <= static_cast<float>(kMostSamplesPerBin))) return std::nullopt;
    return static_cast<uint32_t>(up);
  };
  const std::optional<uint32_t> sh = count(sh_asked, bins.hstep), sw = count(sw_asked, bins.wstep);
  if (!sh || !sw || uint64_t{*sh} * *sw > kMostSamplesPerBin) return RoiFault::kTooManySamples;
  bins.sh = *sh, bins.sw = *sw;
  return RoiFault::kNone;
}

// The sample of bin (i, j) at sample (iy, ix), placed directly rather than stepped, with its weights: zero outside
// [-1, H] x [-1, W].
inline SampleRecord sample_at(const Bins& bins, uint32_t i, uint32_t j, uint32_t iy, uint32_t ix, uint32_t height,
                              uint32_t width) {
  const float y = (bins.y0 + static_cast<float>(i) * bins.hstep) +
                  ((static_cast<float>(iy) + 0.5f) * bins.hstep) / static_cast<float>(bins.sh);
  const float x = (bins.x0 + static_cast<float>(j) * bins.wstep) +
                  ((static_cast<float>(ix) + 0.5f) * bins.wstep) / static_cast<float>(bins.sw);
  // Cut to the map before becoming integers; positions beyond it are limited to its edge anyway.
  const auto cut = [](float v, uint32_t size) { return std::trunc(std::clamp(v, -1.0f, static_cast<float>(size))); };
  const auto limit = [](float v, uint32_t size) {
    const float last = static_cast<float>(size) - 1.0f;
    return static_cast<int32_t>(v >= last ? last : v > 0 ? v : 0.0f);
  };
  const float yt = cut(y, height), xt = cut(x, width);
  SampleRecord record{limit(yt, height), limit(xt, width), limit(yt + 1, height), limit(xt + 1, width), {}};
  if (y < -1 || y > static_cast<float>(height) || x < -1 || x > static_cast<float>(width)) return record;
  const float ly = y - static_cast<float>(record.low_row), hy = 1 - ly;
  const float lx = x - static_cast<float>(record.low_column), hx = 1 - lx;
  record.weights[0] = hy * hx, record.weights[1] = hy * lx, record.weights[2] = ly * hx, record.weights[3] = ly * lx;
  return record;
}

}  // namespace kivra::roi
