// RoiAlign: every region of interest cut out of a feature map [N, H, W, C] and resampled to a grid of PH x PW bins,
// each the average of its bilinear samples, into [R, PH, PW, C].
//
// Two paths share the geometry of roi_geometry.h:
// - on tensors of any type, values are read and written as reals through their interfaces, and a bin's samples are
//   found by stepping from its first by the sample spacing, as long as they stay inside the bin;
// - on 8-bit and 16-bit maps in blocks, every sample is placed directly, its weights are quantized (to 255 or to
//   1024), the codes are summed in 32 bits, and one fixed-point factor per ROI turns a bin's sum into output codes.
//   A ROI whose factor would not fit below 2^31 takes the first path.
//
// RoiAlignPre writes the samples of every ROI as a table of 32-byte records, and RoiAlignPost reads them back in
// place of placing them itself; the reference forms of both compute what RoiAlign does (Pre writes nothing).
//
// Refused, with 255 and a line: a ROI that ends before it starts, a batch index outside the map, a ROI that needs
// more than 65,536 samples a bin, operands too small for the ROIs, and a table that does not hold what Post reads.

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/arithmetic.h"
#include "kernels/fixed_point.h"
#include "kernels/sum_requantize.h"
#include "ops/roi/roi_geometry.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using roi::Bins;
using roi::RoiFault;
using roi::SampleRecord;

constexpr const char* kSource = "roi_align";

GraphStatus refused(int line, const char* why) {
  return KIVRA_FAIL(GraphStatus::Failed, kSource, line, "RoiAlign: %s\n", why);
}

struct Accumulators {
  WorkArea<float> reals;
  WorkArea<int32_t> sums;
};

// The sums cover whole blocks of channels, which the 8-bit path sums block by block. A map without elements has no
// channels to sum, whatever its depth claims.
Accumulators plan_accumulators(Tensor&, const Tensor& feature) {
  const size_t channels = std::min<size_t>(feature.dim(3), stored_values(feature));
  return {WorkArea<float>(channels), WorkArea<int32_t>((channels + 31) / 32 * 32)};
}

// What every form reads besides the map and the ROIs.
struct RoiParameters {
  size_t count;  // R
  roi::Ratios ratios;
  int32_t sh, sw;
};

std::optional<RoiParameters> read_parameters(const Tensor& rois, const Tensor& ratios, const Tensor& sh,
                                             const Tensor& sw) {
  if (rois.dim(3) < 4 || ratios.dim(3) < 2 || !rois.layout().has_storage() || !ratios.layout().has_storage() ||
      ratios.element_count() == 0) {
    return std::nullopt;
  }
  const std::optional<int32_t> h = try_scalar<int32_t>(sh), w = try_scalar<int32_t>(sw);
  if (!h || !w) return std::nullopt;
  const auto ratio = [&](Coord d) { return ratios.interface().read(ratios.element_addr(0, 0, 0, d)); };
  // ROIs that hold no elements are none, whatever their third dimension says.
  const size_t count = rois.element_count() == 0 ? 0 : rois.dim(2);
  return RoiParameters{count, {ratio(0), ratio(1)}, *h, *w};
}

std::array<float, 4> roi_at(const Tensor& rois, size_t r) {
  std::array<float, 4> roi;
  for (Coord k = 0; k < 4; ++k) roi[k] = rois.interface().read(rois.element_addr(0, 0, static_cast<Coord>(r), k));
  return roi;
}

// The bins of ROI r, or the status of its refusal.
GraphStatus find_bins(const Tensor& rois, const RoiParameters& p, size_t r, uint32_t ph, uint32_t pw, Bins& bins) {
  switch (roi::bins_of(roi_at(rois, r), p.ratios, ph, pw, p.sh, p.sw, bins)) {
    case RoiFault::kNegativeSize:
      return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "RoiAlign: Rois must have non negative size\n");
    case RoiFault::kTooManySamples:
      return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "RoiAlign: ROI %zu needs more than %u samples a bin\n",
                        r, roi::kMostSamplesPerBin);
    case RoiFault::kNone:
      break;
  }
  return GraphStatus::Ok;
}

std::optional<uint32_t> batch_of(const Tensor& batches, size_t r, uint32_t maps) {
  const std::optional<int32_t> b = try_scalar<int32_t>(batches, r);
  if (!b || static_cast<uint32_t>(*b) >= maps) return std::nullopt;
  return static_cast<uint32_t>(*b);
}

GraphStatus bad_batch() {
  return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__, "RoiAlign: Batch indice out of range\n");
}

// Whether the map can be sampled and the output holds every ROI's grid.
GraphStatus check_shapes(const Tensor& out, const Tensor& feature, size_t rois) {
  if (rois == 0) return GraphStatus::Ok;
  if (!out.layout().has_storage() || !feature.layout().has_storage()) {
    return refused(__LINE__, "the map and the output must hold elements");
  }
  if (feature.dim(1) == 0 || feature.dim(2) == 0) return refused(__LINE__, "the feature map is empty");
  if (out.dim(0) < rois || out.dim(3) < feature.dim(3)) return refused(__LINE__, "the output does not hold every ROI");
  return GraphStatus::Ok;
}

