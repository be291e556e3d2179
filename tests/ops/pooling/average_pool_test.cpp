#include <gmock/gmock.h>

#include <numeric>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/kernels/windows/window_values.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

struct Frame {
  Dims window;
  Dims stride;
  Dims before_pad;
  Dims total_size;
  Dims start_offset = {0, 0, 0, 0};

  static Frame square(uint32_t window, uint32_t stride, uint32_t top, uint32_t left, Dims total_size,
                      Dims start_offset = {0, 0, 0, 0}) {
    return {{1, window, window, 1}, {1, stride, stride, 1}, {0, top, left, 0}, total_size, start_offset};
  }

  Dims result_dims() const {
    Dims dims = total_size;
    for (size_t axis = 0; axis < 3; ++axis) dims[axis] = (dims[axis] - window[axis]) / stride[axis] + 1;
    return dims;
  }

  OpRun run(const std::string& name, const TensorSpec& out, const HostTensor& in) const {
    const auto shape = HostTensor::shape;
    return run_op(name + "*2.s4*5", {out},
                  {in, shape(window), shape(stride), shape(before_pad), shape(start_offset), shape(total_size)});
  }

  double error(const HostTensor& out, const HostTensor& in) const {
    return out.largest_error([&](Index at) {
      for (size_t axis = 0; axis < 4; ++axis)
        at[axis] = at[axis] * stride[axis] + start_offset[axis] - before_pad[axis];
      const std::vector<double> values = window_values(in, at, window);
      return std::accumulate(values.begin(), values.end(), 0.0) / values.size();
    });
  }
};

// The line numbers of the warnings, in order.
std::string warnings_in(const std::string& log) {
  std::string lines;
  for (const char* line : {"177", "328", "350", "47"}) {
    if (log.find(std::string("avgpool:") + line + ":WARNING:") != std::string::npos) lines += std::string(line) + " ";
  }
  return lines;
}

TEST(AveragePool, EveryKindOfWindowAgreesWithTheFormula) {
  struct Case {
    const char* name;
    Frame frame;
    std::string warnings_8_bit = {};
    std::string warnings_16_bit = {};
  };
  const std::string unserved = "350 47 ";
  const Case kCases[] = {
      {"3x3 stride 1", Frame::square(3, 1, 1, 1, {2, 20, 14, 40})},
      {"3x3 stride 1, a later tile", Frame::square(3, 1, 1, 1, {1, 10, 14, 8}, {1, 10, 0, 32})},
      {"3x3 stride 1, unpadded", Frame::square(3, 1, 0, 0, {2, 18, 12, 40}), unserved, unserved},
      {"global", Frame::square(20, 1, 0, 0, {2, 20, 20, 40})},
      {"global, from a later column", Frame::square(9, 1, 0, 0, {2, 9, 9, 40}, {0, 0, 5, 0})},
      {"global, from a later row", Frame::square(9, 1, 0, 0, {2, 9, 9, 40}, {0, 5, 0, 0}), unserved, unserved},
      {"3x3 stride 2", Frame::square(3, 2, 0, 0, {2, 19, 13, 40})},
      {"3x3 stride 2, padded", Frame::square(3, 2, 1, 1, {2, 19, 13, 40}), "", unserved},
      {"3x3 stride 2, padded on the left", Frame::square(3, 2, 0, 1, {2, 17, 13, 40}), "", unserved},
      {"3x3 stride 2, padded on the top", Frame::square(3, 2, 1, 0, {2, 19, 13, 40}), unserved, unserved},
      {"2x2", Frame::square(2, 2, 0, 0, {2, 18, 12, 40})},
      {"2x2, channels from inside a block", Frame::square(2, 2, 0, 0, {2, 18, 12, 9}, {0, 0, 0, 30}), "47 ", "47 "},
      {"5x5 stride 2, padding 1", Frame::square(5, 2, 1, 1, {2, 21, 15, 40}), "", unserved},
      {"5x5 stride 2, padding 2", Frame::square(5, 2, 2, 2, {2, 21, 15, 40}), "", unserved},
      {"5x5 stride 1", Frame::square(5, 1, 2, 2, {2, 22, 16, 40}), "", unserved},
      {"5x5 with too little inside", Frame::square(5, 1, 4, 2, {2, 22, 16, 40}), "47 ", unserved},
      {"8x8", Frame::square(8, 1, 0, 0, {2, 18, 12, 40}), "", unserved},
      {"tiles", {{1, 3, 4, 1}, {1, 3, 4, 1}, {0, 0, 0, 0}, {2, 18, 12, 40}}},
      {"tiles in the padding", Frame::square(4, 4, 1, 0, {2, 16, 12, 40}), unserved, unserved},
      {"1x1", Frame::square(1, 1, 0, 0, {2, 18, 12, 40}), unserved, unserved},
  };
  for (const Case& c : kCases) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (wide ? ", 16-bit" : ", 8-bit"));
      const std::string type = wide ? "CH" : "CB";
      const int32_t middle = wide ? 32768 : 128;
      const HostTensor in = HostTensor::random({type, {2, 18, 12, 40}, {middle + 5, 0.3f}, {0, 3, 1, 0}}, 1);
      const LogCapture log;
      const OpRun run = c.frame.run(wide ? "AvgPool_with_pad.tcm@CH" : "AvgPool_with_pad.tcm^010@CB",
                                    {type, c.frame.result_dims(), {middle - 9, 0.35f}}, in);
      ASSERT_EQ(run.status, 0);
      // A multiplier of 15 bits is good to one code in 16384.
      EXPECT_LE(c.frame.error(run.output(), in), wide ? 2.5 : 0.6);
      EXPECT_EQ(warnings_in(log.text()), wide ? c.warnings_16_bit : c.warnings_8_bit);
    }
  }
}

