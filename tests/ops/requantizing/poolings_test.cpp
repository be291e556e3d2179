// Poolings of volumes, and the poolings that pick codes as they are stored, over the whole range of their encodings:
// every registered variant runs at input-to-output step ratios from 2^-20 to 2^20, with the zero points at either end
// of the codes, against a double-precision model. The volumes requantize their averages and maxima; the pickers keep
// the input's encoding, and refuse an output of another, which they cannot give the right codes.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/encoding_grid.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace pooling_rows {

using encoding_grid::codes_outside;
using encoding_grid::Encodings;
using encoding_grid::largest_code;

struct Case {
  const Variant& variant;
  Quantization in, out;
};

// Codes over the whole range, both ends among them.
std::vector<double> spread_codes(size_t count, double top) {
  std::vector<double> codes;
  for (size_t i = 0; i < count; ++i) {
    codes.push_back(i % 5 == 0   ? top
                    : i % 5 == 1 ? 0
                                 : static_cast<double>(i * 40503 % (static_cast<size_t>(top) + 1)));
  }
  return codes;
}

size_t count_of(const Dims& dims) {
  size_t count = 1;
  for (const uint32_t size : dims) count *= size;
  return count;
}

size_t row_major(const Dims& dims, const Index& index) {
  size_t at = 0;
  for (size_t axis = 0; axis < dims.size(); ++axis) at = at * dims[axis] + static_cast<size_t>(index[axis]);
  return at;
}

// The codes that lie further than `allowed` from the model's, which is limited to the codes first.
std::string codes_off(const std::vector<double>& got, const std::vector<double>& exact, double top, double allowed) {
  std::vector<double> low, high;
  for (const double code : exact) {
    low.push_back(std::clamp(code - allowed, 0.0, top));
    high.push_back(std::clamp(code + allowed, 0.0, top));
  }
  return codes_outside(got, low, high);
}

// ---- Volumes: windows of 2 x 2 over the first two axes, in floats, so within a code of the model.

const Dims kVolume = {3, 3, 5, 7}, kPooledVolume = {2, 2, 5, 7};

template <typename Combine>
std::string volume_misses(const Case& c, const std::vector<HostTensor>& shapes, Combine combine) {
  const double top = largest_code(c.variant.types.at(0));
  const HostTensor data =
      HostTensor::from_codes(c.variant.operand(1, kVolume, c.in), spread_codes(count_of(kVolume), top));
  std::vector<HostTensor> inputs{data};
  inputs.insert(inputs.end(), shapes.begin(), shapes.end());
  const OpRun run = run_op(c.variant.signature, {c.variant.operand(0, kPooledVolume, c.out)}, inputs);
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> values = data.values();
  std::vector<double> exact;
  for_each_index(kPooledVolume, [&](const Index& o) {
    std::vector<double> window;
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) window.push_back(values[row_major(kVolume, {o[0] + i, o[1] + j, o[2], o[3]})]);
    }
    exact.push_back(c.out.offset + combine(window) / c.out.step);
  });
  return codes_off(run.output().codes(), exact, top, 1);
}

const auto shape = HostTensor::shape;

std::string average_volume(const Case& c) {
  return volume_misses(
      c, {shape({2, 2, 1, 1}), shape({1, 1, 1, 1}), shape({0, 0, 0, 0}), shape({0, 0, 0, 0}), shape(kVolume)},
      [](const std::vector<double>& w) { return (w[0] + w[1] + w[2] + w[3]) / 4; });
}

std::string largest_in_volume(const Case& c) {
  return volume_misses(c, {shape({2, 2, 1, 1}), shape({1, 1, 1, 1})},
                       [](const std::vector<double>& w) { return *std::ranges::max_element(w); });
}

// ---- Pickers: the codes of their input as they are, or the refusal with its line.

struct Picked {
  OpRun run;
  std::vector<double> expected;
};

std::string picked_misses(const Case& c, int32_t refusal, const char* line, Picked (*pick)(const Case&)) {
  const LogCapture log;
  const Picked picked = pick(c);
  if (!Encodings{c.in, c.out}.same()) {
    if (picked.run.status != refusal) return "status " + std::to_string(picked.run.status) + " for the refusal";
    return log.contains(line) ? "" : "no line of the refusal";
  }
  if (picked.run.status != 0) return "status " + std::to_string(picked.run.status);
  return codes_off(picked.run.output().codes(), picked.expected, largest_code(c.variant.types.at(0)), 0);
}