// ---- Reals, through the tensors' interfaces.

void align_reals(std::span<float> acc, Tensor& out, const Tensor& feature, uint32_t b, const Bins& bins, size_t r) {
  const uint32_t height = feature.dim(1), width = feature.dim(2), channels = feature.dim(3);
  const float fh = static_cast<float>(height), fw = static_cast<float>(width);
  const float hbin = bins.hstep / static_cast<float>(bins.sh), wbin = bins.wstep / static_cast<float>(bins.sw);
  const float n = static_cast<float>(bins.sh * bins.sw);
  const auto read = [&](uint32_t y, uint32_t x, uint32_t c) {
    return feature.interface().read(feature.element_addr(b, y, x, c));
  };
  const auto sample = [&](float y, float x) {
    float w[4] = {};
    uint32_t rows[2] = {0, 0}, columns[2] = {0, 0};
    if (!(y < -1 || y > fh || x < -1 || x > fw)) {
      const float yl = std::max(std::floor(y), 0.0f), xl = std::max(std::floor(x), 0.0f);
      const float ly = y - yl, hy = 1 - ly, lx = x - xl, hx = 1 - lx;
      rows[0] = std::min(static_cast<uint32_t>(yl), height - 1), rows[1] = std::min(rows[0] + 1, height - 1);
      columns[0] = std::min(static_cast<uint32_t>(xl), width - 1), columns[1] = std::min(columns[0] + 1, width - 1);
      w[0] = hx * hy, w[1] = lx * hy, w[2] = ly * hx, w[3] = lx * ly;
    }
    for (uint32_t c = 0; c < channels; ++c) {
      acc[c] += w[0] * read(rows[0], columns[0], c);
      acc[c] += w[1] * read(rows[0], columns[1], c);
      acc[c] += w[2] * read(rows[1], columns[0], c);
      acc[c] += w[3] * read(rows[1], columns[1], c);
    }
  };
  for (uint32_t i = 0; i < out.dim(1); ++i) {
    for (uint32_t j = 0; j < out.dim(2); ++j) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const float hstart = bins.y0 + bins.hstep * static_cast<float>(i);
      const float hend = bins.y0 + bins.hstep * static_cast<float>(i + 1);
      const float wstart = bins.x0 + bins.wstep * static_cast<float>(j);
      const float wend = bins.x0 + bins.wstep * static_cast<float>(j + 1);
      // Stepping ends where a step no longer moves the position, as on a ROI far from the origin.
      for (float y = hstart + hbin / 2; y < hend;) {
        for (float x = wstart + wbin / 2; x < wend;) {
          sample(y, x);
          const float next = x + wbin;
          if (!(next > x)) break;
          x = next;
        }
        const float next = y + hbin;
        if (!(next > y)) break;
        y = next;
      }
      for (uint32_t c = 0; c < channels; ++c) {
        out.set_float(static_cast<Coord>(r), static_cast<Coord>(i), static_cast<Coord>(j), static_cast<Coord>(c),
                      acc[c] / n);
      }
    }
  }
}

GraphStatus roi_align_reals(const Accumulators& room, Tensor& out, const Tensor& feature, const Tensor& rois,
                            const TensorOf<int32_t>& batches, const Tensor& ratios, const TensorOf<int32_t>& sh,
                            const TensorOf<int32_t>& sw) {
  const std::optional<RoiParameters> p = read_parameters(rois, ratios, sh, sw);
  if (!p) return refused(__LINE__, "ROIs need 4 coordinates, and ratios 2 values");
  if (const GraphStatus status = check_shapes(out, feature, p->count); failed(status)) return status;
  for (size_t r = 0; r < p->count; ++r) {
    Bins bins;
    if (const GraphStatus status = find_bins(rois, *p, r, out.dim(1), out.dim(2), bins); failed(status)) return status;
    const std::optional<uint32_t> b = batch_of(batches, r, feature.dim(0));
    if (!b) return bad_batch();
    align_reals(room.reals.part(OsS{}), out, feature, *b, bins, r);
  }
  return GraphStatus::Ok;
}

GraphStatus roi_align_reals_post(const Accumulators& room, Tensor& out, const Tensor& feature, const Tensor& rois,
                                 const TensorOf<int32_t>& batches, const Tensor& ratios, const TensorOf<int32_t>& sh,
                                 const TensorOf<int32_t>& sw, const Tensor&, const TensorOf<int32_t>&) {
  return roi_align_reals(room, out, feature, rois, batches, ratios, sh, sw);
}

