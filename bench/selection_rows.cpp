// Top-k and RoiAlign: the best 64 of long float16 rows against a memcpy of the rows, and the 8-bit RoiAlign of a
// detector's second stage against a plain loop that computes the same bilinear averages over a float copy of the map.

#include <algorithm>
#include <cmath>
#include <random>

#include "bench/timed_ops.h"

namespace vrek::bench {
namespace {

using namespace testing;

Contest top64_of_long_rows() {
  const TensorSpec spec{"fe", {1, 1, 8, 32000}};
  const HostTensor rows = HostTensor::random(spec, 5, -100, 100);
  GraphWriter graph;
  // Two outputs, the float16 values and the integer indices, with 64 of each for every one of the
  // 8 rows.
  graph.op_with_outputs("topk_16_k64@fe.fi.fe", {TensorSpec{"fe", {1, 1, 8, 64}}, TensorSpec{"fi", {1, 1, 8, 64}}},
                        {graph.preset(rows)});
  const auto check = [](const Inspection& run) { require(run.status == 0, "the top-k runs"); };
  // The yardstick copies the whole input once: 8 * 32000 values of two bytes are 512,000 bytes.
  return {time_ops(graph, check), time_memcpy(rows.storage().size())};
}

// kSamples counts along one axis, so each bin averages 2 * 2 = 4 samples.
constexpr uint32_t kMapSize = 38, kChannels = 256, kRois = 100, kBins = 7, kSamples = 2;

struct Box {
  float x1, y1, x2, y2;
};

// The seed is fixed, so each run gets the same boxes. Corners start at 0 to 20 and sides measure 4
// to 17, so no box reaches beyond 37, the last row and column of the map.
std::vector<Box> boxes() {
  std::mt19937 random(9);
  std::uniform_real_distribution<float> corner(0, 20), size(4, 17);
  std::vector<Box> all;
  for (uint32_t r = 0; r < kRois; ++r) {
    const float x = corner(random), y = corner(random);
    all.push_back({x, y, x + size(random), y + size(random)});
  }
  return all;
}

// The yardstick: the same samples, placed directly, weighed in floats, on a flat float copy of the map.
void plain_roi_align(const std::vector<float>& map, const std::vector<Box>& rois, std::vector<float>& out) {
  std::vector<float> acc(kChannels);
  float* next = out.data();
  for (const Box& box : rois) {
    // Sides shorter than one pixel count as one, so the steps never become zero. A box 14 high has
    // bins 2 high.
    const float hstep = std::max(box.y2 - box.y1, 1.0f) / kBins, wstep = std::max(box.x2 - box.x1, 1.0f) / kBins;
    for (uint32_t i = 0; i < kBins; ++i) {
      for (uint32_t j = 0; j < kBins; ++j) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (uint32_t iy = 0; iy < kSamples; ++iy) {
          for (uint32_t ix = 0; ix < kSamples; ++ix) {
            // Samples sit at the centres of equal parts of the bin. With y1 = 3 and hstep = 2, bin
            // 1 has its first sample at 3 + 2 + 0.5 * 2 / 2 = 5.5, halfway between rows 5 and 6.
            const float y = box.y1 + i * hstep + (iy + 0.5f) * hstep / kSamples;
            const float x = box.x1 + j * wstep + (ix + 0.5f) * wstep / kSamples;
            // The conversion to unsigned truncates and needs coordinates that are not negative,
            // which boxes() provides. The bounds on these indices and the next ones repeat the
            // last row or column at the edge.
            const uint32_t y0 = std::min(uint32_t(y), kMapSize - 1), x0 = std::min(uint32_t(x), kMapSize - 1);
            const uint32_t y1 = std::min(y0 + 1, kMapSize - 1), x1 = std::min(x0 + 1, kMapSize - 1);
            const float ly = y - y0, lx = x - x0, hy = 1 - ly, hx = 1 - lx;
            // Channels are innermost, so each of the four pixels is one run of kChannels floats,
            // and the loop below walks four such runs side by side.
            const float* a = &map[(y0 * kMapSize + x0) * kChannels];
            const float* b = &map[(y0 * kMapSize + x1) * kChannels];
            const float* c = &map[(y1 * kMapSize + x0) * kChannels];
            const float* d = &map[(y1 * kMapSize + x1) * kChannels];
            for (uint32_t k = 0; k < kChannels; ++k) {
              acc[k] += hy * hx * a[k] + hy * lx * b[k] + ly * hx * c[k] + ly * lx * d[k];
            }
          }
        }
        // Writes in the order ROI, bin row, bin column, channel, so `out` must hold 100 * 7 * 7 *
        // 256 floats.
        for (uint32_t k = 0; k < kChannels; ++k) *next++ = acc[k] / (kSamples * kSamples);
      }
    }
  }
}

Contest roi_align_8bit() {
  const TensorSpec spec{"cB", {1, kMapSize, kMapSize, kChannels}, {10, 0.05f}};
  const HostTensor map = HostTensor::random(spec, 2);
  const std::vector<Box> rois = boxes();
  std::vector<double> corners;
  for (const Box& b : rois) corners.insert(corners.end(), {b.x1, b.y1, b.x2, b.y2});
  GraphWriter graph;
  // One constant serves as both of the last two inputs, as both axes take the same number of
  // samples.
  const TensorId samples = graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {kSamples}));
  graph.op("RoiAlign@cB*2.t.fi.t.fi*2", {"cB", {kRois, kBins, kBins, kChannels}, {10, 0.05f}},
           {graph.preset(map), graph.constant(HostTensor::from_values({"ff", {1, 1, kRois, 4}}, corners)),
            graph.constant(HostTensor::from_values({"fi", {1, 1, 1, kRois}}, std::vector<double>(kRois, 0))),
            graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 1})), samples, samples});
  const auto check = [](const Inspection& run) { require(run.status == 0, "RoiAlign runs"); };
  // The map is turned into floats once, here, so the timed loop pays for no conversion.
  const std::vector<double> values = map.values();
  auto flat = std::make_shared<std::vector<float>>(values.begin(), values.end());
  auto out = std::make_shared<std::vector<float>>(size_t{kRois} * kBins * kBins * kChannels);
  // The closure holds copies of the boxes and of both shared pointers, which keep the buffers
  // alive after this function returns.
  return {time_ops(graph, check), {[=] { plain_roi_align(*flat, rois, *out); }}};
}

const RowGroup kRows(82, {
                             {"topk_16_k64 of 8 float16 rows of 32000", "memcpy of the rows", 1, top64_of_long_rows},
                             {"RoiAlign 8-bit 38x38x256, 100 ROIs of 7x7 bins, 2x2 samples",
                              "plain loop on a float copy", 1, roi_align_8bit},
                         });

}  // namespace
}  // namespace vrek::bench
