#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace transposed_conv {
namespace {

constexpr int32_t kFailed = -1;

HostTensor scalar(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }
HostTensor count(int value) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(value)}); }

bool untouched(const HostTensor& out) {
  return std::ranges::all_of(out.storage(), [](uint8_t byte) { return byte == kPoison; });
}

TEST(RotateFilter, TurnsBothSpatialAxesInEveryForm) {
  for (const char* type : {"ff", "Fe"}) {
    const HostTensor in = HostTensor::random({type, {3, 3, 1, 1}}, 1);
    for (const std::string& op : {std::string("RotateHW180@") + type + "*2", std::string("RotateHW180@t*2")}) {
      const OpRun run = run_op(op, {{type, {3, 3, 1, 1}}}, {in});
      ASSERT_EQ(run.status, 0) << op;
      EXPECT_EQ(run.output().value({2, 2, 0, 0}), in.value({0, 0, 0, 0})) << op;
      EXPECT_EQ(run.output().value({1, 0, 0, 0}), in.value({1, 2, 0, 0})) << op;
    }
  }
  const HostTensor in = HostTensor::random({"fB", {2, 3, 4, 5}, {7, 0.25f}}, 2);
  const OpRun run = run_op("RotateHW180@t*2", {{"fB", {2, 3, 4, 5}, {7, 0.25f}}}, {in});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([&](const Index& o) { return in.value({1 - o[0], 2 - o[1], o[2], o[3]}); }), 0);
  EXPECT_EQ(run_op("RotateHW180@ff*2", {{"ff", {3, 3, 1, 2}}}, {HostTensor::random({"ff", {3, 3, 1, 1}}, 3)}).status,
            kShapeMismatch);
}

TEST(FramesToOutputChannels, FrameBlocksBecomeChannelBlocks) {
  for (const char* type : {"f5B", "f5e"}) {
    const Quantization quant = type[2] == 'B' ? Quantization{5, 0.5f} : Quantization{};
    const HostTensor in = HostTensor::random({type, {4, 2, 3, 2, 3}, quant}, 4);
    const OpRun run = run_op(std::string("TransposeConv3D.weightsF2D@") + type + "*2.fi",
                             {{type, {2, 2, 3, 2, 6}, quant}}, {in, count(2)});
    ASSERT_EQ(run.status, 0) << type;
    // Frames 0 and 1 fill channels 0 to 2 of frames 0 and 1; frames 2 and 3 channels 3 to 5.
    EXPECT_EQ(run.output().largest_error([&](const Index& o) {
      return in.value({(o[4] / 3) * 2 + o[0], o[1], o[2], o[3], o[4] % 3});
    }),
              0)
        << type;
  }
}