GraphStatus roi_align_reals_pre(TensorOf<int32_t>&, const Tensor&, const Tensor&, const Tensor&,
                                const TensorOf<int32_t>&, const TensorOf<int32_t>&, const Tensor&, const Tensor&) {
  return GraphStatus::Ok;
}

// ---- Codes in blocks.

template <typename Code>
struct Quantized {
  static constexpr float kWeightScale = sizeof(Code) == 1 ? 255.0f : 1024.0f;
  static constexpr int32_t kLargestWeight = sizeof(Code) == 1 ? 255 : 65535;
  static constexpr float kRange = sizeof(Code) == 1 ? 1.0f / 255.0f : 1.0f / 1024.0f;
  // Channels of one block lie one element apart, or two for 16-bit codes, whose columns interleave in pairs.
  static constexpr size_t kChannelStride = sizeof(Code) == 1 ? 1 : 2;
};

// The factor that takes a bin's sum to output codes, or nothing where it would not fit below 2^31.
template <typename Code>
std::optional<int32_t> sum_factor(const Tensor& out, const Tensor& feature, uint32_t samples) {
  const float m =
      ((feature.interface_scale() * Quantized<Code>::kRange) / static_cast<float>(samples)) / out.interface_scale();
  const float scaled = m * 2147483648.0f + 0.5f;
  if (!(scaled < 2147483648.0f)) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(scaled));
}

template <typename Code>
bool record_inside(const SampleRecord& s, const Tensor& map) {
  const auto inside = [](int32_t v, uint32_t size) { return v >= 0 && static_cast<uint32_t>(v) < size; };
  return inside(s.low_row, map.dim(1)) && inside(s.high_row, map.dim(1)) && inside(s.low_column, map.dim(2)) &&
         inside(s.high_column, map.dim(2));
}

// Where the channels of a pixel lie: through the tensor's image when its channels start on a block's first, else
// through its element addresses (slowly, channel by channel).
template <typename Code>
class ChannelReader {
 public:
  ChannelReader(const CroutonTensor<Code>& map, uint32_t b)
      : map_(map), b_(b), image_(has_images(map) ? std::optional(image_of(map, b)) : std::nullopt) {}

  // count(c) channels from c on lie `kChannelStride` elements apart from the pointer that run(y, x, c) answers.
  uint32_t run_length(uint32_t c) const { return std::min<uint32_t>(32 - (c + map_.pad(3)) % 32, map_.dim(3) - c); }
  const Code* run(const typename ImageOf<Code>::Pixel* pixel, uint32_t y, uint32_t x, uint32_t c) const {
    return image_ ? pixel->chunk(c / 32) : &map_.at(b_, y, x, c);
  }
  std::optional<typename ImageOf<Code>::Pixel> pixel(uint32_t y, uint32_t x) const {
    if (!image_) return std::nullopt;
    return image_->pixel(y, x);
  }

 private:
  const CroutonTensor<Code>& map_;
  uint32_t b_;
  std::optional<ImageOf<Code>> image_;
};

// A weight as an integer: rounded half away from zero, limited to 0 and the largest weight. Only positive weights
// count, so floor and fraction round them, exactly and with no call.
template <typename Code>
uint32_t quantized_weight(float weight) {
  using Q = Quantized<Code>;
  const float scaled = weight * Q::kWeightScale;
  if (!(scaled > 0)) return 0;
  if (scaled >= static_cast<float>(Q::kLargestWeight)) return Q::kLargestWeight;
  const float whole = std::floor(scaled);
  return static_cast<uint32_t>(whole) + (scaled - whole >= 0.5f ? 1 : 0);
}

// A sample's corners, and their weights quantized.
template <typename Code>
struct Corners {
  uint32_t weights[4];  // quantized
  int32_t offset_sum;   // their sum times the zero offset, in 32 bits
  uint32_t rows[4], columns[4];
};

template <typename Code>
Corners<Code> corners_of(const SampleRecord& s, const CroutonTensor<Code>& map) {
  Corners<Code> c{{},
                  0,
                  {uint32_t(s.low_row), uint32_t(s.low_row), uint32_t(s.high_row), uint32_t(s.high_row)},
                  {uint32_t(s.low_column), uint32_t(s.high_column), uint32_t(s.low_column), uint32_t(s.high_column)}};
  for (size_t i = 0; i < 4; ++i) c.weights[i] = quantized_weight<Code>(s.weights[i]);
  const uint32_t total = c.weights[0] + c.weights[1] + c.weights[2] + c.weights[3];
  c.offset_sum = static_cast<int32_t>(total * static_cast<uint32_t>(map.interface_offset()));
  return c;
}

