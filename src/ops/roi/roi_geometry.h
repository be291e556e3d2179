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

// One axis of a sample: the rows (or columns) it lies between, limited to the map, and its weights towards each.
// Outside [-1, size] a sample weighs nothing.
struct AxisSample {
  int32_t low, high;
  float toward_high, toward_low;
  bool outside;
};

// The axis of sample `index` of `count` in bin `bin`, placed directly rather than stepped.
inline AxisSample axis_sample(float start, float step, uint32_t bin, uint32_t index, uint32_t count, uint32_t size) {
  const float v = (start + static_cast<float>(bin) * step) +
                  ((static_cast<float>(index) + 0.5f) * step) / static_cast<float>(count);
  // Cut to the map before becoming integers; positions beyond it are limited to its edge anyway.
  const float cut = std::trunc(std::clamp(v, -1.0f, static_cast<float>(size)));
  const auto limit = [&](float u) {
    const float last = static_cast<float>(size) - 1.0f;
    return static_cast<int32_t>(u >= last ? last : u > 0 ? u : 0.0f);
  };
  AxisSample axis{limit(cut), limit(cut + 1), 0, 0, v < -1 || v > static_cast<float>(size)};
  axis.toward_high = v - static_cast<float>(axis.low);
  axis.toward_low = 1 - axis.toward_high;
  return axis;
}

// The sample of a row axis and a column axis.
inline SampleRecord sample_of(const AxisSample& y, const AxisSample& x) {
  SampleRecord record{y.low, x.low, y.high, x.high, {}};
  if (y.outside || x.outside) return record;
  record.weights[0] = y.toward_low * x.toward_low, record.weights[1] = y.toward_low * x.toward_high;
  record.weights[2] = y.toward_high * x.toward_low, record.weights[3] = y.toward_high * x.toward_high;
  return record;
}

// The sample of bin (i, j) at sample (iy, ix), with its weights.
inline SampleRecord sample_at(const Bins& bins, uint32_t i, uint32_t j, uint32_t iy, uint32_t ix, uint32_t height,
                              uint32_t width) {
  return sample_of(axis_sample(bins.y0, bins.hstep, i, iy, bins.sh, height),
                   axis_sample(bins.x0, bins.wstep, j, ix, bins.sw, width));
}

// The samples of every bin of a ROI, from axes found once for each row and each column of samples where they are few
// enough to keep, else one by one.
class RoiSamples {
 public:
  static constexpr uint32_t kKept = 256;  // axis samples along each of the rows and the columns

  RoiSamples(const Bins& bins, uint32_t ph, uint32_t pw, uint32_t height, uint32_t width)
      : bins_(bins), height_(height), width_(width) {
    kept_ = uint64_t{ph} * bins.sh <= kKept && uint64_t{pw} * bins.sw <= kKept;
    if (!kept_) return;
    for (uint32_t i = 0; i < ph; ++i) {
      for (uint32_t iy = 0; iy < bins.sh; ++iy)
        rows_[i * bins.sh + iy] = axis_sample(bins.y0, bins.hstep, i, iy, bins.sh, height);
    }
    for (uint32_t j = 0; j < pw; ++j) {
      for (uint32_t ix = 0; ix < bins.sw; ++ix)
        columns_[j * bins.sw + ix] = axis_sample(bins.x0, bins.wstep, j, ix, bins.sw, width);
    }
  }

  // Whether the axes are kept; then row sample iy of bin row i, and column sample ix of bin column j.
  bool kept() const { return kept_; }
  const AxisSample& row_axis(uint32_t i, uint32_t iy) const { return rows_[i * bins_.sh + iy]; }
  const AxisSample& column_axis(uint32_t j, uint32_t ix) const { return columns_[j * bins_.sw + ix]; }

  // Sample k of bin (i, j), row by row.
  SampleRecord at(uint32_t i, uint32_t j, uint32_t k) const {
    const uint32_t iy = k / bins_.sw, ix = k % bins_.sw;
    if (!kept_) return sample_at(bins_, i, j, iy, ix, height_, width_);
    return sample_of(rows_[i * bins_.sh + iy], columns_[j * bins_.sw + ix]);
  }

 private:
  Bins bins_;
  uint32_t height_, width_;
  bool kept_;
  std::array<AxisSample, kKept> rows_, columns_;
};

}  // namespace kivra::roi
