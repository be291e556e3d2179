#include <gmock/gmock.h>

#include <algorithm>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

constexpr int32_t kShuffleFailure = -1;

HostTensor count_of(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

// Output entry k G + g along the axis takes input entry g n + k.
Index group_source(const Index& o, size_t axis, int groups, int size) {
  Index source = o;
  const int entries = size / groups;
  source[axis] = (o[axis] % groups) * entries + o[axis] / groups;
  return source;
}

TEST(ChannelShuffle, EveryFormMatchesTheGroupFormula) {
  struct Case {
    std::string op;
    TensorSpec in;
    int groups;
    Quantization out_quant;
  };
  const Case cases[] = {
      {"ChannelShuffle@t*3", {"ff", {2, 3, 4, 12}}, 3, {}},
      {"ChannelShuffle.opt@t*3", {"cH", {1, 3, 5, 40}, {9, 1}}, 5, {9, 1}},
      {"ChannelShuffle.opt@fB*2.t", {"fB", {2, 3, 4, 12}, {3, 0.5f}}, 4, {1, 0.25f}},
      {"ChannelShuffle.opt@cB*2.t", {"cB", {2, 5, 9, 48}, {3, 0.5f}}, 2, {3, 0.5f}},
      {"ChannelShuffle.opt@CB*2.t", {"CB", {1, 7, 6, 96}, {3, 0.5f}, {0, 3, 5, 0}}, 3, {3, 0.5f}},
      {"ChannelShuffle.opt@cB*2.t", {"cB", {1, 3, 3, 40}, {3, 0.5f}}, 5, {3, 0.5f}},
      {"ChannelShuffle.opt@cB*2.t", {"cB", {2, 9, 17, 128}, {3, 0.5f}}, 2, {3, 0.5f}},
      {"ChannelShuffle.opt@CB*2.t", {"CB", {1, 5, 6, 100}, {3, 0.5f}}, 4, {3, 0.5f}},
      {"ChannelShuffle.opt@cB*2.t", {"cB", {1, 3, 3, 96}, {3, 0.5f}}, 32, {1, 0.25f}},
      {"ChannelShuffle.opt@cB*2.t", {"cB", {1, 1, 9, 2080}, {3, 0.5f}}, 2, {3, 0.5f}},  // deeper than a pixel walk
      {"ChannelShuffle.opt@cH*2.t", {"cH", {2, 9, 5, 96}, {9, 1}}, 3, {9, 1}},
      {"ChannelShuffle.opt@CH*2.t", {"CH", {2, 4, 5, 40}, {9, 1}, {0, 1, 2, 0}}, 4, {9, 1}},
      {"ChannelShuffle.opt@cH.CH.t", {"CH", {1, 4, 5, 64}, {9, 1}}, 2, {9, 1}},
      {"ChannelShuffle.fp16@ce*2.t", {"ce", {2, 9, 5, 96}}, 3, {}},
      {"ChannelShuffle.fp16.tcm@Ce*2.t", {"Ce", {1, 4, 5, 128}, {}, {0, 1, 2, 0}}, 4, {}},
      {"ChannelShuffle.fp16@Ce.ce.t", {"ce", {1, 3, 6, 40}}, 2, {}},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::random(c.in, 17);
    TensorSpec out = c.in;
    out.quant = c.out_quant;
    out.pad = {};
    if (c.op.find("cH.CH") != std::string::npos) out.type = "cH";
    if (c.op.find("Ce.ce") != std::string::npos) out.type = "Ce";
    const OpRun run = run_op(c.op, {out}, {in, count_of(c.groups)});
    ASSERT_EQ(run.status, 0) << c.op;
    EXPECT_EQ(run.output().largest_error(
                  [&](const Index& o) { return in.value(group_source(o, 3, c.groups, int(c.in.dims[3]))); }),
              0)
        << c.op << " G " << c.groups;
  }
}

TEST(ChannelShuffle, BlockedPixelsInSlicesAsWhole) {
  const TensorSpec spec{"cB", {3, 17, 10, 70}, {3, 0.5f}};
  const HostTensor in = HostTensor::random(spec, 21);
  for (const int groups : {2, 7, 70}) {
    const OpRun run = run_op("ChannelShuffle.opt@cB*2.t", {spec}, {in, count_of(groups)}, {.slices = 4});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value(group_source(o, 3, groups, 70)); }), 0)
        << groups;
  }
}