// Adds one sample's weighted codes, less its weights times the zero offset, to every channel's sum: 8-bit sums are
// first lowered by that product with saturation and then take the products with wrap-around, 16-bit ones take the
// difference of both with saturation.
template <typename Code>
void add_sample(std::span<int32_t> acc, const ChannelReader<Code>& reader, const CroutonTensor<Code>& map,
                const SampleRecord& s) {
  using Q = Quantized<Code>;
  const Corners<Code> corners = corners_of(s, map);
  const uint32_t* wq = corners.weights;
  const int32_t offset_sum = corners.offset_sum;
  const uint32_t* rows = corners.rows;
  const uint32_t* columns = corners.columns;
  std::optional<typename ImageOf<Code>::Pixel> pixels[4];
  for (size_t k = 0; k < 4; ++k) pixels[k] = reader.pixel(rows[k], columns[k]);
  const uint32_t channels = map.dim(3);
  for (uint32_t c = 0; c < channels;) {
    const uint32_t run = reader.run_length(c);
    const Code* p[4];
    for (size_t k = 0; k < 4; ++k) p[k] = reader.run(pixels[k] ? &*pixels[k] : nullptr, rows[k], columns[k], c);
    int32_t* sums = acc.data() + c;
    for (uint32_t i = 0; i < run; ++i) {
      const size_t at = i * Q::kChannelStride;
      const uint32_t products = wq[0] * p[0][at] + wq[1] * p[1][at] + wq[2] * p[2][at] + wq[3] * p[3][at];
      if constexpr (sizeof(Code) == 1) {
        sums[i] = static_cast<int32_t>(static_cast<uint32_t>(saturating_sub(sums[i], offset_sum)) + products);
      } else {
        sums[i] = saturating_add(sums[i], static_cast<int32_t>(products - static_cast<uint32_t>(offset_sum)));
      }
    }
    c += run;
  }
}

// The corners of a sample of 8-bit codes in an image, with their weights, as two pairs, and the weights' sum times
// the zero offset added to `offsets`. False where a corner lies outside the map.
bool corner_pixels(const SampleRecord& s, const ChannelReader<uint8_t>& reader, const CroutonTensor<uint8_t>& map,
                   PixelPair* pairs, int64_t& offsets) {
  if (!record_inside<uint8_t>(s, map)) return false;
  const Corners<uint8_t> corners = corners_of(s, map);
  for (size_t q = 0; q < 4; ++q) {
    pairs[q / 2].pixels[q % 2] = *reader.pixel(corners.rows[q], corners.columns[q]);
    pairs[q / 2].weights[q % 2] = static_cast<int16_t>(corners.weights[q]);
  }
  offsets += corners.offset_sum;
  return true;
}

// A cell of at most this many samples may have the weights of the pixels that its samples share added up.
constexpr uint32_t kMergedSamples = 16;

// The same for the samples of a ROI whose axes are kept: where the corners of each row and each column of samples
// lie in the image is found once for the ROI.
//
// Neighbouring samples of a cell often share corner pixels. Where a bin's samples reach no more than four rows (and
// four columns) of a map that has four at least, a cell can add up the weights of each of its pixels first and sum
// each pixel once. The sums are exact integers far from the ends of 32 bits, so this changes no bit of them, and a
// pixel's weights (at most four of 255 for each of 16 samples) stay within 16 bits.
class AxisCorners {
 public:
  AxisCorners(const roi::RoiSamples& samples, const Bins& bins, uint32_t ph, uint32_t pw,
              const CroutonTensor<uint8_t>& map, uint32_t b)
      : samples_(samples),
        sh_(bins.sh),
        sw_(bins.sw),
        offset_(static_cast<uint32_t>(map.interface_offset())),
        image_(image_of(map, b)) {
    // The ends of every sample of `bins` x `per_bin` along one axis of `size`, whose place place_of(v) gives, and the
    // span of each bin.
    const auto find = [](Ends* ends, Span* spans, uint32_t bins, uint32_t per_bin, uint32_t size, auto axis_of,
                         auto place_of) {
      const auto inside = [&](int32_t v) { return v >= 0 && static_cast<uint32_t>(v) < size; };
      for (uint32_t bin = 0; bin < bins; ++bin, ends += per_bin) {
        Span& span = spans[bin];
        span.first = UINT32_MAX;
        uint32_t last = 0;
        span.merges = true;
        for (uint32_t index = 0; index < per_bin; ++index) {
          const roi::AxisSample& axis = axis_of(bin, index);
          Ends& end = ends[index];
          end.inside = inside(axis.low) && inside(axis.high);
          span.merges = span.merges && end.inside;
          if (!end.inside) continue;
          end.set(place_of(uint32_t(axis.low)), place_of(uint32_t(axis.high)));
          span.first = std::min({span.first, uint32_t(axis.low), uint32_t(axis.high)});
          last = std::max({last, uint32_t(axis.low), uint32_t(axis.high)});
          // Outside the map a sample weighs nothing.
          end.toward_low = axis.outside ? 0.0f : axis.toward_low;
          end.toward_high = axis.outside ? 0.0f : axis.toward_high;
        }
        // The span starts early enough for all of its rows (or columns) to lie inside the map.
        span.merges = span.merges && last - span.first < kSpan && size >= kSpan;
        if (!span.merges) continue;
        span.first = std::min(span.first, size - kSpan);
        for (uint32_t index = 0; index < per_bin; ++index) {
          const roi::AxisSample& axis = axis_of(bin, index);
          ends[index].low_index = static_cast<uint8_t>(uint32_t(axis.low) - span.first);
          ends[index].high_index = static_cast<uint8_t>(uint32_t(axis.high) - span.first);
        }
      }
    };
    find(
        rows_.data(), row_spans_.data(), ph, bins.sh, map.dim(1),
        [&](uint32_t i, uint32_t iy) -> const roi::AxisSample& { return samples.row_axis(i, iy); },
        [&](uint32_t y) { return image_.row(y); });
    find(
        columns_.data(), column_spans_.data(), pw, bins.sw, map.dim(2),
        [&](uint32_t j, uint32_t ix) -> const roi::AxisSample& { return samples.column_axis(j, ix); },
        [&](uint32_t x) { return image_.column(x); });
  }