TEST(AveragePool, WarnsWhereTheFixedPointFormEnds) {
  struct Case {
    TensorSpec in;
    float out_step;
    Frame frame;
    std::string warnings;
  };
  const Frame halving = Frame::square(3, 2, 0, 0, {1, 9, 9, 2});
  const Case kCases[] = {
      {{"cB", {1, 9, 9, 2}, {128, 1}}, 64, halving, ""},
      {{"cB", {1, 9, 9, 2}, {128, 1}}, 1.0f / 32, halving, "350 47 "},
      {{"cB", {1, 9, 9, 2}}, 1, Frame::square(8, 1, 0, 0, {1, 9, 9, 2}), "350 47 "},
      {{"cB", {1, 9, 5, 2}}, 1, Frame::square(5, 1, 2, 2, {1, 13, 9, 2}), "47 "},
      // 5 x 5 windows take ratios from 9/256 on.
      {{"cB", {1, 9, 9, 2}, {128, 9.0f / 256}}, 1, Frame::square(5, 2, 1, 1, {1, 11, 11, 2}), ""},
      {{"cB", {1, 9, 9, 2}, {128, 0.0351f}}, 1, Frame::square(5, 2, 1, 1, {1, 11, 11, 2}), "350 47 "},
      {{"cH", {1, 151, 217, 1}, {32768, 1}}, 1, Frame::square(217, 1, 0, 0, {1, 217, 217, 1}), ""},
      {{"cH", {1, 128, 256, 1}, {32768, 1}}, 1, Frame::square(256, 1, 0, 0, {1, 256, 256, 1}), "177 47 "},
      {{"cH", {1, 182, 364, 1}, {32768, 1}}, 1, Frame::square(182, 182, 0, 0, {1, 182, 364, 1}), "328 47 "},
  };
  for (const Case& c : kCases) {
    const HostTensor in = HostTensor::random(c.in, 2);
    const LogCapture log;
    const OpRun run =
        c.frame.run("AvgPool_with_pad@" + c.in.type, {c.in.type, c.frame.result_dims(), {128, c.out_step}}, in);
    EXPECT_LE(c.frame.error(run.output(), in), 0.6) << &c - kCases;
    EXPECT_EQ(warnings_in(log.text()), c.warnings) << &c - kCases;
  }
}

