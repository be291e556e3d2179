#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

struct Region {
  double x1, y1, x2, y2;
  int batch;
};

struct RoiCase {
  std::vector<Region> regions;
  uint32_t pooled_h, pooled_w;
  int samples_y, samples_x;
  bool aligned;
};

std::vector<HostTensor> roi_inputs(const HostTensor& features, const RoiCase& c, double height_ratio = 1,
                                   double width_ratio = 2) {
  std::vector<double> boxes, batches;
  for (const Region& r : c.regions) {
    boxes.insert(boxes.end(), {r.x1, r.y1, r.x2, r.y2});
    batches.push_back(r.batch);
  }
  const auto count = uint32_t(c.regions.size());
  return {features,
          HostTensor::from_values({"ff", {1, 1, count, 4}}, boxes),
          HostTensor::from_values({"fi", {1, 1, 1, count}}, batches),
          HostTensor::from_values({"ff", {1, 1, 1, 2}}, {height_ratio, width_ratio}),
          HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(c.samples_y)}),
          HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(c.samples_x)}),
          HostTensor::scalar(c.aligned ? 1.0f : 0.0f)};
}

// The mean of a bin's bilinear samples, in double precision.
double bin_model(const HostTensor& features, const RoiCase& c, const Index& o, double height_ratio,
                 double width_ratio) {
  const int height = int(features.dims()[1]), width = int(features.dims()[2]);
  const Region& r = c.regions[o[0]];
  const double off = c.aligned ? 0.5 : 0;
  const double x1 = r.x1 / width_ratio - off, y1 = r.y1 / height_ratio - off;
  double roi_w = r.x2 / width_ratio - off - x1, roi_h = r.y2 / height_ratio - off - y1;
  if (!c.aligned) roi_w = std::max(roi_w, 1.0), roi_h = std::max(roi_h, 1.0);
  const double bin_h = roi_h / c.pooled_h, bin_w = roi_w / c.pooled_w;
  const int gy = c.samples_y > 0 ? c.samples_y : int(std::ceil(bin_h));
  const int gx = c.samples_x > 0 ? c.samples_x : int(std::ceil(bin_w));
  double sum = 0;
  for (int iy = 0; iy < gy; ++iy) {
    for (int ix = 0; ix < gx; ++ix) {
      double y = y1 + o[1] * bin_h + (iy + 0.5) * bin_h / gy, x = x1 + o[2] * bin_w + (ix + 0.5) * bin_w / gx;
      if (y < -1 || y > height || x < -1 || x > width) continue;
      y = std::max(y, 0.0), x = std::max(x, 0.0);
      const int yl = std::min(int(y), height - 1), yh = std::min(int(y) + 1, height - 1);
      const int xl = std::min(int(x), width - 1), xh = std::min(int(x) + 1, width - 1);
      const double ly = y - yl, lx = x - xl;
      sum += (1 - ly) * (1 - lx) * features.value({r.batch, yl, xl, o[3]}) +
             (1 - ly) * lx * features.value({r.batch, yl, xh, o[3]}) +
             ly * (1 - lx) * features.value({r.batch, yh, xl, o[3]}) +
             ly * lx * features.value({r.batch, yh, xh, o[3]});
    }
  }
  return sum / (gy * gx);
}

TEST(RoiAlignFp16, BinsAreTheMeansOfTheirSamples) {
  const RoiCase cases[] = {
      // Two by two samples at the quarter points; regions over both batches, one reaching past the top left.
      {{{2, 1, 9, 6, 0}, {-3, -2.5, 7, 4, 1}}, 2, 3, 2, 2, false},
      // Automatic counts: bins 2.5 high sample 3 rows; one region narrower than a pixel becomes a pixel wide.
      {{{1, 0.5, 11, 5.5, 1}, {4, 2, 4.6, 2.2, 0}}, 2, 2, 0, 0, false},
      // Aligned: half a pixel back, and no least size.
      {{{1, 0.5, 11, 5.5, 1}, {4, 2, 4.6, 2.2, 0}}, 3, 2, 0, 1, true},
  };
  for (const uint32_t depth : {80u, 40u}) {
    const HostTensor features = HostTensor::random({"fe", {2, 7, 6, depth}}, depth, -1, 1);
    for (const RoiCase& c : cases) {
      const Dims out = {uint32_t(c.regions.size()), c.pooled_h, c.pooled_w, depth};
      for (const char* signature : {"roi_align_fp16@fe*2.t*6", "roi_align_fp16@Fe*2.t*6"}) {
        const std::string type = std::string(signature).substr(15, 2);
        const OpRun run = run_op(signature, {{type, out}}, roi_inputs(features.as({type, features.dims()}), c));
        ASSERT_EQ(run.status, 0) << signature;
        const double error =
            run.output().largest_error([&](const Index& o) { return bin_model(features, c, o, 1, 2); });
        EXPECT_LE(error, 1.0 / 1024) << signature << " depth " << depth << " case " << &c - cases;
      }
      // Blocked, with an odd pooled width and padding in front of the map: the same values.
      const OpRun flat = run_op("roi_align_fp16@fe*2.t*6", {{"fe", out}}, roi_inputs(features, c));
      for (const char* signature : {"roi_align_fp16@ce*2.t*6", "roi_align_fp16@Ce*2.t*6"}) {
        const std::string type = std::string(signature).substr(15, 2);
        const HostTensor blocked = features.as({type, features.dims(), {}, {0, 3, 1, 0}});
        const OpRun run = run_op(signature, {{type, out, {}, {0, 0, 1, 0}}}, roi_inputs(blocked, c));
        ASSERT_EQ(run.status, 0) << signature;
        EXPECT_EQ(run.output().values(), flat.output().values()) << signature << " case " << &c - cases;
      }
    }
  }
}

