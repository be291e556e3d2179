// The four passes of local response normalization and the single op, against exact integers and double precision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "kernels/float_math.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

// Squares and sums are unsigned 32-bit words kept in a signed type. Going through int64_t wraps a
// negative code modulo 2^32, so -131071 reads as 4294836225; casting a negative floating-point
// value straight to uint32_t would be undefined.
uint32_t stored_word(const HostTensor& t, const Index& at) {
  return static_cast<uint32_t>(static_cast<int64_t>(t.code(at)));
}

TEST(LrnPasses, SquaresAreExactOrRoundedThroughAFloat) {
  // The largest 16-bit code with a zero offset squares to 65535^2 = 4294836225, which needs all 32
  // bits. Floats just below 2^32 are 256 apart, so the reference form lands on 4294836224, while
  // 3^2 = 9 survives both forms.
  const TensorSpec wide{"cH", {1, 1, 1, 2}, {0, 1.0f}};
  const HostTensor largest = HostTensor::from_codes(wide, {65535, 3});
  const OpRun vector = run_op("LRN.Square@fi.cH", {{"fi", {1, 1, 1, 2}}}, {largest});
  const OpRun reference = run_op("LRN.Square_ref@fi.cH", {{"fi", {1, 1, 1, 2}}}, {largest});
  EXPECT_EQ(stored_word(vector.output(), {0, 0, 0, 0}), 4294836225u);
  EXPECT_EQ(stored_word(reference.output(), {0, 0, 0, 0}), 4294836224u);
  EXPECT_EQ(stored_word(reference.output(), {0, 0, 0, 1}), 9u);
  // Every layout, the zero taken away first, each tensor by its own sizes.
  for (const char* type : {"cB", "fB", "cH", "fH"}) {
    SCOPED_TRACE(type);
    // Only the types starting with c get padding. The offsets lie inside the code range, so
    // differences of both signs are squared.
    const TensorSpec spec{
        type, {2, 3, 5, 33}, {type[1] == 'B' ? 100 : 30000, 1.0f}, type[0] == 'c' ? Dims{0, 1, 2, 0} : Dims{}};
    const HostTensor in = HostTensor::random(spec, 5);
    const std::string name = std::string(type[0] == 'c' ? "LRN.Square@fi." : "LRN.Square_ref@fi.") + type;
    // The output's third dimension is 6 against the input's 5. The run must still succeed, and the
    // loop below compares just the positions that the input has.
    const OpRun run = run_op(name, {{"fi", {2, 3, 6, 33}}}, {in});
    ASSERT_EQ(run.status, 0);
    for_each_index(spec.dims, [&](const Index& i) {
      // The largest 16-bit difference is 65535 - 30000 = 35535, whose square 1262736225 fits 32
      // bits and is exact in double. It is past 2^24, so the reference's trip through a float can
      // change it; the 8-bit squares, at most 155^2 = 24025, cannot change.
      const double centred = in.code(i) - spec.quant.offset;
      const auto exact = static_cast<uint32_t>(centred * centred);
      ASSERT_EQ(stored_word(run.output(), i),
                type[0] == 'c' ? exact : static_cast<uint32_t>(static_cast<float>(exact)));
    });
  }
  // An output smaller than the input, 4 against 5 in the third dimension, is refused, unlike the
  // larger one above.
  EXPECT_EQ(run_op("LRN.Square@fi.cB", {{"fi", {2, 3, 4, 33}}}, {HostTensor::random({"cB", {2, 3, 5, 33}}, 1)}).status,
            kShapeMismatch);
}

