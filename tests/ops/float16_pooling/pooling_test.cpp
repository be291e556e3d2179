#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

using ::testing::Each;

constexpr int32_t kZeroSizes = kivra::to_result(kivra::GraphStatus::BadParameter);
constexpr double kHalfStep = 1.0 / 1024;  // a float16 step near 1, for sums rounded in float first

struct Frame {
  Dims window, stride, before, start, total;

  std::vector<HostTensor> operands(const HostTensor& in) const {
    return {in,
            HostTensor::shape(window),
            HostTensor::shape(stride),
            HostTensor::shape(before),
            HostTensor::shape(start),
            HostTensor::shape(total)};
  }
};

// The mean of the window's positions that lie in the input, in double precision.
double window_mean(const HostTensor& in, const Frame& frame, const Index& o) {
  double sum = 0;
  int count = 0;
  for (uint32_t r = 0; r < frame.window[1]; ++r) {
    for (uint32_t c = 0; c < frame.window[2]; ++c) {
      const int64_t y = int64_t(frame.start[1]) - frame.before[1] + o[1] * frame.stride[1] + r;
      const int64_t x = int64_t(frame.start[2]) - frame.before[2] + o[2] * frame.stride[2] + c;
      if (y < 0 || x < 0 || y >= in.dims()[1] || x >= in.dims()[2]) continue;
      sum += in.value({o[0], int(y), int(x), o[3]});
      ++count;
    }
  }
  return sum / count;
}

TEST(AvgPoolFp16, PaddedPositionsAreLeftOutOfEveryMean) {
  const HostTensor in = HostTensor::random({"ce", {2, 4, 5, 40}}, 3, 0, 1);
  struct Case {
    Frame frame;
    Dims out;
    bool warns;
  };
  const Case cases[] = {
      // 3 x 3, stride 1, one row and column before: corners of 4, edges of 6, the interior of 9
      {{{1, 3, 3, 1}, {1, 1, 1, 1}, {0, 1, 1, 0}, {0, 0, 0, 0}, {2, 6, 7, 40}}, {2, 4, 5, 40}, false},
      // the whole image: a global mean
      {{{1, 4, 5, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 4, 5, 40}}, {2, 1, 1, 40}, false},
      // 3 x 3, stride 2, padded on both sides
      {{{1, 3, 3, 1}, {1, 2, 2, 1}, {0, 1, 1, 0}, {0, 1, 1, 0}, {2, 6, 7, 40}}, {2, 2, 3, 40}, false},
      // 2 x 3 windows, stride 1 x 2 with padding: the element loop
      {{{1, 2, 3, 1}, {1, 1, 2, 1}, {0, 1, 1, 0}, {0, 0, 0, 0}, {2, 5, 7, 40}}, {2, 4, 3, 40}, true},
      // unpadded, but strides 1 x 4 differ: the element loop
      {{{1, 2, 2, 1}, {1, 1, 4, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {2, 4, 5, 40}}, {2, 3, 1, 40}, true},
      // 3 x 3, stride 2, with two columns of padding, which no kernel takes: the element loop
      {{{1, 3, 3, 1}, {1, 2, 2, 1}, {0, 0, 2, 0}, {0, 0, 0, 0}, {2, 4, 9, 40}}, {2, 1, 4, 40}, true},
  };
  for (const Case& c : cases) {
    for (const char* signature : {"AvgPool_with_pad@ce*2.s4*5", "AvgPool_with_pad.tcm@Ce*2.s4*5"}) {
      const std::string type = signature[16] == '.' ? "Ce" : "ce";
      const LogCapture log;
      const OpRun run = run_op(signature, {{type, c.out}}, c.frame.operands(in.as({type, in.dims()})));
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_LE(run.output().largest_error([&](const Index& o) { return window_mean(in, c.frame, o); }), kHalfStep)
          << signature << " " << &c - cases;
      EXPECT_EQ(log.contains("Avgpool pad execute reference code!"), c.warns) << &c - cases;
    }
  }
  // Corner, edge and interior of the first case, by hand.
  const HostTensor ones =
      HostTensor::from_formula({"ce", {1, 3, 3, 32}}, [](const Index& i) { return 36.0 * (i[1] == 1 && i[2] == 1); });
  const OpRun run = run_op("AvgPool_with_pad@ce*2.s4*5", {{"ce", {1, 3, 3, 32}}},
                           Frame{{1, 3, 3, 1}, {1, 1, 1, 1}, {0, 1, 1, 0}, {0, 0, 0, 0}, {1, 5, 5, 32}}.operands(ones));
  EXPECT_EQ(run.output().value({0, 0, 0, 5}), 9);
  EXPECT_EQ(run.output().value({0, 0, 1, 5}), 6);
  EXPECT_EQ(run.output().value({0, 1, 1, 5}), 4);
}

TEST(AvgPoolFp16, AWindowWhollyOutsideIsNotANumberAndZeroSizesAreRefused) {
  const HostTensor in = HostTensor::random({"ce", {1, 2, 2, 32}}, 4, 0, 1);
  const OpRun outside =
      run_op("AvgPool_with_pad@ce*2.s4*5", {{"ce", {1, 1, 1, 32}}},
             Frame{{1, 1, 1, 1}, {1, 1, 1, 1}, {0, 3, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 32}}.operands(in));
  ASSERT_EQ(outside.status, 0);
  EXPECT_TRUE(std::isnan(outside.output().value({0, 0, 0, 0})));
  for (const Frame& frame : {Frame{{1, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 2, 32}},
                             Frame{{1, 1, 0, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 2, 32}},
                             Frame{{1, 1, 1, 1}, {1, 0, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 2, 32}}}) {
    EXPECT_EQ(run_op("AvgPool_with_pad@ce*2.s4*5", {{"ce", {1, 2, 2, 32}}}, frame.operands(in)).status, kZeroSizes);
  }
  for (const Dims& stride : {Dims{1, 0, 1, 1}, Dims{1, 1, 0, 1}}) {
    EXPECT_EQ(run_op("MaxPool_valid@ce*2.s4*2", {{"ce", {1, 1, 1, 32}}},
                     {in, HostTensor::shape({1, 2, 2, 1}), HostTensor::shape(stride)})
                  .status,
              kZeroSizes);
  }
}

TEST(MaxPoolFp16, TheLargestValueOfEachValidWindow) {
  // H = 5, window 3, stride 2: two rows; every value negative.
  const HostTensor in = HostTensor::random({"ce", {2, 5, 6, 40}}, 8, -100, -1);
  for (const char* signature : {"MaxPool_valid@ce*2.s4*2", "MaxPool_valid.tcm@Ce*2.s4*2"}) {
    const std::string type = signature[13] == '.' ? "Ce" : "ce";
    const OpRun run =
        run_op(signature, {{type, {2, 2, 2, 40}}},
               {in.as({type, in.dims()}), HostTensor::shape({1, 3, 3, 1}), HostTensor::shape({1, 2, 2, 1})});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output().largest_error([&](const Index& o) {
      double best = -INFINITY;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) best = std::max(best, in.value({o[0], 2 * o[1] + r, 2 * o[2] + c, o[3]}));
      }
      return best;
    }),
              0)
        << signature;
  }
}