TEST(AveragePool, PaddedWindowsDivideByWhatIsInside) {
  // Only the pixel that all four windows share is not zero.
  const auto lone = [](const Index& at) { return at[1] == 1 && at[2] == 1 ? 216 : 0; };
  const HostTensor in = HostTensor::from_formula({"cB", {1, 4, 4, 1}}, lone);
  for (const char* name : {"AvgPool_with_pad@cB", "AvgPool_with_pad@t"}) {
    const OpRun run = Frame::square(3, 2, 1, 1, {1, 5, 5, 1}).run(name, {"cB", {1, 2, 2, 1}}, in);
    EXPECT_THAT(run.output().codes(), ElementsAre(216 / 4, 216 / 6, 216 / 6, 216 / 9));
  }
}

// A 3 x 3 window centred on each pixel of a 2 x 2 image averages all four, with a scale of ratio / 4 whose word
// shifts the sum left by at most 3. At a ratio of 1.3 the word is 0x5333 with shifts 3 and 4: channel 0 sums to
// (583 - 80) * 8 = 4024, the product is 2616 and the code (2616 + 8) / 16 + 9 = 173, where the real average is 172.475
// and a left shift of 4 would give 172. At 2.2 the word 0x4666 shifts not at all: 390 becomes 214 + 9 = 223, which
// shifts of 3 and 3 would round to 224.
TEST(AveragePool, FixedPointShiftsAsItsScaleWordSays) {
  struct Case {
    float step;
    std::vector<double> codes;  // of two channels
    std::vector<double> expected;
  };
  const Frame frame = Frame::square(3, 1, 1, 1, {1, 4, 4, 2});
  for (const Case& c : {Case{1.3f, {180, 173, 142, 58, 250, 252, 11, 180}, {173, 199}},
                        Case{2.2f, {224, 73, 68, 177, 59, 206, 119, 54}, {223, 245}}}) {
    const HostTensor in = HostTensor::from_codes({"cB", {1, 2, 2, 2}, {20, c.step}}, c.codes);
    const OpRun run = frame.run("AvgPool_with_pad@cB", {"cB", {1, 2, 2, 2}, {9, 1}}, in);
    ASSERT_EQ(run.status, 0);
    for (const int pixel : {0, 1, 2, 3}) {
      EXPECT_EQ(run.output().code({0, pixel / 2, pixel % 2, 0}), c.expected[0]) << c.step;
      EXPECT_EQ(run.output().code({0, pixel / 2, pixel % 2, 1}), c.expected[1]) << c.step;
    }
  }
}

// A window of more codes than the smallest takes the smallest one's multiplier times their ratio in 16 bits, rounded
// to nearest with ties to even. At a ratio of 0.108, 3 x 3 windows turn the word's 0x6E98 into 0x49BB for 6 codes: the
// bottom window in the middle sums 472 above the zero, which gives 18 where the real average is 17.496 and 0x49BA
// would give 17. At 0.046, 5 x 5 windows turn 0x53BE into 0x3ECE for 12 codes, from the tie 16078.5.
TEST(AveragePool, PartialWindowsScaleTheMultiplier) {
  const HostTensor small =
      HostTensor::from_codes({"cB", {1, 3, 3, 1}, {20, 0.108f}}, {0, 254, 80, 74, 174, 104, 70, 123, 47});
  const OpRun threes =
      Frame::square(3, 1, 1, 1, {1, 5, 5, 1}).run("AvgPool_with_pad@cB", {"cB", {1, 3, 3, 1}, {9, 1}}, small);
  EXPECT_THAT(threes.output().codes(), ElementsAre(20, 19, 23, 19, 18, 21, 19, 18, 19));

  const HostTensor large =
      HostTensor::from_codes({"cB", {1, 6, 6, 1}, {20, 0.046f}},
                             {234, 59,  46,  132, 197, 242, 115, 94,  147, 238, 201, 103, 66,  99,  251, 54,  173, 126,
                              14,  130, 240, 76,  164, 160, 88,  174, 96,  214, 28,  0,   118, 176, 5,   130, 20,  19});
  const OpRun fives =
      Frame::square(5, 1, 2, 2, {1, 10, 10, 1}).run("AvgPool_with_pad@cB", {"cB", {1, 6, 6, 1}, {9, 1}}, large);
  EXPECT_EQ(fives.output().codes(),
            std::vector<double>({14, 14, 15, 15, 15, 16, 14, 14, 14, 15, 15, 15, 14, 14, 14, 14, 15, 15,
                                 14, 14, 14, 14, 14, 13, 14, 14, 13, 13, 13, 13, 13, 14, 13, 13, 12, 12}));
}