TEST(ChannelShuffle, TheWorkedOrders) {
  const auto shuffled = [](uint32_t depth, double groups, const char* op = "ChannelShuffle@t*3") {
    std::vector<double> channels(depth);
    for (uint32_t i = 0; i < depth; ++i) channels[i] = i;
    const TensorSpec spec{"ff", {1, 1, 1, depth}};
    const OpRun run = run_op(op, {spec}, {HostTensor::from_values(spec, channels), count_of(groups)});
    EXPECT_EQ(run.status, 0);
    return run.output().values();
  };
  EXPECT_THAT(shuffled(4, 2), ElementsAre(0, 2, 1, 3));
  EXPECT_THAT(shuffled(6, 3), ElementsAre(0, 2, 4, 1, 3, 5));
  EXPECT_THAT(shuffled(6, 3.7, "ChannelShuffle.opt@t*3"), ElementsAre(0, 2, 4, 1, 3, 5));

  // 8-bit blocks, depth 48 in two groups: channel 2k is input k, 2k + 1 is input 24 + k.
  const TensorSpec blocked{"cB", {1, 2, 3, 48}, {0, 1}};
  const HostTensor in = HostTensor::random(blocked, 3);
  const OpRun run = run_op("ChannelShuffle.opt@cB*2.t", {blocked}, {in, count_of(2)});
  ASSERT_EQ(run.status, 0);
  for (int k = 0; k < 24; ++k) {
    EXPECT_EQ(run.output().code({0, 1, 2, 2 * k}), in.code({0, 1, 2, k}));
    EXPECT_EQ(run.output().code({0, 1, 2, 2 * k + 1}), in.code({0, 1, 2, 24 + k}));
  }
}

TEST(ChannelShuffle, Float16KeepsItsValuesAndTakesTwoToFourGroups) {
  const TensorSpec spec{"ce", {1, 2, 3, 8}};
  const HostTensor in = HostTensor::from_formula(spec, [](const Index& i) { return i[3] + 0.5; });
  const OpRun run = run_op("ChannelShuffle.fp16@ce*2.t", {spec}, {in, count_of(2)});
  ASSERT_EQ(run.status, 0);
  for (int x = 0; x < 3; ++x) {
    std::vector<double> channels;
    for (int k = 0; k < 8; ++k) channels.push_back(run.output().value({0, 1, x, k}));
    EXPECT_THAT(channels, ElementsAre(0.5, 4.5, 1.5, 5.5, 2.5, 6.5, 3.5, 7.5));
  }
  for (const double groups : {1.0, 5.0, 0.0}) {
    const OpRun refused =
        run_op("ChannelShuffle.fp16.tcm@Ce*2.t", {spec.as("Ce")}, {in.as(spec.as("Ce")), count_of(groups)});
    EXPECT_EQ(refused.status, kUnsupported) << groups;
    EXPECT_TRUE(std::ranges::all_of(refused.output().storage(), [](uint8_t byte) { return byte == kPoison; }));
  }
}

TEST(ChannelShuffle, SixteenBitRoutinesNameThemselvesAtDebugLevel) {
  const TensorSpec spec{"cH", {1, 4, 5, 48}, {9, 1}};
  const HostTensor in = HostTensor::random(spec, 4);
  struct Case {
    double groups;
    bool native;
    const char* strides;  // of the padded 8 x 8 x 64 input: batch, block row, block column, depth block
  };
  for (const Case& c :
       {Case{2, true, "chanshuffle:170:channelShuffle in.tile_strides: [4,4,2,1]"},
        Case{3, false, "chanshuffle:557:channelShuffle in.tile_strides: [4,4,2,1]"}, Case{4, false, nullptr}}) {
    const LogCapture log(VELKOR_LOG_DEBUG);
    ASSERT_EQ(run_op("ChannelShuffle.opt@cH*2.t", {spec}, {in, count_of(c.groups)}).status, 0) << c.groups;
    EXPECT_EQ(log.contains("chanshuffle:859:Using native channel shuffle!"), c.native) << c.groups;
    EXPECT_EQ(log.contains("channelShuffle in.tile_strides"), c.strides != nullptr) << c.groups;
    if (c.strides != nullptr) {
      EXPECT_TRUE(log.contains(c.strides)) << log.text();
    }
  }
}

TEST(AxisShuffle, TheAxisCountsFromTheEndWhenNegative) {
  const TensorSpec spec{"fe", {4, 6, 2, 3}};
  const HostTensor in = HostTensor::random(spec, 5);
  for (const int axis : {-4, -3, -2, -1, 0, 1, 2, 3}) {
    const size_t dim = size_t((axis + 4) % 4);
    const int groups = spec.dims[dim] % 2 == 0 ? 2 : 3;
    const OpRun run = run_op("AxisShuffle@t*4", {spec}, {in, count_of(groups), count_of(axis)});
    ASSERT_EQ(run.status, 0) << axis;
    EXPECT_EQ(run.output().largest_error(
                  [&](const Index& o) { return in.value(group_source(o, dim, groups, int(spec.dims[dim]))); }),
              0)
        << axis;
  }
}