// Values that make ties, NaNs and infinities common, and the two zeros apart.
double awkward_value(const Index& i) {
  const uint32_t hash = (uint32_t(i[0] * 7919 + i[1] * 104729 + i[2] * 1299709 + i[3] * 15485863) * 2654435761u) >> 20;
  const double specials[] = {NAN, -INFINITY, INFINITY, -0.0, 0.0, -1.5, 2.0};
  return hash % 3 == 0 ? specials[hash / 3 % 7] : (double(hash % 200) - 150) / 8;
}

// The largest number of each valid window, the first of equal ones in row-major order; minus infinity for none.
double largest_in_window(const HostTensor& in, const Dims& window, const Dims& stride, const Index& o) {
  double best = -INFINITY;
  bool found = false;
  for (uint32_t r = 0; r < window[1]; ++r) {
    for (uint32_t c = 0; c < window[2]; ++c) {
      const double value = in.value({o[0], int(o[1] * stride[1] + r), int(o[2] * stride[2] + c), o[3]});
      if (value > best || (!found && value == best)) best = value, found = true;
    }
  }
  return best;
}

TEST(MaxPoolFp16, ComparesValuesOnEveryPath) {
  struct Case {
    Dims in, pad, window, stride, out;
  };
  const Case cases[] = {
      {{2, 8, 12, 64}, {}, {1, 2, 2, 1}, {1, 2, 2, 1}, {2, 4, 6, 64}},           // 2 x 2 blocks halved
      {{1, 6, 10, 40}, {}, {1, 2, 2, 1}, {1, 2, 2, 1}, {1, 3, 5, 40}},           // the same with an odd width
      {{1, 7, 9, 32}, {0, 3, 1, 0}, {1, 2, 2, 1}, {1, 2, 2, 1}, {1, 3, 4, 32}},  // an input inside its blocks
      {{1, 9, 9, 48}, {}, {1, 3, 3, 1}, {1, 2, 2, 1}, {1, 4, 4, 48}},
      {{1, 6, 7, 32}, {0, 1, 2, 0}, {1, 3, 3, 1}, {1, 1, 1, 1}, {1, 4, 5, 32}},
      {{1, 5, 11, 32}, {}, {1, 1, 4, 1}, {1, 2, 3, 1}, {1, 3, 3, 32}},
      {{1, 4, 4, 32}, {}, {1, 4, 4, 1}, {1, 1, 1, 1}, {1, 1, 1, 32}},
  };
  for (const Case& c : cases) {
    const HostTensor in = HostTensor::from_formula({"ce", c.in, {}, c.pad}, awkward_value);
    for (const std::string type : {"ce", "Ce"}) {
      const std::string signature = type == "ce" ? "MaxPool_valid@ce*2.s4*2" : "MaxPool_valid.tcm@Ce*2.s4*2";
      const OpRun run =
          run_op(signature, {{type, c.out}},
                 {in.as({type, c.in, {}, c.pad}), HostTensor::shape(c.window), HostTensor::shape(c.stride)});
      ASSERT_EQ(run.status, 0) << signature;
      for_each_index(c.out, [&](const Index& o) {
        const double expected = largest_in_window(in, c.window, c.stride, o);
        const double got = run.output().value(o);
        EXPECT_TRUE(got == expected && std::signbit(got) == std::signbit(expected))
            << signature << " case " << &c - cases << " at " << o[0] << "," << o[1] << "," << o[2] << "," << o[3]
            << ": " << got << " for " << expected;
      });
    }
  }
}