  bool operator()(uint32_t i, uint32_t j, uint32_t k, PixelPair* pairs, int64_t& offsets) const {
    const uint32_t iy = k / sw_, ix = k % sw_;
    const Ends& row = rows_[i * sh_ + iy];
    const Ends& column = columns_[j * sw_ + ix];
    if (!row.inside || !column.inside) return false;
    const SampleRecord s = roi::sample_of(samples_.row_axis(i, iy), samples_.column_axis(j, ix));
    const AddressMap::Place places[4] = {row.low() + column.low(), row.low() + column.high(), row.high() + column.low(),
                                         row.high() + column.high()};
    uint32_t total = 0;
    for (size_t q = 0; q < 4; ++q) {
      const uint32_t weight = quantized_weight<uint8_t>(s.weights[q]);
      total += weight;
      pairs[q / 2].pixels[q % 2] = image_.pixel(places[q]);
      pairs[q / 2].weights[q % 2] = static_cast<int16_t>(weight);
    }
    offsets += static_cast<int32_t>(total * offset_);
    return true;
  }

  // Whether cell (i, j) can add up the weights of its pixels.
  bool merges(uint32_t i, uint32_t j) const {
    return sh_ * sw_ <= kMergedSamples && row_spans_[i].merges && column_spans_[j].merges;
  }

  // The pixels of cell (i, j) that weigh something, each once with the sum of its weights, in pairs (the last one's
  // second pixel weighing nothing where they are odd in number); answers how many pairs. `less` becomes the weights'
  // sum times the zero offset.
  size_t merged(uint32_t i, uint32_t j, PixelPair* pairs, int32_t& less) const {
    std::array<uint16_t, kSpan * kSpan> weights{};
    uint32_t total = 0;
    for (uint32_t iy = 0; iy < sh_; ++iy) {
      const Ends& row = rows_[i * sh_ + iy];
      for (uint32_t ix = 0; ix < sw_; ++ix) {
        const Ends& column = columns_[j * sw_ + ix];
        const auto add = [&](uint32_t r, uint32_t c, float weight) {
          const uint32_t q = quantized_weight<uint8_t>(weight);
          weights[r * kSpan + c] = static_cast<uint16_t>(weights[r * kSpan + c] + q);
          total += q;
        };
        add(row.low_index, column.low_index, row.toward_low * column.toward_low);
        add(row.low_index, column.high_index, row.toward_low * column.toward_high);
        add(row.high_index, column.low_index, row.toward_high * column.toward_low);
        add(row.high_index, column.high_index, row.toward_high * column.toward_high);
      }
    }
    less = static_cast<int32_t>(total * offset_);
    AddressMap::Place row_places[kSpan], column_places[kSpan];
    for (uint32_t k = 0; k < kSpan; ++k) {
      row_places[k] = image_.row(row_spans_[i].first + k);
      column_places[k] = image_.column(column_spans_[j].first + k);
    }
    // Every pixel is written, and the count moves on past those that weigh something: which they are changes from
    // cell to cell, and would defeat a branch.
    size_t count = 0;
    for (uint32_t at = 0; at < kSpan * kSpan; ++at) {
      PixelPair& pair = pairs[count / 2];
      pair.pixels[count % 2] = image_.pixel(row_places[at / kSpan] + column_places[at % kSpan]);
      pair.weights[count % 2] = static_cast<int16_t>(weights[at]);
      count += weights[at] != 0;
    }
    if (count % 2 != 0) pairs[count / 2].pixels[1] = pairs[count / 2].pixels[0], pairs[count / 2].weights[1] = 0;
    return (count + 1) / 2;
  }

 private:
  static constexpr uint32_t kSpan = 4;  // rows or columns that a merging bin's samples may reach