TEST(LrnPasses, WindowSumsCutAtTheEdges) {
  const TensorSpec spec{"fi", {1, 2, 1, 33}};
  const HostTensor squares = HostTensor::random(spec, 3, 0, 1e6);
  const HostTensor big = HostTensor::from_codes({"fi", {1, 1, 1, 3}}, {-131071, -131071, -131071});  // 65535^2 each
  struct Case {
    int32_t radius;
    const char* op;
  };
  // Radii 31 and 32 lie on both sides of the vector form's limit. At 32 each window already covers
  // all 33 entries, and a negative radius gives an empty window.
  const Case cases[] = {{0, "LRN.Sum@ff.fi*2"},      {2, "LRN.Sum@ff.fi*2"},     {31, "LRN.Sum@ff.fi*2"},
                        {32, "LRN.Sum@ff.fi*2"},     {-1, "LRN.Sum@ff.fi*2"},    {2, "LRN.Sum_ref@ff.fi*2"},
                        {40, "LRN.Sum_ref@ff.fi*2"}, {-3, "LRN.Sum_ref@ff.fi*2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.radius));
    const OpRun run =
        run_op(c.op, {{"ff", spec.dims}}, {squares, HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(c.radius)})});
    ASSERT_EQ(run.status, 0);
    for_each_index(spec.dims, [&](const Index& i) {
      uint64_t total = 0;
      // The window runs from i - radius to i + radius inclusive, cut to the 33 entries: radius 2
      // sums entries 0 to 2 at index 0 and 30 to 32 at index 32. With radius -1 the start i + 1
      // lies past the end i, so the total stays 0.
      for (int k = std::max(0, i[3] - c.radius); k < std::min(33, i[3] + c.radius + 1); ++k) {
        total += static_cast<uint32_t>(static_cast<int64_t>(squares.code({0, i[1], 0, k})));
      }
      // Outside radii 0 to 31 the plain op is held to the same ordinary conversion as the
      // reference. The choice matters because totals here can pass 2^24, where not every integer
      // is a float.
      const bool vector = std::string_view(c.op) == "LRN.Sum@ff.fi*2" && c.radius >= 0 && c.radius <= 31;
      ASSERT_EQ(run.output().value(i), vector ? kivra::u64_to_float(total) : static_cast<float>(total)) << i[3];
    });
  }
  // Past 2^32 both forms add without loss; they differ only in how the total becomes a float.
  for (const char* op : {"LRN.Sum@ff.fi*2", "LRN.Sum_ref@ff.fi*2"}) {
    const OpRun run = run_op(op, {{"ff", {1, 1, 1, 3}}}, {big, HostTensor::from_values({"fi", {1, 1, 1, 1}}, {1})});
    // The ull factors widen the products to 64 bits; in 32 bits they would wrap. With radius 1
    // over three entries, the first window holds two squares and the middle one all three.
    const uint64_t pair = 2ull * 4294836225u, triple = 3ull * 4294836225u;
    const bool vector = std::string_view(op) == "LRN.Sum@ff.fi*2";
    EXPECT_EQ(run.output().value({0, 0, 0, 0}), vector ? kivra::u64_to_float(pair) : static_cast<float>(pair));
    EXPECT_EQ(run.output().value({0, 0, 0, 1}), vector ? kivra::u64_to_float(triple) : static_cast<float>(triple));
  }
}

TEST(LrnPasses, FactorsFollowThePowerLaw) {
  // This is about 3.7e-5 below 1, already more than the 1e-5 relative error allowed to the
  // reference form below, so the other form gets 5e-4.
  EXPECT_EQ(std::bit_cast<uint32_t>(kivra::exp_from_bits(0.0f)), 0x3F7FFD8Eu);  // the vector exponential of 0
  const TensorSpec spec{"ff", {1, 1, 3, 11}};
  const HostTensor sums = HostTensor::random(spec, 9, 0, 5e4);
  const auto one = [](double v) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {v}); };
  const float s_in = 0.05f, s_out = 0.04f, alpha = 1e-3f, bias = 2.0f, beta = 0.75f;
  for (const char* op : {"LRN.ReduceParams_ref@ff*5.nf*2", "LRN.ReduceParams@ff*5.nf*2"}) {
    SCOPED_TRACE(op);
    // The output step is passed before the input step. Swapping them would invert the ratio in the
    // expected factor and change the scaling of the sums.
    const OpRun run = run_op(
        op, {spec}, {sums, one(alpha), one(bias), one(beta), HostTensor::scalar(s_out), HostTensor::scalar(s_in)});
    ASSERT_EQ(run.status, 0);
    const bool reference = std::string_view(op).find("_ref") != std::string_view::npos;
    for_each_index(spec.dims, [&](const Index& i) {
      // Sums are in squared code units, so s_in^2 turns them into real values. The largest sum,
      // 5e4, adds 1e-3 * 0.0025 * 5e4 = 0.125 to the bias of 2, and the step ratio of 1.25
      // converts the result to output codes.
      const double f = s_in / s_out * std::pow(bias + alpha * s_in * s_in * (sums.value(i) + 1e-7), -beta);
      ASSERT_NEAR(run.output().value(i), f, f * (reference ? 1e-5 : 5e-4));
    });
  }
}