TEST(RoiAlignFp16, WorkedSamples) {
  // One channel, rows 0, 1, 2 of value 10 r + c over three columns; ratios 1.
  const HostTensor features = HostTensor::from_values({"fe", {1, 3, 3, 1}}, {0, 1, 2, 10, 11, 12, 20, 21, 22});
  struct Case {
    Region region;
    double expected;
  };
  const Case cases[] = {
      {{0, 0, 2, 2, 0}, 11},       // one sample at (1, 1)
      {{0, -1, 2, 0, 0}, 1},       // the sample at y = -0.5 uses row 0 alone
      {{0, -2, 2, -1, 0}, 0},      // y = -1.5 adds nothing
      {{1, 2, 2, 3, 0}, 21.5},     // y = 2.5 = H - 0.5 uses the last row alone, x = 1.5
      {{0.5, 0, 0.8, 1, 0}, 6},    // width 0.3 becomes 1: x = 1.0, the middle of [0.5, 1.5], and y = 0.5
      {{0, -1.5, 2, -0.5, 0}, 1},  // y = -1, a pixel outside, is still pulled onto row 0
      {{0, 2.5, 2, 3.5, 0}, 21},   // y = 3 = H is still taken, from the last row
  };
  for (const Case& c : cases) {
    const RoiCase one{{c.region}, 1, 1, 1, 1, false};
    const OpRun run = run_op("roi_align_fp16@fe*2.t*6", {{"fe", {1, 1, 1, 1}}}, roi_inputs(features, one, 1, 1));
    ASSERT_EQ(run.status, 0);
    EXPECT_NEAR(run.output().value({}), c.expected, 1.0 / 64) << "case " << &c - cases;
  }
  // A region of two samples, one of them outside, still divides by both.
  const RoiCase half_outside{{{0, -2, 2, 0, 0}}, 1, 1, 2, 1, false};  // samples at y = -1.5 and -0.5
  EXPECT_NEAR(run_op("roi_align_fp16@fe*2.t*6", {{"fe", {1, 1, 1, 1}}}, roi_inputs(features, half_outside, 1, 1))
                  .output()
                  .value({}),
              0.5, 1.0 / 64);
}

TEST(RoiAlignFp16, RefusesABinOfMoreThan65536Samples) {
  const HostTensor features = HostTensor::random({"fe", {1, 4, 4, 8}}, 2, -1, 1);
  for (const auto& [samples_x, status] : {std::pair{256, 0}, std::pair{257, kBadInput}}) {
    const RoiCase c{{{0, 0, 4, 4, 0}}, 1, 1, 256, samples_x, false};
    EXPECT_EQ(run_op("roi_align_fp16@fe*2.t*6", {{"fe", {1, 1, 1, 8}}}, roi_inputs(features, c, 1, 1)).status, status)
        << samples_x;
  }
}

TEST(RoiAlignFp16, RefusesBatchIndicesOutsideTheMap) {
  const HostTensor features = HostTensor::random({"fe", {2, 4, 4, 8}}, 3);
  for (const int batch : {2, -1}) {
    const RoiCase c{{{0, 0, 2, 2, 0}, {0, 0, 2, 2, batch}}, 2, 2, 2, 2, false};
    EXPECT_EQ(run_op("roi_align_fp16@fe*2.t*6", {{"fe", {2, 2, 2, 8}}}, roi_inputs(features, c)).status, kShapeMismatch)
        << batch;
  }
}

}  // namespace
}  // namespace vrek::testing