TEST(AveragePool, SixteenBitWindowsRoundInTheirOwnWays) {
  const auto first_code = [](const Frame& frame, double code, float out_step) {
    const HostTensor in = HostTensor::from_formula({"cH", frame.total_size}, [=](const Index&) { return code; });
    return frame.run("AvgPool_with_pad@cH", {"cH", frame.result_dims(), {0, out_step}}, in).output().code({});
  };
  // 10.6 is truncated at stride 2 with a window of 3, and rounded with a window of 2.
  EXPECT_EQ(first_code(Frame::square(3, 2, 0, 0, {1, 5, 5, 1}), 1, 1 / 10.6f), 10);
  EXPECT_EQ(first_code(Frame::square(2, 2, 0, 0, {1, 4, 4, 1}), 1, 1 / 10.6f), 11);
  // A global average that shifts right by more than 16 adds two halves.
  EXPECT_EQ(first_code(Frame::square(4, 1, 0, 0, {1, 4, 4, 1}), 1600, 2), 800);
  EXPECT_EQ(first_code(Frame::square(4, 1, 0, 0, {1, 4, 4, 1}), 1600, 16), 101);
  // A shift of exactly 16 adds one half: 320.195 steps round to 320.
  EXPECT_EQ(first_code(Frame::square(4, 1, 0, 0, {1, 4, 4, 1}), 1601, 5), 320);
}

TEST(AveragePool, RefusesFramesThatDoNotFitTheirTensors) {
  const HostTensor in = HostTensor::random({"cB", {1, 8, 8, 32}}, 3);
  const TensorSpec out{"cB", {1, 4, 4, 32}};
  for (const char* name : {"AvgPool_with_pad@cB", "AvgPool_with_pad@t"}) {
    EXPECT_EQ(Frame::square(2, 2, 0, 0, {1, 8, 8, 32}).run(name, out, in).status, 0);
    EXPECT_NE(Frame::square(2, 0, 0, 0, {1, 8, 8, 32}).run(name, out, in).status, 0);
    EXPECT_NE(Frame::square(2, 2, 0, 0, {1, 80, 8, 32}).run(name, out, in).status, 0);
    EXPECT_NE(Frame::square(2, 2, 0, 0, {1, 8, 8, 32}, {1, 0, 0, 0}).run(name, out, in).status, 0);
    EXPECT_NE(Frame::square(2, 2, 0, 0, {1, 8, 8, 32}, {0, 0, 0, 32}).run(name, out, in).status, 0);
  }
}

TEST(AveragePool, SameCentresItsWindowsAndValidDoesNot) {
  const HostTensor in = HostTensor::from_values({"ff", {1, 1, 4, 1}}, {1, 2, 6, 11});
  const auto pooled = [&](const char* signature) {
    return run_op(signature, {in.spec()}, {in, HostTensor::shape({1, 1, 4, 1}), HostTensor::shape({1, 1, 1, 1})})
        .output()
        .values();
  };
  EXPECT_THAT(pooled("AvgPool_same@ff*2.s4*2"), ElementsAre(3, 5, 19.0f / 3, 8.5));
  EXPECT_THAT(pooled("AvgPool_valid@t*2.s4*2"), ElementsAre(5, 19.0f / 3, 8.5, 11));
}

