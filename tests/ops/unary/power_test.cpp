// Power: the reference against powf's own results worked by hand, and the 16-bit fixed point over every code against
// |x|^y in double precision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace power {

HostTensor reals(const Dims& dims, const std::vector<double>& values) {
  return HostTensor::from_values({"ff", dims}, values);
}
HostTensor real(double value) { return reals({1, 1, 1, 1}, {value}); }

TEST(PowerReference, WorkedCodesAndSpecialValues) {
  const LogCapture log;
  const TensorSpec in{"fB", {1, 1, 1, 4}, {128, 0.5f}};
  const TensorSpec out{"fB", in.dims, {0, 0.1f}};
  // 130 is 1.0: (2 * 1 + 1)^2 = 9, stored at 0.1.
  const auto codes = HostTensor::from_codes(in, {130, 128, 126, 132});
  EXPECT_THAT(run_op("Power@fB*2.ff*3", {out}, {codes, real(2), real(2), real(1)}).output().codes(),
              ::testing::ElementsAre(90, 10, 10, 250));
  EXPECT_TRUE(log.contains("power:120:WARNING:Power using reference code in(b x h x w x d)=1x1x1x4")) << log.text();
  // Exponent 0 is 1 even for a base of 0; 0 to a negative power is the top code; a negative base to 2.5 is NaN, 0.
  const auto bases = HostTensor::from_codes({"cB", in.dims, in.quant}, {128, 128, 126, 130});
  EXPECT_THAT(run_op("Power@cB*2.ff*3", {{"cB", in.dims, {0, 0.1f}}},
                     {bases, reals({1, 1, 1, 4}, {0, -1, 2.5, 3}), real(1), real(0)})
                  .output()
                  .codes(),
              ::testing::ElementsAre(10, 255, 0, 10));
  // A 16-bit exponent with several elements sends the fixed-point rows here, with scale and shift applied.
  const TensorSpec wide{"fH", {1, 1, 1, 2}, {32768, 1.0f / 1024}};
  const TensorSpec exponents{"fH", {1, 1, 1, 2}, {0, 1.0f}};
  const OpRun two = run_op("Power@fH*3.ff*2", {{"fH", wide.dims, {0, 1.0f / 256}}},
                           {HostTensor::from_codes(wide, {32768 + 1024, 32768 + 2048}),
                            HostTensor::from_codes(exponents, {2, 3}), real(3), real(-1)});
  EXPECT_THAT(two.output().codes(), ::testing::ElementsAre(4 * 256, 125 * 256));
}

TEST(PowerReference, ParametersBroadcastAndTheInputMustMatch) {
  const TensorSpec in{"ff", {1, 2, 1, 3}};
  const auto x = reals(in.dims, {1, 2, 3, 4, 5, 6});
  // The exponent varies along the depth; the scale, 2 along the height and 5 along the depth, is read at depth 0.
  const OpRun run =
      run_op("Power@t*5", {in},
             {x, reals({1, 1, 1, 3}, {1, 2, 0.5}), reals({1, 2, 1, 5}, {1, 9, 9, 9, 9, 2, 9, 9, 9, 9}), real(0)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().values(), ::testing::ElementsAre(1, 4, std::sqrt(3.0f), 8, 100, std::sqrt(12.0f)));
  EXPECT_EQ(run_op("Power@t*5", {{"ff", {1, 2, 3, 1}}}, {x, real(1), real(1), real(0)}).status, kShapeMismatch);
  // A parameter with no elements has nothing to read at coordinate 0.
  EXPECT_EQ(run_op("Power@t*5", {in}, {x, real(1), reals({1, 1, 0, 1}, {}), real(0)}).status, kShapeMismatch);
}

// x in steps of 2^-10 about 32768, the result in steps of 2^-8 from `zero_out`.
struct FixedCase {
  double exponent;
  int32_t zero_out;
};

TEST(Power16, EveryCodeNearTheMagnitudeToThePower) {
  const LogCapture log;
  const Quantization in{32768, 1.0f / 1024};
  const auto variants = variants_matching("Power@.H\\*(2\\..H|3)\\.ff\\*2");
  EXPECT_EQ(variants.size(), 12u);
  const FixedCase kCases[] = {{2, 0}, {3, 32768}, {0.5, 0}, {1.75, 1000}};
  for (const Variant& variant : variants) {
    for (const FixedCase& example : kCases) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(example.exponent));
      const TensorSpec spec = variant.operand(1, {1, 16, 64, 64}, in, {0, 4, 1, 0});
      const TensorSpec exponent = variant.operand(2, {1, 1, 1, 1}, {0, 1.0f / 256});
      const OpRun run = run_op(variant.signature, {variant.operand(0, spec.dims, {example.zero_out, 1.0f / 256})},
                               {HostTensor::from_codes(spec, every_code(65536)),
                                HostTensor::from_codes(exponent, {example.exponent * 256}), real(1), real(0)});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().codes();
      const bool odd = example.exponent == 3;
      for (int code = 0; code < 65536; ++code) {
        const double x = (code - 32768) / 1024.0;
        const double magnitude = std::pow(std::fabs(x), example.exponent) * 256;
        const double exact = std::clamp(example.zero_out + (odd && x < 0 ? -magnitude : magnitude), 0.0, 65535.0);
        // Truncated, and good to about 0.1 % of the magnitude (z has a resolution of 2^-10).
        ASSERT_NEAR(results[code], exact, 1.5 + 2e-3 * magnitude) << code;
      }
    }
  }
  EXPECT_TRUE(log.contains("power:335:WARNING:=======Power Sorvik uint16 kernel fired=======")) << log.text();
  EXPECT_FALSE(log.contains("Power using reference code")) << log.text();
}