  // Left uninitialized, so that a ROI sets up only the entries that its axes use.
  struct Ends {
    struct Part {
      ptrdiff_t entry, offset;
    } low_part, high_part;
    float toward_low, toward_high;  // 0 outside the map
    uint8_t low_index, high_index;  // from the first row or column of the bin's span, where the bin merges
    bool inside;
    AddressMap::Place low() const { return {low_part.entry, low_part.offset}; }
    AddressMap::Place high() const { return {high_part.entry, high_part.offset}; }
    void set(const AddressMap::Place& low, const AddressMap::Place& high) {
      low_part = {low.entry, low.offset}, high_part = {high.entry, high.offset};
    }
  };
  struct Span {
    uint32_t first;  // row or column, from which the bin's samples reach at most kSpan inside the map
    bool merges;
  };

  const roi::RoiSamples& samples_;
  uint32_t sh_, sw_;
  uint32_t offset_;
  ImageOf<uint8_t> image_;
  std::array<Ends, roi::RoiSamples::kKept> rows_, columns_;
  std::array<Span, roi::RoiSamples::kKept> row_spans_, column_spans_;
};

// One cell of 8-bit codes in images, whose sums cannot overflow: the samples' corners are found once, then each block
// of 32 channels takes all their products in vectors, and goes straight to output codes. corners(k, pairs, offsets)
// gives sample k's corners as two pairs and adds its weights' sum times the zero offset, as corner_pixels does; false
// where a sample lies outside the map.
template <typename CornersOf>
bool align_cell_by_block(std::span<int32_t> acc, const ImageOf<uint8_t>::Pixel& cell, const CroutonTensor<uint8_t>& map,
                         uint32_t samples, int32_t factor, int32_t out_offset, CornersOf corners) {
  constexpr uint32_t kBatch = 16;
  const uint32_t channels = map.dim(3), chunks = (channels + 31) / 32;
  if (samples == 0) std::fill_n(acc.begin(), size_t{chunks} * 32, 0);
  int64_t offsets = 0;
  for (uint32_t first = 0; first < samples; first += kBatch) {
    const uint32_t count = std::min(kBatch, samples - first);
    PixelPair batch[2 * kBatch];
    for (uint32_t k = 0; k < count; ++k) {
      if (!corners(first + k, batch + 2 * k, offsets)) return false;
    }
    // A cell of few samples goes from its corners to its codes with no sums in memory.
    if (samples <= kBatch) {
      pair_codes(batch, 2 * count, channels, static_cast<int32_t>(offsets), factor, out_offset, cell);
      return true;
    }
    add_pair_sums(batch, 2 * count, chunks, acc.data(), first == 0);
  }
  for (uint32_t c = 0; c < chunks; ++c) {
    requantize_q31_to_codes(acc.data() + size_t{c} * 32, static_cast<int32_t>(offsets), factor, out_offset,
                            cell.chunk(c), std::min<uint32_t>(32, channels - c * 32));
  }
  return true;
}

// One cell's sums as output codes: requantized by the ROI's factor, and for 8-bit codes the low 16 bits kept before
// the codes' range. The sums are overwritten.
template <typename Code>
Code code_of(int32_t v) {
  if constexpr (sizeof(Code) == 1) {
    return static_cast<Code>(std::clamp<int32_t>(static_cast<int16_t>(v), 0, 255));
  } else {
    return static_cast<Code>(std::clamp<int32_t>(v, 0, 65535));
  }
}

template <typename Code>
void write_cell(CroutonTensor<Code>& out, const std::optional<ImageOf<Code>>& image, std::span<int32_t> acc,
                int32_t factor, size_t r, uint32_t i, uint32_t j, uint32_t channels) {
  if (!image) {
    requantize_q31(acc.data(), acc.data(), channels, factor, out.interface_offset());
    for (uint32_t c = 0; c < channels; ++c) out.at(static_cast<Coord>(r), i, j, c) = code_of<Code>(acc[c]);
    return;
  }
  if constexpr (sizeof(Code) == 2) requantize_q31(acc.data(), acc.data(), channels, factor, out.interface_offset());
  const auto pixel = image->pixel(i, j);
  for (uint32_t c = 0; c < channels; c += 32) {
    Code* codes = pixel.chunk(c / 32);
    const uint32_t run = std::min<uint32_t>(32, channels - c);
    if constexpr (sizeof(Code) == 1) {
      requantize_q31_to_codes(acc.data() + c, 0, factor, out.interface_offset(), codes, run);
    } else {
      for (uint32_t k = 0; k < run; ++k) codes[k * Quantized<Code>::kChannelStride] = code_of<Code>(acc[c + k]);
    }
  }
}