TEST(MaxPoolFp16, TheFirstZeroWinsAndAWindowOfNaNsGivesMinusInfinity) {
  // Four 2 x 2 windows of one channel block: (-0, +0, NaN, -1), (+0, -0, -inf, NaN), all NaN, (-3, -2, -5, -4).
  const std::vector<double> rows[2] = {{-0.0, 0.0, 0.0, -0.0, NAN, NAN, -3, -2},
                                       {NAN, -1, -INFINITY, NAN, NAN, NAN, -5, -4}};
  const HostTensor in =
      HostTensor::from_formula({"ce", {1, 2, 8, 32}}, [&](const Index& i) { return rows[i[1]][i[2]]; });
  const OpRun run = run_op("MaxPool_valid@ce*2.s4*2", {{"ce", {1, 1, 4, 32}}},
                           {in, HostTensor::shape({1, 2, 2, 1}), HostTensor::shape({1, 2, 2, 1})});
  ASSERT_EQ(run.status, 0);
  const double expected[] = {-0.0, 0.0, -INFINITY, -2};
  for (int x = 0; x < 4; ++x) {
    const double got = run.output().value({0, 0, x, 7});
    EXPECT_TRUE(got == expected[x] && std::signbit(got) == std::signbit(expected[x])) << x << ": " << got;
  }
}

TEST(AccumPartialsFp16, DividesEachSumByTheCount) {
  const HostTensor sums =
      HostTensor::from_formula({"ff", {2, 1, 1, 40}}, [](const Index& i) { return i[0] == 0 ? 2.0 : i[3]; });
  const OpRun run = run_op("AvgPool.AccumPartials.tcm@Ce.Ff.nf.ni*2", {{"Ce", {2, 1, 1, 40}}},
                           {sums.as({"Ff", sums.dims()}), HostTensor::scalar(0.0f), HostTensor::scalar(int32_t{0}),
                            HostTensor::scalar(int32_t{4})});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([](const Index& o) { return o[0] == 0 ? 0.5 : o[3] / 4.0; }), 0);
  EXPECT_EQ(run_op("AvgPool.AccumPartials@ce.ff.nf.ni*2", {{"ce", {2, 1, 1, 32}}},
                   {sums, HostTensor::scalar(0.0f), HostTensor::scalar(int32_t{0}), HostTensor::scalar(int32_t{4})})
                .status,
            kShapeMismatch);
  // The sum is multiplied by the float reciprocal of the count: 298.921875 / 7 is 42.703125, halfway between two
  // float16 values, but times the reciprocal it lies just above.
  const OpRun sevenths =
      run_op("AvgPool.AccumPartials@ce.ff.nf.ni*2", {{"ce", {1, 1, 1, 32}}},
             {HostTensor::from_values({"ff", {1, 1, 1, 32}}, std::vector<double>(32, 298.921875)),
              HostTensor::scalar(0.0f), HostTensor::scalar(int32_t{0}), HostTensor::scalar(int32_t{7})});
  ASSERT_EQ(sevenths.status, 0);
  EXPECT_THAT(sevenths.output().values(), Each(42.71875));
  // Sums without a column hold nothing to divide.
  EXPECT_EQ(run_op("AvgPool.AccumPartials@ce.ff.nf.ni*2", {{"ce", {2, 1, 1, 40}}},
                   {HostTensor({"ff", {2, 1, 0, 40}}), HostTensor::scalar(0.0f), HostTensor::scalar(int32_t{0}),
                    HostTensor::scalar(int32_t{4})})
                .status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