TEST(LrnPasses, ApplyRoundsAndSaturates) {
  // With bias 1, alpha 1e-4, beta 0.75 and equal steps, a zero sum gives a factor near 1, and every code comes back.
  const auto one = [](double v) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {v}); };
  const OpRun factor =
      run_op("LRN.ReduceParams_ref@ff*5.nf*2", {{"ff", {1, 1, 1, 1}}},
             {one(0), one(1e-4), one(1), one(0.75), HostTensor::scalar(0.5f), HostTensor::scalar(0.5f)});
  EXPECT_NEAR(factor.output().value({0, 0, 0, 0}), 1.0, 1e-6);
  const TensorSpec spec{"fB", {1, 2, 3, 40}, {7, 0.5f}};
  const HostTensor in = HostTensor::random(spec, 4);
  const HostTensor factors = HostTensor::from_values(
      {"ff", spec.dims}, std::vector<double>(spec.element_count(), factor.output().value({0, 0, 0, 0})));
  // The capture has to exist before the run whose warning is checked.
  const LogCapture log;
  const OpRun same = run_op("LRN.Apply@fB*2.ff", {spec}, {in, factors});
  EXPECT_EQ(same.output().codes(), in.codes());
  EXPECT_TRUE(log.contains("lrn_opt:752:WARNING:LRN.Apply using reference codes")) << log.text();

  // Factors that give 2.5, -0.5 and 300 away from a zero of 0; the vector forms round to even.
  struct Case {
    double factor;
    int reference, vector8, vector16;
  };
  // The ties separate the rounding rules: 2.5 becomes 3 in the reference and 2 in the vector
  // forms, while 3.5 becomes 4 in all. 300 saturates at 255 in 8 bits and fits in 16.
  const Case cases[] = {{2.5, 3, 2, 2}, {3.5, 4, 4, 4}, {-0.5, 0, 0, 0}, {300, 255, 255, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    for (const char* op : {"LRN.Apply@cB*2.ff", "LRN.Apply_q8@cB*2.ff", "LRN.Apply_q16@cH*2.ff"}) {
      const bool wide = std::string_view(op).find("q16") != std::string_view::npos;
      const TensorSpec blocked{wide ? "cH" : "cB", {1, 3, 5, 33}, {10, 1.0f}, {0, 1, 3, 0}};
      const TensorSpec out_spec{blocked.type, blocked.dims, {0, 1.0f}, blocked.pad};
      // Code 11 less the offset 10 is 1, so the product is the factor itself.
      const HostTensor codes = HostTensor::from_codes(blocked, std::vector<double>(blocked.element_count(), 11));
      const OpRun run = run_op(
          op, {out_spec},
          {codes,
           HostTensor::from_values({"ff", blocked.dims}, std::vector<double>(blocked.element_count(), c.factor))});
      ASSERT_EQ(run.status, 0);
      const int expected = std::string_view(op) == "LRN.Apply@cB*2.ff" ? c.reference : wide ? c.vector16 : c.vector8;
      EXPECT_EQ(run.output().code({0, 2, 4, 32}), expected) << op;
    }
  }
  // A zero offset at the end of the 32-bit range, with factors of 0: every code becomes the output's zero.
  for (const char* op : {"LRN.Apply@cB*2.ff", "LRN.Apply_q8@cB*2.ff", "LRN.Apply_q16@cH*2.ff"}) {
    const char* type = std::string_view(op).find("q16") != std::string_view::npos ? "cH" : "cB";
    // Subtracting this offset from code 0 gives 2^31, one past the largest int32_t, so the
    // difference does not fit 32 signed bits.
    const TensorSpec far{type, {1, 2, 3, 8}, {std::numeric_limits<int32_t>::min(), 1.0f}};
    const OpRun run =
        run_op(op, {{type, far.dims, {5, 1.0f}}},
               {HostTensor::random(far, 6), HostTensor::from_values({"ff", far.dims}, std::vector<double>(48, 0.0))});
    ASSERT_EQ(run.status, 0) << op;
    EXPECT_THAT(run.output().codes(), ::testing::Each(5)) << op;
  }
}