// The samples of one ROI, from sample(i, j, index) for the index-th sample of bin (i, j); false where one lies
// outside the map.
template <typename Code, typename Sample>
bool align_codes(std::span<int32_t> acc, CroutonTensor<Code>& out, const CroutonTensor<Code>& map, uint32_t b, size_t r,
                 uint32_t samples, int32_t factor, Sample sample, const AxisCorners* axis_corners = nullptr) {
  const uint32_t channels = map.dim(3);
  const ChannelReader<Code> reader(map, b);
  const auto image = has_images(out) ? std::optional(image_of(out, static_cast<Coord>(r))) : std::nullopt;
  // 8-bit sums of few samples stay far from the ends of 32 bits, so that saturation can never act.
  const uint64_t largest_step = 4 * 255 * (255 + static_cast<uint64_t>(std::abs(int64_t{map.interface_offset()})));
  const bool by_block =
      sizeof(Code) == 1 && image && has_images(map) && uint64_t{samples} * largest_step < (uint64_t{1} << 31);
  for (uint32_t i = 0; i < out.dim(1); ++i) {
    for (uint32_t j = 0; j < out.dim(2); ++j) {
      if constexpr (sizeof(Code) == 1) {
        if (by_block && axis_corners && axis_corners->merges(i, j)) {
          PixelPair pairs[2 * kMergedSamples];
          int32_t less;
          const size_t count = axis_corners->merged(i, j, pairs, less);
          pair_codes(pairs, count, channels, less, factor, out.interface_offset(), image->pixel(i, j));
          continue;
        }
        if (by_block) {
          const auto corners = [&](uint32_t k, PixelPair* pairs, int64_t& offsets) {
            return axis_corners ? (*axis_corners)(i, j, k, pairs, offsets)
                                : corner_pixels(sample(i, j, k), reader, map, pairs, offsets);
          };
          if (!align_cell_by_block(acc, image->pixel(i, j), map, samples, factor, out.interface_offset(), corners)) {
            return false;
          }
          continue;
        }
      }
      std::fill_n(acc.begin(), channels, 0);
      for (uint32_t k = 0; k < samples; ++k) {
        const SampleRecord s = sample(i, j, k);
        if (!record_inside<Code>(s, map)) return false;
        add_sample(acc, reader, map, s);
      }
      write_cell(out, image, acc, factor, r, i, j, channels);
    }
  }
  return true;
}

// Where ROI r's table lies in a table tensor: one stride of words for each ROI, which must hold its records.
struct TableRows {
  size_t stride;  // words
  size_t rows;
};

TableRows table_rows(const Tensor& table) {
  return {table.dim(0) == 0 ? 0 : table.element_count() / table.dim(0), table.dim(0)};
}

constexpr size_t kRecordWords = sizeof(SampleRecord) / sizeof(int32_t);

template <typename Code, bool kFromTable>
GraphStatus align_all(const Accumulators& room, CroutonTensor<Code>& out, const CroutonTensor<Code>& map,
                      const Tensor& rois, const TensorOf<int32_t>& batches, const Tensor& ratios,
                      const TensorOf<int32_t>& sh, const TensorOf<int32_t>& sw, const Tensor* table_row,
                      const TensorOf<int32_t>* table) {
  const std::optional<RoiParameters> p = read_parameters(rois, ratios, sh, sw);
  if (!p) return refused(__LINE__, "ROIs need 4 coordinates, and ratios 2 values");
  if (const GraphStatus status = check_shapes(out, map, p->count); failed(status)) return status;
  for (size_t r = 0; r < p->count; ++r) {
    Bins bins;
    if (const GraphStatus status = find_bins(rois, *p, r, out.dim(1), out.dim(2), bins); failed(status)) return status;
    const std::optional<uint32_t> b = batch_of(batches, r, map.dim(0));
    if (!b) return bad_batch();
    const uint32_t samples = bins.sh * bins.sw;
    const std::optional<int32_t> factor = sum_factor<Code>(out, map, samples);
    if (!factor) {
      align_reals(room.reals.part(OsS{}), out, map, *b, bins, r);
      continue;
    }
    const std::span<int32_t> acc = room.sums.part(OsS{});
    bool inside = true;
    if constexpr (kFromTable) {
      const std::optional<int32_t> row = try_scalar<int32_t>(*table_row);
      const size_t index = !row || *row == -1 ? r : static_cast<size_t>(static_cast<uint32_t>(*row));
      const TableRows rows = table_rows(*table);
      const size_t words = size_t{out.dim(1)} * out.dim(2) * samples * kRecordWords;
      if (index >= rows.rows || rows.stride < words) {
        return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__,
                          "RoiAlign: the sample table holds no %zu words for table row %zu\n", words, index);
      }
      const int32_t* words_at = table->data() + index * rows.stride;
      inside = align_codes(acc, out, map, *b, r, samples, *factor, [&](uint32_t i, uint32_t j, uint32_t k) {
        SampleRecord s;
        std::memcpy(&s, words_at + ((size_t{i} * out.dim(2) + j) * samples + k) * kRecordWords, sizeof s);
        return s;
      });
    } else {
      const roi::RoiSamples roi_samples(bins, out.dim(1), out.dim(2), map.dim(1), map.dim(2));
      const auto sample = [&](uint32_t i, uint32_t j, uint32_t k) { return roi_samples.at(i, j, k); };
      if constexpr (sizeof(Code) == 1) {
        if (roi_samples.kept() && has_images(map)) {
          const AxisCorners corners(roi_samples, bins, out.dim(1), out.dim(2), map, *b);
          inside = align_codes(acc, out, map, *b, r, samples, *factor, sample, &corners);
        } else {
          inside = align_codes(acc, out, map, *b, r, samples, *factor, sample);
        }
      } else {
        inside = align_codes(acc, out, map, *b, r, samples, *factor, sample);
      }
    }
    if (!inside) return refused(__LINE__, "a sample of the table lies outside the feature map");
  }
  return GraphStatus::Ok;
}