TEST(Power16, WorkedCodesSlicesAndTheReferenceWhereTheFixedPointFails) {
  const TensorSpec in{"fH", {1, 1, 1, 4}, {32768, 1.0f / 1024}};
  const TensorSpec out{"fH", in.dims, {0, 1.0f / 256}};
  const TensorSpec exponent{"fH", {1, 1, 1, 1}, {0, 1.0f / 256}};
  const auto x = HostTensor::from_codes(in, {33792, 34816, 31744, 32768});  // 1, 2, -1, 0
  const auto with = [&](double y, const HostTensor& scale, const TensorSpec& result) {
    return run_op("Power@fH*3.ff*2", {result}, {x, HostTensor::from_codes(exponent, {y * 256}), scale, real(0)});
  };
  const std::vector<double> squares = with(2, real(1), out).output().codes();
  EXPECT_NEAR(squares[0], 256, 1);
  EXPECT_NEAR(squares[1], 1024, 2);
  EXPECT_NEAR(squares[2], 256, 1);
  EXPECT_EQ(squares[3], 0);
  EXPECT_NEAR(with(3, real(1), {"fH", in.dims, {32768, 1.0f / 256}}).output().codes()[2], 32768 - 256, 1);
  // y = 0 gives 1.0 everywhere, also for x = 0; y = 1/2 at x = 0 gives the zero exactly.
  EXPECT_THAT(with(0, real(1), out).output().codes(), ::testing::Each(256));
  EXPECT_EQ(with(0.5, real(1), out).output().codes()[3], 0);
  // 1 + 2^-9 is 256.5 in 256ths, which rounds to 257: no odd integer, so -1 gives +1.
  const std::vector<double> near_one =
      run_op("Power@fH*3.ff*2", {out},
             {x, HostTensor::from_codes({"fH", {1, 1, 1, 1}, {0, 0x1p-9f}}, {513}), real(1), real(0)})
          .output()
          .codes();
  EXPECT_NEAR(near_one[1], 256 * std::pow(2.0, 257 / 256.0), 2);
  EXPECT_NEAR(near_one[2], 256, 1);
  // A huge step and a zero offset far below the codes: the magnitudes saturate instead of overflowing.
  const TensorSpec far{"fH", {1, 1, 1, 2}, {std::numeric_limits<int32_t>::min(), 0x1p60f}};
  const OpRun saturated =
      run_op("Power@fH*3.ff*2", {{"fH", {1, 1, 1, 2}, {0, 1.0f / 256}}},
             {HostTensor::from_codes(far, {0, 65535}), HostTensor::from_codes(exponent, {512}), real(1), real(0)});
  EXPECT_THAT(saturated.output().codes(), ::testing::Each(65535));
  // Scales other than 1 and exponents beyond [0, 128) are computed by the reference.
  const LogCapture log;
  EXPECT_THAT(with(2, real(2), out).output().codes(), ::testing::ElementsAre(1024, 4096, 1024, 0));
  const OpRun negative =
      run_op("Power@fH*2.FH.ff*2", {out},
             {x, HostTensor::from_codes({"FH", {1, 1, 1, 1}, {256, 1.0f / 256}}, {0}), real(1), real(0)});  // y = -1
  EXPECT_THAT(negative.output().codes(), ::testing::ElementsAre(256, 128, 0, 65535));
  EXPECT_THAT(with(128, real(1), out).output().codes(), ::testing::ElementsAre(256, 65535, 256, 0));
  EXPECT_TRUE(log.contains("Power using reference code")) << log.text();
  {
    // Magnitudes reach 2^15 exactly at step 1 about 32768.
    const LogCapture bound;
    const TensorSpec wide{"fH", {1, 1, 1, 2}, {32768, 1.0f}};
    const OpRun run = run_op(
        "Power@fH*3.ff*2", {{"fH", wide.dims, {0, 1.0f / 256}}},
        {HostTensor::from_codes(wide, {32769, 32770}), HostTensor::from_codes(exponent, {512}), real(1), real(0)});
    EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(256, 1024));
    EXPECT_TRUE(bound.contains("Power using reference code")) << bound.text();
    EXPECT_FALSE(bound.contains("kernel fired")) << bound.text();
  }

  // Slices share the fixed point's work; the reference's (for a scale of 2) is all done by one of them.
  const TensorSpec big{"cH", {1, 19, 9, 40}, {30000, 1.0f / 2048}};
  const auto data = HostTensor::random(big, 5);
  for (const double scale : {1.0, 2.0}) {
    const std::vector<HostTensor> inputs = {data, HostTensor::from_codes({"fH", {1, 1, 1, 1}, {0, 1.0f / 256}}, {384}),
                                            real(scale), real(0)};
    const OpRun whole = run_op("Power@cH*2.fH.ff*2", {{"cH", big.dims, {100, 1.0f / 64}}}, inputs);
    for (const uint32_t slices : {3u, 4u}) {
      const OpRun sliced =
          run_op("Power@cH*2.fH.ff*2", {{"cH", big.dims, {100, 1.0f / 64}}}, inputs, {.slices = slices});
      EXPECT_EQ(sliced.output().codes(), whole.output().codes()) << scale << " on " << slices;
    }
  }
}

}  // namespace power
}  // namespace vrek::testing