TEST(Lrn, SingleOpWindowsFollowTheMode) {
  const TensorSpec spec{"ff", {1, 3, 3, 5}};
  const HostTensor in = HostTensor::random(spec, 8);
  const float k = 1.5f, alpha = 0.3f, beta = 0.6f;
  const auto one = [](double v) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {v}); };
  // The mode is truncated to an integer: 0.9 acts as 0 and sums over depth, 1 sums over the two
  // spatial dimensions, and 2 or -1 leaves a window of the element alone.
  for (const double mode : {0.0, 0.9, 1.0, 2.0, -1.0}) {
    SCOPED_TRACE(mode);
    const int radius = mode < 1 && mode >= 0 ? 2 : 1;
    const OpRun run = run_op("LRN@t*2.fi.ff*3.t", {spec},
                             {in, HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(radius)}), one(k), one(alpha),
                              one(beta), one(mode)});
    ASSERT_EQ(run.status, 0);
    const int m = static_cast<int>(mode);
    const int rd = m == 0 ? radius : 0, rs = m == 1 ? radius : 0;
    for_each_index(spec.dims, [&](const Index& i) {
      double sum = 0;
      for (int y = std::max(0, i[1] - rs); y < std::min(3, i[1] + rs + 1); ++y) {
        for (int x = std::max(0, i[2] - rs); x < std::min(3, i[2] + rs + 1); ++x) {
          for (int d = std::max(0, i[3] - rd); d < std::min(5, i[3] + rd + 1); ++d)
            sum += std::pow(in.value({0, y, x, d}), 2);
        }
      }
      // The sum is not divided by the window's size before alpha scales it.
      ASSERT_NEAR(run.output().value(i), in.value(i) * std::pow(k + alpha * sum, -beta), 1e-5);
    });
  }
  // The blocked form stores codes, saturated.
  const TensorSpec blocked{"cB", {1, 2, 3, 5}, {0, 0.01f}};
  // The value 6.0 is stored as 128 + 6 / 0.05 = 248. With alpha 0 and bias 1 the factor is 1, so
  // the output would need code 6 / 0.01 = 600 and stops at 255.
  const HostTensor codes = HostTensor::from_values({"cB", {1, 2, 3, 5}, {128, 0.05f}}, std::vector<double>(30, 6.0));
  const OpRun run =
      run_op("LRN@cB*2.fi.ff*3.t", {blocked},
             {codes, HostTensor::from_values({"fi", {1, 1, 1, 1}}, {2}), one(1), one(0), one(0.5), one(0)});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().code({0, 1, 2, 4}), 255);
}

// A mode tensor without an element fails the run instead of being read.
TEST(Lrn, AnEmptyModeIsRefused) {
  const auto one = [](double v) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {v}); };
  // The last dimension of 0 leaves the mode with no element, while the other inputs each hold
  // data.
  const HostTensor radius = HostTensor::from_values({"fi", {1, 1, 1, 1}}, {1}), none({"ff", {1, 1, 1, 0}});
  for (const char* type : {"ff", "cB"}) {
    const TensorSpec spec{type, {1, 2, 2, 3}};
    const std::string op = type[0] == 'f' ? "LRN@t*2.fi.ff*3.t" : "LRN@cB*2.fi.ff*3.t";
    EXPECT_NE(run_op(op, {spec}, {HostTensor::random(spec, 1), radius, one(1), one(0.5), one(0.5), none}).status, 0)
        << op;
  }
}

}  // namespace
}  // namespace vrek::testing