template <typename Code>
GraphStatus roi_align_codes(const Accumulators& room, CroutonTensor<Code>& out, const CroutonTensor<Code>& map,
                            const Tensor& rois, const TensorOf<int32_t>& batches, const Tensor& ratios,
                            const TensorOf<int32_t>& sh, const TensorOf<int32_t>& sw) {
  return align_all<Code, false>(room, out, map, rois, batches, ratios, sh, sw, nullptr, nullptr);
}

template <typename Code>
GraphStatus roi_align_codes_post(const Accumulators& room, CroutonTensor<Code>& out, const CroutonTensor<Code>& map,
                                 const Tensor& rois, const TensorOf<int32_t>& batches, const Tensor& ratios,
                                 const TensorOf<int32_t>& sh, const TensorOf<int32_t>& sw, const Tensor& table_row,
                                 const TensorOf<int32_t>& table) {
  return align_all<Code, true>(room, out, map, rois, batches, ratios, sh, sw, &table_row, &table);
}

// The sample table of every ROI: PH x PW x sh x sw records at word r times the table's stride.
GraphStatus roi_align_pre(TensorOf<int32_t>& table, const Tensor& map, const Tensor& rois, const Tensor& ratios,
                          const TensorOf<int32_t>& sh, const TensorOf<int32_t>& sw, const Tensor& pooled_height,
                          const Tensor& pooled_width) {
  const std::optional<RoiParameters> p = read_parameters(rois, ratios, sh, sw);
  const std::optional<float> ph = try_scalar<float>(pooled_height), pw = try_scalar<float>(pooled_width);
  if (!p || !ph || !pw) return refused(__LINE__, "ROIs need 4 coordinates, and ratios and pooled sizes values");
  const auto cells = [](float v) { return v >= 1 && v <= 65536 ? static_cast<uint32_t>(v) : 0u; };
  const uint32_t rows = cells(*ph), columns = cells(*pw);
  const TableRows room = table_rows(table);
  for (size_t r = 0; r < p->count; ++r) {
    Bins bins;
    if (const GraphStatus status = find_bins(rois, *p, r, rows, columns, bins); failed(status)) return status;
    const uint32_t samples = bins.sh * bins.sw;
    const size_t words = size_t{rows} * columns * samples * kRecordWords;
    if (r >= room.rows || room.stride < words) {
      return KIVRA_FAIL(GraphStatus::Failed, kSource, __LINE__,
                        "RoiAlign: the sample table holds no room for ROI %zu\n", r);
    }
    int32_t* at = table.data() + r * room.stride;
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < columns; ++j) {
        for (uint32_t k = 0; k < samples; ++k, at += kRecordWords) {
          const SampleRecord s = roi::sample_at(bins, i, j, k / bins.sw, k % bins.sw, map.dim(1), map.dim(2));
          std::memcpy(at, &s, sizeof s);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

template <typename Code>
constexpr const OpFunction& kAlign = compiled_op<roi_align_codes<Code>, plan_accumulators>;
template <typename Code>
constexpr const OpFunction& kPost = compiled_op<roi_align_codes_post<Code>, plan_accumulators>;

constexpr OpVariant kVariants[] = {
    {compiled_op<roi_align_reals, plan_accumulators>, {"RoiAlign@t*3.fi.t.fi*2"}},
    {compiled_op<roi_align_reals_post, plan_accumulators>, {"RoiAlignPost@t*3.fi.t.fi*2.t.fi"}},
    {op<roi_align_reals_pre>, {"RoiAlignPre@fi.t*3.fi*2.t*2"}},
    {kAlign<uint8_t>, {"RoiAlign@{cB,CB}*2.t.fi.t.fi*2"}, op_flags::kVector},
    {kAlign<uint16_t>, {"RoiAlign@{cH,CH}*2.t.fi.t.fi*2"}, op_flags::kVector},
    {kPost<uint8_t>, {"RoiAlignPost@{cB,CB}*2.t.fi.t.fi*2.t.fi"}, op_flags::kVector},
    {kPost<uint16_t>, {"RoiAlignPost@{cH,CH}*2.t.fi.t.fi*2.t.fi"}, op_flags::kVector},
    {op<roi_align_pre>, {"RoiAlignPre@fi.{c,C}{B,H}.t*2.fi*2.t*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