TEST(FramesToOutputChannels, RefusesShapesThatDoNotFoldWithTheirLines) {
  struct Case {
    Dims out;
    int n;
    std::string line;
  };
  const Case cases[] = {
      {{2, 3, 3, 2, 6}, 2, "transpose_conv3d:160::ERROR:Expected matching in and out height"},
      {{2, 2, 4, 2, 6}, 2, "transpose_conv3d:163::ERROR:Expected matching in and out width"},
      {{3, 2, 3, 2, 6}, 2, "transpose_conv3d:166::ERROR:Expected spatial depth to be 2 got 3"},
      {{1, 2, 3, 2, 6}, 2, "transpose_conv3d:166::ERROR:Expected spatial depth to be 2 got 1"},
      {{2, 2, 3, 2, 5}, 2, "transpose_conv3d:169::ERROR:Expected out depth to be 6 got 5"},
      {{2, 2, 3, 2, 6}, 0, "transpose_conv3d:166::ERROR:"},
  };
  const HostTensor in = HostTensor::random({"f5e", {4, 2, 3, 2, 3}}, 5);
  for (const Case& c : cases) {
    const LogCapture log;
    const OpRun run = run_op("TransposeConv3D.weightsF2D@f5e*2.fi", {{"f5e", c.out}}, {in, count(c.n)});
    EXPECT_EQ(run.status, kFailed) << c.line;
    EXPECT_TRUE(untouched(run.output()));
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

TEST(SpreadFilterDiagonally, CopiesRunDownTheDiagonalAndAreCutAtTheEdges) {
  const Quantization in_quant{100, 0.25f}, out_quant{128, 0.5f};
  const HostTensor in = HostTensor::random({"f5B", {2, 2, 1, 3, 4}, in_quant}, 6);
  for (const uint32_t columns : {8u, 6u}) {
    const OpRun run = run_op("TransposeConv3D.rearrange_weights@fB.f5B.t*3", {{"fB", {2, 1, 6, columns}, out_quant}},
                             {in, scalar(2), scalar(2), scalar(2)});
    ASSERT_EQ(run.status, 0);
    const HostTensor& out = run.output();
    for_each_index(out.dims(), [&](const Index& o) {
      const int copy = o[2] / 3;
      const bool inside = o[3] >= 4 * copy && o[3] < 4 * copy + 4;
      if (!inside) {
        EXPECT_EQ(out.code(o), 128) << o[2] << " " << o[3];
        return;
      }
      const double value = in.value({0, o[0], o[1], o[2] % 3, o[3] - 4 * copy});
      EXPECT_NEAR(out.value(o), value, 0.25) << o[2] << " " << o[3];
    });
  }
  const HostTensor halves = HostTensor::random({"f5e", {1, 1, 1, 3, 4}}, 7);
  const OpRun run = run_op("TransposeConv3D.rearrange_weights@fe.f5e.t*3", {{"fe", {1, 1, 6, 6}}},
                           {halves, scalar(1), scalar(4), scalar(2)});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().value({0, 0, 4, 5}), halves.value({0, 0, 0, 1, 1}));
  EXPECT_EQ(run.output().value({0, 0, 4, 3}), 0);
  EXPECT_EQ(run_op("TransposeConv3D.rearrange_weights@fe.f5e.t*3", {{"fe", {1, 1, 6, 6}}},
                   {halves, scalar(1), scalar(-4), scalar(2)})
                .status,
            kFailed);
  // An output narrower than the filter's spatial extent.
  EXPECT_EQ(run_op("TransposeConv3D.rearrange_weights@fB.f5B.t*3", {{"fB", {2, 1, 6, 8}, out_quant}},
                   {HostTensor::random({"f5B", {1, 2, 2, 3, 4}, in_quant}, 8), scalar(2), scalar(2), scalar(2)})
                .status,
            kShapeMismatch);
}

// Each input pixel spreads over the output through every tap: the scatter form of a transposed convolution, in
// doubles, with output coordinates shifted back by the leading pads. Activations are batch, spatial axes, channels;
// the filter is spatial axes, input channels, output channels.
std::vector<double> scattered(const HostTensor& in, const HostTensor& filter, const Dims& out, const Dims& strides,
                              const Dims& pads) {
  const Dims is = in.dims(), fs = filter.dims();
  const size_t rank = is.size(), spatial = rank - 2;
  size_t total = 1;
  for (const uint32_t size : out) total *= size;
  std::vector<double> sums(total, 0);
  Dims tap_sizes(fs.begin(), fs.begin() + spatial);
  tap_sizes.push_back(fs.back());
  for_each_index(is, [&](const Index& i) {
    for_each_index(tap_sizes, [&](const Index& t) {
      Index o{}, f{};
      o[0] = i[0];
      for (size_t a = 0; a < spatial; ++a) {
        o[a + 1] = i[a + 1] * int(strides[a]) + t[a] - int(pads[a]);
        f[a] = t[a];
      }
      o[rank - 1] = t[spatial];
      f[spatial] = i[rank - 1];
      f[spatial + 1] = t[spatial];
      size_t flat = 0;
      for (size_t a = 0; a < rank; ++a) {
        if (o[a] < 0 || o[a] >= int(out[a])) return;
        flat = flat * out[a] + o[a];
      }
      sums[flat] += in.value(i) * filter.value(f);
    });
  });
  return sums;
}

double flat_at(const std::vector<double>& sums, const Dims& dims, const Index& o) {
  size_t flat = 0;
  for (size_t a = 0; a < dims.size(); ++a) flat = flat * dims[a] + o[a];
  return sums[flat];
}

TEST(TransposeConvolution, TwoDimensionsMatchTheScatterForm) {
  {
    const OpRun run = run_op("TransposeConv2D@t*6", {{"ff", {1, 2, 2, 1}}},
                             {HostTensor::from_values({"ff", {1, 1, 1, 1}}, {2}),
                              HostTensor::from_values({"ff", {2, 2, 1, 1}}, {1, 1, 1, 1}), scalar(0),
                              HostTensor::random({"ff", {1, 1, 1, 1}}, 1), scalar(1)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().values(), ::testing::ElementsAre(2, 2, 2, 2));
  }
  const HostTensor in = HostTensor::random({"ff", {2, 2, 3, 3}}, 8);
  const HostTensor filter = HostTensor::random({"ff", {3, 2, 3, 4}}, 9);
  const HostTensor bias = HostTensor::random({"ff", {1, 1, 1, 4}}, 10);
  const HostTensor scale = HostTensor::random({"ff", {1, 1, 1, 4}}, 11);
  const Dims out = {2, 6, 8, 4};
  const LogCapture log;
  const OpRun run = run_op("TransposeConv2D@t*6", {{"ff", out}},
                           {in, filter, bias, HostTensor::random({"ff", {1, 2, 3, 1}}, 1), scale});
  ASSERT_EQ(run.status, 0);
  const std::vector<double> sums = scattered(in, filter, out, {2, 3}, {0, 0});
  EXPECT_LT(run.output().largest_error([&](const Index& o) {
    return (flat_at(sums, out, o) + bias.value({0, 0, 0, o[3]})) * scale.value({0, 0, 0, o[3]});
  }),
            1e-4);
  EXPECT_TRUE(
      log.contains("transpose_conv2d:81:WARNING:TransposeConv2d_valid using reference code! in(h x w x "
                   "d)=2x3x3 filt(h x w)=3x2 stride(h x w)=2x3"))
      << log.text();
  // Strides below 1, tables too short for the output's channels, and outputs with fewer batches than the input are
  // refused before anything is written.
  struct Refusal {
    Dims stride, bias;
    int32_t status;
    uint32_t batches = 2;
  };
  for (const Refusal& r :
       {Refusal{{1, 0, 3, 1}, {1, 1, 1, 4}, kFailed}, Refusal{{1, 2, 3, 1}, {1, 1, 1, 3}, kShapeMismatch},
        Refusal{{1, 2, 3, 1}, {1, 1, 1, 4}, kShapeMismatch, 1}}) {
    const OpRun refused =
        run_op("TransposeConv2D@t*6", {{"ff", {r.batches, out[1], out[2], out[3]}}},
               {in, filter, HostTensor::random({"ff", r.bias}, 1), HostTensor::random({"ff", r.stride}, 1), scale});
    EXPECT_EQ(refused.status, r.status);
    EXPECT_TRUE(untouched(refused.output()));
  }
  // A pixel that no tap reaches holds bias times scale.
  const OpRun sparse = run_op("TransposeConv2D@t*6", {{"ff", {1, 3, 3, 1}}},
                              {HostTensor::random({"ff", {1, 2, 2, 1}}, 2), HostTensor::random({"ff", {1, 1, 1, 1}}, 3),
                               scalar(1.5), HostTensor::random({"ff", {1, 2, 2, 1}}, 1), scalar(-2)});
  ASSERT_EQ(sparse.status, 0);
  EXPECT_EQ(sparse.output().value({0, 1, 1, 0}), -3);
}

TEST(TransposeConvolution, ThreeDimensionsWithPadsMatchTheScatterForm) {
  const HostTensor filter = HostTensor::random({"f5f", {3, 3, 2, 2, 3}}, 12);
  const HostTensor bias = HostTensor::random({"ff", {1, 1, 1, 3}}, 13);
  const HostTensor scale = HostTensor::random({"ff", {1, 1, 1, 3}}, 14);
  const HostTensor strides = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {1, 2, 3});
  const HostTensor pads = HostTensor::from_values({"ff", {1, 1, 3, 2}}, {1, 9, 2, 9, 0, 9});
  {
    const HostTensor in = HostTensor::random({"f5f", {2, 3, 2, 3, 2}}, 15);
    const Dims out = {2, 4, 5, 8, 3};
    const OpRun run = run_op("VREK_Transpose_Conv3d_w_scale_batch@t*8", {{"f5f", out}},
                             {in, filter, bias, strides, pads, scalar(0), scale});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> sums = scattered(in, filter, out, {1, 2, 3}, {1, 2, 0});
    EXPECT_LT(run.output().largest_error([&](const Index& o) {
      return scale.value({0, 0, 0, o[4]}) * (flat_at(sums, out, o) + bias.value({0, 0, 0, o[4]}));
    }),
              1e-4);
  }
  {
    const HostTensor in = HostTensor::random({"ff", {3, 2, 3, 2}}, 16);
    const Dims out = {4, 5, 8, 3};
    const OpRun run =
        run_op("VREK_Transpose_Conv3d_w_scale@t*8", {{"ff", out}}, {in, filter, bias, strides, pads, scalar(0), scale});
    ASSERT_EQ(run.status, 0);
    // The scatter form takes a batch axis; one of size 1 is put in front on both sides.
    HostTensor batched = HostTensor::random({"f5f", {1, 3, 2, 3, 2}}, 16);
    for_each_index(in.dims(), [&](const Index& i) { batched.set_code({0, i[0], i[1], i[2], i[3]}, in.code(i)); });
    const Dims out5 = {1, 4, 5, 8, 3};
    const std::vector<double> sums = scattered(batched, filter, out5, {1, 2, 3}, {1, 2, 0});
    EXPECT_LT(run.output().largest_error([&](const Index& o) {
      const Index o5 = {0, o[0], o[1], o[2], o[3]};
      return scale.value({0, 0, 0, o[3]}) * (flat_at(sums, out5, o5) + bias.value({0, 0, 0, o[3]}));
    }),
              1e-4);
  }
  const HostTensor zero_stride = HostTensor::from_values({"ff", {1, 1, 1, 3}}, {1, 0, 1});
  const OpRun refused =
      run_op("VREK_Transpose_Conv3d_w_scale@t*8", {{"ff", {4, 5, 8, 3}}},
             {HostTensor::random({"ff", {3, 2, 3, 2}}, 1), filter, bias, zero_stride, pads, scalar(0), scale});
  EXPECT_EQ(refused.status, kFailed);
  EXPECT_TRUE(untouched(refused.output()));
}

}  // namespace
}  // namespace transposed_conv
}  // namespace vrek::testing