// Centred windows reach back over outputs already written, so pooling in place reads the input as it was.
TEST(AveragePool, InPlaceReadsTheInputAsItWas) {
  const HostTensor in = HostTensor::from_values({"ff", {1, 1, 4, 1}}, {1, 2, 6, 11});
  GraphWriter graph;
  std::vector<TensorId> ids;
  for (const HostTensor& input : {in, HostTensor::shape({1, 1, 4, 1}), HostTensor::shape({1, 1, 1, 1})}) {
    ids.push_back(graph.preset(input, {.scattered = true}));
  }
  graph.op_with_outputs("AvgPool_same@ff*2.s4*2", {{in.spec(), {.alias_of = ids[0]}}}, ids);
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run[ids[0]].values(), ElementsAre(3, 5, 19.0f / 3, 8.5));
}

TEST(AveragePool, PoolsVolumes) {
  const HostTensor in = HostTensor::random({"fH", {5, 4, 6, 6}, {100, 0.5f}}, 4);
  const Frame padded{{3, 2, 3, 1}, {2, 1, 2, 2}, {1, 0, 1, 0}, {7, 4, 7, 3}, {0, 1, 0, 1}};
  const OpRun run = padded.run("AvgPool3d_with_pad@fH", {"fH", padded.result_dims(), {7, 0.6f}}, in);
  EXPECT_LE(padded.error(run.output(), in), 0.52);

  const Frame valid{{3, 2, 3, 1}, {2, 1, 2, 1}, {0, 0, 0, 0}, in.dims()};
  const OpRun unpadded = run_op("AvgPool3d_valid@t*2.s4*2.t", {{"ff", {3, 4, 3, 6}}},
                                {in, HostTensor::shape(valid.window), HostTensor::shape(valid.stride), in});
  EXPECT_LE(valid.error(unpadded.output(), in), 0.01);
}

// An output with a size of 0 holds nothing, however large its other sizes claim to be, and is planned without room:
// as much as its sizes add up to, dozens of gigabytes here, was once asked for. It does not fit the frame.
TEST(AveragePool, AnEmptyOutputNeedsNoRoom) {
  const Frame frame = Frame::square(1, 1, 0, 0, {1, 2, 2, 1});
  const OpRun run = frame.run("AvgPool3d_with_pad@fB", {"fB", {0, 1, 0xFFFFFFFF, 1}}, HostTensor({"fB", {1, 2, 2, 1}}));
  EXPECT_EQ(run.status, kShapeMismatch);
}

TEST(AveragePool, PartialSumsAreAddedCentredAndRoundedHalfUp) {
  const auto reduced = [](const std::string& type, const std::vector<double>& partials, float multiplier) {
    const HostTensor in = HostTensor::from_codes({"fi", {1, 2, 1, 3}}, partials);
    return run_op("AvgPool.AccumPartials.tcm@" + type + ".fi.nf.ni*2", {{type, {1, 1, 1, 3}, {2, 1}, {0, 1, 1, 0}}},
                  {in, HostTensor::scalar(multiplier), HostTensor::scalar(3), HostTensor::scalar(4)})
        .output()
        .codes();
  };
  EXPECT_THAT(reduced("CB", {10, 0, 2000, 12, -1, 12}, 0.25f), ElementsAre(5, 0, 255));
  EXPECT_THAT(reduced("CH", {10, 0, 2000, 12, -1, 1e6}, 0.25f), ElementsAre(5, 0, 65535));
  // Partials without a column hold no sums.
  const OpRun empty = run_op(
      "AvgPool.AccumPartials.tcm@CB.fi.nf.ni*2", {{"CB", {1, 1, 1, 3}}},
      {HostTensor({"fi", {1, 2, 0, 3}}), HostTensor::scalar(0.25f), HostTensor::scalar(3), HostTensor::scalar(4)});
  EXPECT_EQ(empty.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