// The largest code of each 8 x 8 window of two.
Picked largest_of_8x8(const Case& c) {
  const Dims in_dims{1, 8, 16, 35}, out_dims{1, 1, 2, 35};
  const std::vector<double> codes = spread_codes(count_of(in_dims), 255);
  const OpRun run = run_op(
      c.variant.signature, {c.variant.operand(0, out_dims, c.out)},
      {HostTensor::from_codes(c.variant.operand(1, in_dims, c.in), codes), shape({1, 8, 8, 1}), shape({1, 8, 8, 1})});
  std::vector<double> expected(count_of(out_dims), 0);
  for_each_index(in_dims, [&](const Index& i) {
    double& best = expected[row_major(out_dims, {0, 0, i[2] / 8, i[3]})];
    best = std::max(best, codes[row_major(in_dims, i)]);
  });
  return {run, expected};
}

// The largest code of each pixel's channels, in every channel of the first 32.
Picked largest_of_channels(const Case& c) {
  const Dims in_dims{1, 3, 5, 45}, out_dims{1, 3, 5, 32};
  const std::vector<double> codes = spread_codes(count_of(in_dims), 255);
  const OpRun run = run_op(c.variant.signature, {c.variant.operand(0, out_dims, c.out)},
                           {HostTensor::from_codes(c.variant.operand(1, in_dims, c.in), codes)});
  std::vector<double> expected;
  for (size_t pixel = 0; pixel < 15; ++pixel) {
    const double best = *std::max_element(codes.begin() + pixel * 45, codes.begin() + (pixel + 1) * 45);
    expected.insert(expected.end(), 32, best);
  }
  return {run, expected};
}

// One ROI over the whole map, one bin, and one beyond it, whose bin holds no pixel and takes the map's zero code.
Picked largest_in_rois(const Case& c) {
  const Dims map_dims{1, 3, 5, 7};
  const std::vector<double> codes = spread_codes(count_of(map_dims), 255);
  const OpRun run = run_op(
      c.variant.signature, {c.variant.operand(0, {2, 1, 1, 7}, c.out)},
      {HostTensor::from_codes(c.variant.operand(1, map_dims, c.in), codes),
       HostTensor::from_codes({"fH", {1, 1, 2, 4}}, {0, 0, 4 * 8, 2 * 8, 80, 0, 120, 16}),
       HostTensor::from_values({"fi", {1, 1, 1, 2}}, {0, 0}), HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 1})});
  std::vector<double> expected(7, 0);
  for (size_t i = 0; i < codes.size(); ++i) expected[i % 7] = std::max(expected[i % 7], codes[i]);
  expected.insert(expected.end(), 7, c.in.offset);
  return {run, expected};
}

const int32_t kFailed = kivra::to_result(kivra::GraphStatus::Failed);

std::string window_8x8(const Case& c) {
  return picked_misses(c, kUnsupported, "the output must share the input's encoding", largest_of_8x8);
}
std::string across_channels(const Case& c) {
  return picked_misses(c, kUnsupported, "the output must share the input's encoding", largest_of_channels);
}
std::string roi_largest(const Case& c) {
  return picked_misses(c, kFailed, "roi_pooling output must share the map's encoding", largest_in_rois);
}

// ---- ROI aligns: bins of bilinear samples, averaged, on maps whose channels are ramps, so that a bin's value is the
// ramp's at its centre. A sample's four weights are held in 1/255 or 1/1024 of one, so each may move its value by
// half of that times the largest distance of a code from the zero.

struct Ramp {
  double base, slope;  // the code at (y, x) is base + slope (4y + x)
};

const Ramp kByteRamps[] = {{0, 17}, {255, -17}, {255, 0}, {0, 0}, {100, 3}};
const Dims kRampMap = {1, 4, 4, 5}, kAligned = {1, 2, 2, 5};
// One ROI of 3 x 3 pixels in 2 x 2 bins of 2 x 2 samples each: bin centres at 0.75 and 2.25.
const double kCentres[] = {0.75, 2.25};

std::vector<HostTensor> align_operands(const Case& c, double scale) {
  std::vector<double> codes;
  for_each_index(kRampMap, [&](const Index& i) {
    const Ramp& ramp = kByteRamps[i[3]];
    codes.push_back(scale * (ramp.base + ramp.slope * (4 * i[1] + i[2])));
  });
  const auto ints = [](double value) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {value}); };
  return {HostTensor::from_codes(c.variant.operand(1, kRampMap, c.in), codes),
          HostTensor::from_values({"ff", {1, 1, 1, 4}}, {0, 0, 3, 3}),
          ints(0),
          HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 1}),
          ints(2),
          ints(2)};
}