TEST(ChannelShuffle, RefusesBadCountsAxesAndOutputs) {
  struct Case {
    std::string op;
    TensorSpec in, out;
    std::vector<HostTensor> scalars;
    int32_t status;
    const char* line;
  };
  const TensorSpec flat{"ff", {1, 2, 2, 8}};
  const TensorSpec words{"cH", {1, 2, 2, 40}};
  const Case cases[] = {
      {"ChannelShuffle@t*3",
       flat,
       flat,
       {count_of(3)},
       kShuffleFailure,
       "chanshuffle:89::ERROR:Input axis 8 isn't divisible by number of groups 3."},
      {"ChannelShuffle@t*3",
       flat,
       flat,
       {count_of(0)},
       kShuffleFailure,
       "chanshuffle:89::ERROR:Input axis 8 isn't divisible by number of groups 0."},
      {"ChannelShuffle.opt@fB*2.t",
       {"fB", {1, 2, 2, 8}},
       {"fB", {1, 2, 2, 8}},
       {count_of(-2)},
       kShuffleFailure,
       "chanshuffle:89::ERROR:Input axis 8 isn't divisible by number of groups -2."},
      {"AxisShuffle@t*4",
       flat,
       flat,
       {count_of(2), count_of(4)},
       kBadInput,
       "chanshuffle:12::ERROR:Axis value 4 is out of range. Must be in the range -4 < axis < 4"},
      {"AxisShuffle@t*4", flat, flat, {count_of(2), count_of(-5)}, kBadInput, "Axis value -5 is out of range"},
      {"ChannelShuffle@t*3", flat, {"ff", {1, 2, 4, 4}}, {count_of(2)}, kShapeMismatch, nullptr},
      {"ChannelShuffle.opt@cH*2.t", words, words, {count_of(5)}, kUnsupported, nullptr},
      {"ChannelShuffle.opt@cB*2.t",
       {"cB", {1, 2, 2, 40}},
       {"cB", {1, 2, 2, 40}},
       {count_of(3)},
       kShuffleFailure,
       "isn't divisible by number of groups 3"},
  };
  for (const Case& c : cases) {
    const LogCapture log(VELKOR_LOG_ERROR);
    std::vector<HostTensor> inputs = {HostTensor::random(c.in, 1)};
    inputs.insert(inputs.end(), c.scalars.begin(), c.scalars.end());
    const OpRun run = run_op(c.op, {c.out}, inputs);
    EXPECT_EQ(run.status, c.status) << c.op;
    EXPECT_TRUE(std::ranges::all_of(run.output().storage(), [](uint8_t byte) { return byte == kPoison; })) << c.op;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
  }
}

TEST(EvenOddShuffle, DealThenShuffleGivesTheInputBackAtAnyDepth) {
  for (const TensorSpec& spec : {TensorSpec{"cH", {2, 9, 5, 128}, {9, 1}}, TensorSpec{"cH", {1, 3, 3, 32}, {9, 1}},
                                 TensorSpec{"CH", {2, 4, 6, 40}, {9, 1}, {0, 3, 1, 0}}}) {
    const HostTensor in = HostTensor::random(spec, 8);
    const bool vtcm = spec.type == "CH";
    TensorSpec out = spec;
    out.pad = {};
    const OpRun dealt = run_op(vtcm ? "EvenOddShuffle.deal.tcm@CH*2" : "EvenOddShuffle.deal@cH*2", {out}, {in});
    ASSERT_EQ(dealt.status, 0);
    const int depth = int(spec.dims[3]);
    // Output channel k is input 2k, and D / 2 + k is input 2k + 1.
    EXPECT_EQ(dealt.output().largest_error([&](const Index& o) {
      Index source = o;
      source[3] = o[3] < depth / 2 ? 2 * o[3] : 2 * (o[3] - depth / 2) + 1;
      return in.value(source);
    }),
              0)
        << depth;
    const OpRun back =
        run_op(vtcm ? "EvenOddShuffle.shuffle.tcm@CH*2" : "EvenOddShuffle.shuffle@cH*2", {out}, {dealt.output()});
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.output().codes(), in.codes()) << depth;
  }
  // An odd depth has no even split.
  for (const char* op : {"EvenOddShuffle.deal@cH*2", "EvenOddShuffle.shuffle@cH*2"}) {
    const TensorSpec odd{"cH", {1, 2, 2, 33}, {9, 1}};
    EXPECT_EQ(run_op(op, {odd}, {HostTensor::random(odd, 3)}).status, kShuffleFailure) << op;
  }
}

}  // namespace
}  // namespace vrek::testing
