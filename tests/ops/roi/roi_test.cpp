// RoiAlign and roi_pooling against values worked out by hand, the quantized forms against the reference, and the
// refusals that every form shares.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/writer/checks.h"
#include "testing/writer/selections.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int32_t kRoiFailed = kivra::to_result(kivra::GraphStatus::Failed);

HostTensor rois_of(const std::vector<std::array<double, 4>>& boxes) {
  std::vector<double> values;
  for (const auto& box : boxes) values.insert(values.end(), box.begin(), box.end());
  return HostTensor::from_values({"ff", {1, 1, static_cast<uint32_t>(boxes.size()), 4}}, values);
}

HostTensor ints(std::vector<double> values) {
  return HostTensor::from_values({"fi", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

struct Align {
  std::vector<std::array<double, 4>> boxes;
  std::vector<double> batches;
  double ratio = 1;
  int32_t samples = 0;  // adaptive
};

// The inputs of RoiAlign after the map.
std::vector<HostTensor> align_inputs(const HostTensor& map, const Align& a) {
  return {map,
          rois_of(a.boxes),
          ints(a.batches),
          HostTensor::from_values({"ff", {1, 1, 1, 2}}, {a.ratio, a.ratio}),
          ints({double(a.samples)}),
          ints({double(a.samples)})};
}

HostTensor ramp_map(const std::string& code, Quantization quant, double scale) {
  return HostTensor::from_formula({code, {1, 4, 4, 1}, quant},
                                  [=](const Index& i) { return (4 * i[1] + i[2]) * scale; });
}

TEST(RoiAlign, GivesTheWorkedGrids) {
  const Align one = {{{0, 0, 3, 3}}, {0}};
  const HostTensor reals = ramp_map("ff", {}, 1);
  const OpRun reference = run_op("RoiAlign@t*3.fi.t.fi*2", {{"ff", {1, 2, 2, 1}}}, align_inputs(reals, one));
  ASSERT_EQ(reference.status, 0);
  EXPECT_THAT(reference.output().values(), ElementsAre(3.75, 5.25, 9.75, 11.25));

  const HostTensor bytes = ramp_map("cB", {0, 1}, 1);
  const OpRun eight = run_op("RoiAlign@cB*2.t.fi.t.fi*2", {{"cB", {1, 2, 2, 1}, {0, 1}}}, align_inputs(bytes, one));
  ASSERT_EQ(eight.status, 0);
  EXPECT_THAT(eight.output().codes(), ElementsAre(4, 5, 10, 11));

  const HostTensor halves = ramp_map("CH", {0, 0.025f}, 1);  // codes 40 (4y + x)
  const OpRun sixteen =
      run_op("RoiAlign@CH*2.t.fi.t.fi*2", {{"CH", {1, 2, 2, 1}, {0, 0.025f}}}, align_inputs(halves, one));
  ASSERT_EQ(sixteen.status, 0);
  EXPECT_THAT(sixteen.output().codes(), ElementsAre(150, 210, 390, 450));

  const OpRun whole =
      run_op("RoiAlign@t*3.fi.t.fi*2", {{"ff", {1, 1, 1, 1}}}, align_inputs(reals, {{{0, 0, 2, 2}}, {0}}));
  EXPECT_THAT(whole.output().values(), ElementsAre(5.0));
  const OpRun halved =
      run_op("RoiAlign@t*3.fi.t.fi*2", {{"ff", {1, 1, 1, 1}}}, align_inputs(reals, {{{0, 0, 4, 4}}, {0}, 2}));
  EXPECT_THAT(halved.output().values(), ElementsAre(5.0));

  // A sample at y = -0.5 (one sample of a bin [-1, 0]) is extrapolated from rows 0 and 1: 4 (-0.5) + 0.5.
  const OpRun above =
      run_op("RoiAlign@t*3.fi.t.fi*2", {{"ff", {1, 1, 1, 1}}}, align_inputs(reals, {{{0, -1, 1, 0}}, {0}, 1, 1}));
  EXPECT_THAT(above.output().values(), ElementsAre(-1.5));

  // A ROI of no size counts as one cell, sampled at its centre (1.5, 1.5): 7.5, and 1920 / 255 in 8-bit codes.
  const Align point = {{{1, 1, 1, 1}}, {0}};
  EXPECT_THAT(run_op("RoiAlign@t*3.fi.t.fi*2", {{"ff", {1, 1, 1, 1}}}, align_inputs(reals, point)).output().values(),
              ElementsAre(7.5));
  EXPECT_THAT(
      run_op("RoiAlign@cB*2.t.fi.t.fi*2", {{"cB", {1, 1, 1, 1}, {0, 1}}}, align_inputs(bytes, point)).output().codes(),
      ElementsAre(8));
  // A sample on the map's far edge, y = x = 4, still lies inside it and takes pixel (3, 3).
  const Align edge = {{{3, 3, 5, 5}}, {0}, 1, 1};
  EXPECT_THAT(run_op("RoiAlign@t*3.fi.t.fi*2", {{"ff", {1, 1, 1, 1}}}, align_inputs(reals, edge)).output().values(),
              ElementsAre(15));
  EXPECT_THAT(
      run_op("RoiAlign@cB*2.t.fi.t.fi*2", {{"cB", {1, 1, 1, 1}, {0, 1}}}, align_inputs(bytes, edge)).output().codes(),
      ElementsAre(15));
}

// An 8-bit cell keeps the low 16 bits of its requantized sum before the codes' range: code 255 everywhere gives a sum
// of 256 x 255 quantized weights, 25,600 output codes in steps of 1/100 (saturated to 255) and 40,192 in steps of
// 1/157, which is negative in 16 bits (0). Outputs whose channels start inside a block go channel by channel.
TEST(RoiAlign, EightBitCellsKeepTheLow16BitsOfTheirSums) {
  const HostTensor map = HostTensor::from_codes({"cB", {1, 4, 4, 1}, {0, 1}}, std::vector<double>(16, 255));
  const Align a = {{{0, 0, 1, 1}}, {0}, 1, 1};
  for (const Dims& pad : {Dims{}, Dims{0, 0, 0, 3}}) {
    for (const auto& [steps, code] : {std::pair{100.0f, 255.0}, std::pair{157.0f, 0.0}}) {
      const TensorSpec out{"cB", {1, 1, 1, 1}, {0, 1 / steps}, pad};
      const OpRun run = run_op("RoiAlign@cB*2.t.fi.t.fi*2", {out}, align_inputs(map, a));
      ASSERT_EQ(run.status, 0);
      EXPECT_THAT(run.output().codes(), ElementsAre(code)) << steps << " steps, padded " << !pad.empty();
    }
  }
}

// A map of no batch whose depth claims four billion channels is planned no sums for them, where 16 GB of reals were
// once asked for, and its ROI is refused.
TEST(RoiAlign, AMapWithoutElementsIsPlannedNoSums) {
  const HostTensor map({"fB", {0, 1, 1, 0xFFFF0000}});
  const OpRun run = run_op("RoiAlign@t*3.fi.t.fi*2", {{"ff", {1, 1, 1, 1}}}, align_inputs(map, {{{0, 0, 1, 1}}, {0}}));
  EXPECT_EQ(run.status, kRoiFailed);
}

// RoiAlignPre's inputs for a grid of ph x pw: RoiAlign's without the batch indices, then the grid's sizes.
std::vector<HostTensor> pre_inputs_of(const HostTensor& map, const Align& a, float ph, float pw) {
  std::vector<HostTensor> inputs = align_inputs(map, a);
  inputs.erase(inputs.begin() + 2);
  inputs.push_back(HostTensor::scalar(ph));
  inputs.push_back(HostTensor::scalar(pw));
  return inputs;
}

// RoiAlignPost's inputs: RoiAlign's, table row -1 (each ROI its own), and the table that Pre writes into `table`.
std::vector<HostTensor> post_inputs_of(const HostTensor& map, const Align& a, float ph, float pw,
                                       const TensorSpec& table) {
  const OpRun pre = run_op("RoiAlignPre@fi.cB.t*2.fi*2.t*2", {table}, pre_inputs_of(map, a, ph, pw));
  EXPECT_EQ(pre.status, 0);
  std::vector<HostTensor> inputs = align_inputs(map, a);
  inputs.push_back(HostTensor::scalar(-1));
  inputs.push_back(pre.output());
  return inputs;
}

TEST(RoiAlign, PreThenPostEqualsTheWholeOp) {
  std::mt19937 random(3);
  const TensorSpec spec{"cB", {2, 9, 11, 40}, {7, 0.1f}};
  const HostTensor map = HostTensor::random(spec, 4);
  const Align a = {{{0.5, 1, 6, 7}, {2, 0, 7.5, 6}, {1, 2, 6.5, 8}}, {1, 0, 1}, 1, 0};  // bins of one size
  const TensorSpec out{"cB", {3, 3, 2, 40}, {5, 0.08f}};
  const OpRun whole = run_op("RoiAlign@cB*2.t.fi.t.fi*2", {out}, align_inputs(map, a));
  ASSERT_EQ(whole.status, 0);

  std::vector<HostTensor> post_inputs = post_inputs_of(map, a, 3, 2, {"fi", {3, 1, 1, 8 * 6 * 64}});
  const OpRun post = run_op("RoiAlignPost@cB*2.t.fi.t.fi*2.t.fi", {out}, post_inputs);
  ASSERT_EQ(post.status, 0);
  EXPECT_EQ(post.output().codes(), whole.output().codes());

  // Table row 0: every ROI uses the first ROI's samples.
  post_inputs[6] = HostTensor::scalar(0);
  const OpRun first_table = run_op("RoiAlignPost@cB*2.t.fi.t.fi*2.t.fi", {out}, post_inputs);
  Align same = a;
  same.boxes = {a.boxes[0], a.boxes[0], a.boxes[0]};
  EXPECT_EQ(first_table.output().codes(),
            run_op("RoiAlign@cB*2.t.fi.t.fi*2", {out}, align_inputs(map, same)).output().codes());

  // A table with no room for a ROI's samples is refused.
  post_inputs[7] = HostTensor::from_values({"fi", {3, 1, 1, 8}}, std::vector<double>(24, 0));
  EXPECT_EQ(run_op("RoiAlignPost@cB*2.t.fi.t.fi*2.t.fi", {out}, post_inputs).status, kRoiFailed);
  EXPECT_EQ(run_op("RoiAlignPre@fi.cB.t*2.fi*2.t*2", {{"fi", {3, 1, 1, 100}}}, pre_inputs_of(map, a, 3, 2)).status,
            kRoiFailed);
}

// Post takes a cell's samples one by one from Pre's table, while RoiAlign adds up the weights of the pixels that
// neighbouring samples share: the codes must be the same, at the map's edges and beyond them too.
TEST(RoiAlign, SharedPixelsGiveTheCodesOfSampleBySample) {
  const HostTensor map = HostTensor::random({"cB", {1, 7, 9, 40}, {200, 0.1f}}, 6);
  Align a = {{{-1.2, -0.7, 3.3, 2.9}, {5, 4, 11, 9}, {2.2, 2.2, 2.4, 2.3}, {0, 0, 9, 7}, {3.1, 0.4, 8.9, 6.6}},
             {0, 0, 0, 0, 0}};
  const TensorSpec out{"cB", {5, 3, 4, 40}, {9, 0.07f}};
  for (const int32_t samples : {0, 1, 2, 3}) {
    a.samples = samples;
    const OpRun post = run_op("RoiAlignPost@cB*2.t.fi.t.fi*2.t.fi", {out},
                              post_inputs_of(map, a, 3, 4, {"fi", {5, 1, 1, 12 * 25 * 8}}));
    const OpRun whole = run_op("RoiAlign@cB*2.t.fi.t.fi*2", {out}, align_inputs(map, a));
    ASSERT_EQ(post.status, 0);
    ASSERT_EQ(whole.status, 0);
    EXPECT_EQ(whole.output().codes(), post.output().codes()) << samples << " samples";
  }
}

TEST(RoiAlign, QuantizedFormsStayNearTheReference) {
  std::mt19937 random(11);
  for (const bool wide : {false, true}) {
    const std::string code = wide ? "CH" : "cB";
    const TensorSpec map_spec{code, {2, 12, 10, 70}, {wide ? 30000 : 12, wide ? 0.0004f : 0.05f}};
    const TensorSpec out_spec{code, {6, 3, 4, 70}, {wide ? 31000 : 20, wide ? 0.0003f : 0.04f}};
    const HostTensor map = HostTensor::random(map_spec, wide ? 21 : 22);
    Align a;
    for (int r = 0; r < 6; ++r) {
      std::uniform_real_distribution<double> x(0, 7.5), y(0, 9.5);
      const double x1 = x(random), y1 = y(random);
      a.boxes.push_back({x1, y1, x1 + std::uniform_real_distribution<double>(0, 8.5 - x1)(random),
                         y1 + std::uniform_real_distribution<double>(0, 10.5 - y1)(random)});
      a.batches.push_back(r % 2);
    }
    for (const int32_t samples : {0, 2}) {
      a.samples = samples;
      const OpRun fast = run_op("RoiAlign@" + code + "*2.t.fi.t.fi*2", {out_spec}, align_inputs(map, a));
      const OpRun reference = run_op("RoiAlign@t*3.fi.t.fi*2", {out_spec}, align_inputs(map, a));
      ASSERT_EQ(fast.status, 0);
      ASSERT_EQ(reference.status, 0);
      const std::vector<double> got = fast.output().codes(), want = reference.output().codes();
      double worst = 0;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
      EXPECT_LE(worst, wide ? 0.00125 * 65535 : 2) << code << " samples " << samples;
    }
  }
}

// With thousands of samples a bin, 8-bit sums could reach the ends of 32 bits, and take their saturating steps.
TEST(RoiAlign, ManySamplesABinStayNearTheReference) {
  const HostTensor map = HostTensor::random({"cB", {1, 6, 6, 4}, {12, 0.05f}}, 5);
  const TensorSpec out{"cB", {1, 1, 1, 4}, {3, 0.05f}};
  const Align a = {{{0.5, 0.5, 4.5, 4}}, {0}, 1, 91};
  const OpRun fast = run_op("RoiAlign@cB*2.t.fi.t.fi*2", {out}, align_inputs(map, a));
  const OpRun reference = run_op("RoiAlign@t*3.fi.t.fi*2", {out}, align_inputs(map, a));
  ASSERT_EQ(fast.status, 0);
  const std::vector<double> got = fast.output().codes(), want = reference.output().codes();
  for (size_t c = 0; c < got.size(); ++c) EXPECT_NEAR(got[c], want[c], 2) << c;
}

TEST(RoiAlign, RefusesBadROIsInEveryForm) {
  const HostTensor reals = ramp_map("ff", {}, 1), bytes = ramp_map("cB", {0, 1}, 1);
  struct Form {
    std::string signature;
    HostTensor map;
    std::string out;
  };
  const std::vector<Form> forms = {{"RoiAlign@t*3.fi.t.fi*2", reals, "ff"},
                                   {"RoiAlign@cB*2.t.fi.t.fi*2", bytes, "cB"},
                                   {"RoiAlignPost@t*3.fi.t.fi*2.t.fi", reals, "ff"},
                                   {"RoiAlignPost@cB*2.t.fi.t.fi*2.t.fi", bytes, "cB"}};
  for (const Form& form : forms) {
    const auto run = [&](const Align& a) {
      std::vector<HostTensor> inputs = align_inputs(form.map, a);
      if (form.signature.starts_with("RoiAlignPost")) {
        inputs.push_back(HostTensor::scalar(-1));
        inputs.push_back(HostTensor::from_values({"fi", {1, 1, 1, 8 * 64}}, std::vector<double>(8 * 64, 0)));
      }
      return run_op(form.signature, {{form.out, {1, 2, 2, 1}}}, inputs);
    };
    LogCapture log;
    for (const std::array<double, 4>& reversed : {std::array<double, 4>{0, 0, -1, 3}, {0, 0, 3, -1}}) {
      log.clear();
      EXPECT_EQ(run({{reversed}, {0}}).status, kRoiFailed) << form.signature;
      EXPECT_THAT(log.text(), HasSubstr("RoiAlign: Rois must have non negative size"));
    }
    EXPECT_EQ(run({{{0, 0, 3, 3}}, {-1}}).status, kRoiFailed) << form.signature;
    EXPECT_THAT(log.text(), HasSubstr("RoiAlign: Batch indice out of range"));
    // Bins of 3e9 samples a side, or of 300 x 300 samples.
    for (const double end : {3e9, 600.0}) {
      log.clear();
      EXPECT_EQ(run({{{0, 0, end, end}}, {0}}).status, kRoiFailed) << form.signature << " " << end;
      EXPECT_THAT(log.text(), HasSubstr("samples a bin"));
    }
  }
  // A ROI far from the origin, whose sample steps no longer move: it ends, and contributes nothing.
  const OpRun far = run_op("RoiAlign@t*3.fi.t.fi*2", {{"ff", {1, 1, 1, 1}}},
                           align_inputs(reals, {{{3e8, 3e8, 3e8 + 200, 3e8 + 200}}, {0}, 1, 64}));
  EXPECT_EQ(far.status, 0);
  EXPECT_THAT(far.output().values(), ElementsAre(0.0));
}

// ROIs without elements are none, and succeed without writing; ratios without elements cannot scale any.
TEST(RoiAlign, EmptyROIsAndRatiosInEveryForm) {
  const HostTensor reals = ramp_map("ff", {}, 1), bytes = ramp_map("cB", {0, 1}, 1);
  for (const auto& [signature, map, out] :
       {std::tuple{"RoiAlign@t*3.fi.t.fi*2", reals, "ff"}, std::tuple{"RoiAlign@cB*2.t.fi.t.fi*2", bytes, "cB"},
        std::tuple{"RoiAlignPost@t*3.fi.t.fi*2.t.fi", reals, "ff"},
        std::tuple{"RoiAlignPost@cB*2.t.fi.t.fi*2.t.fi", bytes, "cB"}}) {
    const auto run = [&](const HostTensor& rois, const HostTensor& ratios) {
      std::vector<HostTensor> inputs = align_inputs(map, {{{0, 0, 3, 3}}, {0}});
      inputs[1] = rois;
      inputs[3] = ratios;
      if (std::string(signature).starts_with("RoiAlignPost")) {
        inputs.push_back(HostTensor::scalar(-1));
        inputs.push_back(HostTensor::from_values({"fi", {1, 1, 1, 8 * 64}}, std::vector<double>(8 * 64, 0)));
      }
      return run_op(signature, {{out, {1, 2, 2, 1}}}, inputs);
    };
    const HostTensor rois = rois_of({{0, 0, 3, 3}}), ratios = HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 1});
    EXPECT_EQ(run(HostTensor(TensorSpec{"ff", {1, 0, 1, 4}}), ratios).status, 0) << signature;
    LogCapture log;
    EXPECT_EQ(run(rois, HostTensor(TensorSpec{"ff", {1, 0, 1, 2}})).status, kRoiFailed) << signature;
    EXPECT_THAT(log.text(), HasSubstr("ratios 2 values"));
  }
}

TEST(RoiPooling, KeepsTheLargestCodeOfEachBin) {
  const HostTensor map =
      HostTensor::from_formula({"fB", {1, 8, 8, 1}, {3, 1}}, [](const Index& i) { return 8 * i[1] + i[2]; });
  const auto pool = [&](std::vector<double> codes, std::vector<double> batch, uint32_t rois = 1) {
    return run_op("roi_pooling@fB*2.fH.fi.ff", {{"fB", {rois, 2, 2, 1}, {3, 1}}},
                  {map, HostTensor::from_codes({"fH", {1, 1, rois, 4}}, codes), ints(batch),
                   HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 1})});
  };
  // Codes are 8h + w above the zero code 3.
  EXPECT_THAT(pool({0, 0, 56, 56}, {0}).output().codes(), ElementsAre(27 + 3, 31 + 3, 59 + 3, 63 + 3));
  // Bins that lie wholly outside the map give the zero code.
  EXPECT_THAT(pool({48, 48, 120, 120}, {0}).output().codes(), ElementsAre(63 + 3, 3, 3, 3));
  // Half pixels round away from zero: the ROI covers pixels 1 to 8, in bins [1, 5) and [5, 9).
  EXPECT_THAT(pool({4, 4, 60, 60}, {0}).output().codes(), ElementsAre(36 + 3, 39 + 3, 60 + 3, 63 + 3));
  // Bins of 3.5 pixels overlap: [0, 4) and [3, 7).
  EXPECT_THAT(pool({0, 0, 48, 48}, {0}).output().codes(), ElementsAre(27 + 3, 30 + 3, 51 + 3, 54 + 3));
  EXPECT_EQ(pool({0, 0, 56, 56}, {1}).status, kRoiFailed);
  EXPECT_EQ(run_op("roi_pooling@fB*2.fH.fi.ff", {{"fB", {1, 2, 2, 1}}},
                   {map, HostTensor::from_codes({"fH", {1, 1, 1, 3}}, {0, 0, 8}), ints({0}),
                    HostTensor::from_values({"ff", {1, 1, 1, 2}}, {1, 1})})
                .status,
            kRoiFailed);
}

}  // namespace
}  // namespace vrek::testing

namespace vrek::testing {
namespace {

TEST(RoiAlign, EndsAGraphInAVerification) {
  GraphWriter graph;
  const TensorId map = graph.constant(ramp_map("ff", {}, 1));
  const TensorId pooled = roi_align(graph, map, {.boxes = {{0, 0, 3, 3}}, .batches = {0}}, {"ff", {1, 2, 2, 1}});
  check_close(graph, pooled, graph.constant(HostTensor::from_values({"ff", {1, 2, 2, 1}}, {3.75, 5.25, 9.75, 11.25})));
  EXPECT_EQ(inspect(graph).status, 0);
}

}  // namespace
}  // namespace vrek::testing