std::string aligned_misses(const Case& c, const OpRun& run, double scale) {
  if (run.status != 0) return "status " + std::to_string(run.status);
  const double top = largest_code(c.variant.types.at(0));
  const double weight_unit = top == 255 ? 255 : 1024;
  const double farthest = std::max(top - c.in.offset, double(c.in.offset));
  const double allowed = 1 + double{c.in.step} / c.out.step * 4 * 0.5 / weight_unit * farthest;
  std::vector<double> exact;
  for_each_index(kAligned, [&](const Index& o) {
    const Ramp& ramp = kByteRamps[o[3]];
    const double code = scale * (ramp.base + ramp.slope * (4 * kCentres[o[1]] + kCentres[o[2]]));
    exact.push_back(c.out.offset + (code - c.in.offset) * c.in.step / c.out.step);
  });
  return codes_off(run.output().codes(), exact, top, allowed);
}

double ramp_scale(const Case& c) { return largest_code(c.variant.types.at(1)) == 255 ? 1 : 257; }

std::string align(const Case& c) {
  const OpRun run =
      run_op(c.variant.signature, {c.variant.operand(0, kAligned, c.out)}, align_operands(c, ramp_scale(c)));
  return aligned_misses(c, run, ramp_scale(c));
}

// RoiAlignPost, on the table of samples that RoiAlignPre lays out for the same ROI.
std::string align_from_table(const Case& c) {
  std::vector<HostTensor> operands = align_operands(c, ramp_scale(c));
  const OpRun table =
      run_op("RoiAlignPre@fi." + c.variant.types.at(1) + ".t*2.fi*2.t*2", {{"fi", {1, 1, 1, 128}}},
             {operands[0], operands[1], operands[3], operands[4], operands[5],
              HostTensor::from_values({"ff", {1, 1, 1, 1}}, {2}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {2})});
  if (table.status != 0) return "the table's status " + std::to_string(table.status);
  operands.push_back(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {-1}));
  operands.push_back(table.output());
  const OpRun run = run_op(c.variant.signature, {c.variant.operand(0, kAligned, c.out)}, operands);
  return aligned_misses(c, run, ramp_scale(c));
}

// ---- The table

struct PoolingRow {
  const char* name;
  const char* pattern;
  std::string (*misses)(const Case& c);
};

const PoolingRow kPoolingRows[] = {
    {"AverageOfVolumes", "AvgPool3d_with_pad@f[BH]\\*2\\.s4\\*5", average_volume},
    {"LargestOfVolumes", "MaxPool3d_valid@f[BH]\\*2\\.s4\\*2", largest_in_volume},
    {"LargestOf8x8", "MaxPool_W8x8_S8x8_SE_valid\\.crt(\\.tcm)?@[cC]B\\*2\\.s4\\*2", window_8x8},
    {"LargestOfChannels", "Maxpool_ub_Channel(\\.tcm)?@[cC]B\\*2", across_channels},
    {"LargestInRois", "roi_pooling@fB\\*2\\.fH\\.fi\\.ff", roi_largest},
    {"AlignedRois", "RoiAlign@[cC][BH]\\*2\\.t\\.fi\\.t\\.fi\\*2", align},
    {"AlignedRoisFromTheirTable", "RoiAlignPost@[cC][BH]\\*2\\.t\\.fi\\.t\\.fi\\*2\\.t\\.fi", align_from_table},
};
const TableRows kPoolingTableRows(kPoolingRows);
// The table of samples that AlignedRoisFromTheirTable lays out before each run.
const TableRows kPoolingStages{"RoiAlignPre@fi\\.[cC][BH]\\.t\\*2\\.fi\\*2\\.t\\*2"};

class Poolings : public ::testing::TestWithParam<const PoolingRow*> {};

TEST_P(Poolings, FollowTheModelAtEveryStepRatio) {
  const PoolingRow& row = *GetParam();
  const std::vector<Variant> variants = variants_matching(row.pattern);
  ASSERT_FALSE(variants.empty()) << row.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    encoding_grid::for_each_encoding(variant, [&](const Encodings& e) {
      EXPECT_EQ(row.misses({variant, e.in, e.out}), "") << variant.signature << " " << encoding_grid::describe(e);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Poolings, ::testing::ValuesIn(each_row(kPoolingRows)), RowName{});

}  // namespace pooling_rows
}  // namespace vrek::testing
