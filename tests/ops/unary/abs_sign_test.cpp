// Abs of 16-bit codes and of 32-bit integers, and ElementWiseSign, against the real functions and worked values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace {

struct Encodings {
  Quantization in, out;
};

TEST(AbsCodes, EverySixteenBitCodeIsTheScaledMagnitude) {
  const Encodings kCases[] = {
      {{32768, 0.01f}, {32768, 0.01f}},
      {{20000, 0.037f}, {1000, 0.1f}},
      {{0, 1.0f}, {0, 0.25f}},  // saturates above a quarter of the range
      {{65535, 0.5f}, {5, 3.0f}},
      // Ratios of 8,192 and more, where the zero and the first code past it still have their places, and 2^-20.
      {{0, 8192.0f}, {100, 1.0f}},
      {{32768, 8192.0f}, {34576, 1.0f}},
      {{40000, 8193.0f}, {2, 1.0f}},
      {{65535, 1048576.0f}, {7, 1.0f}},
      {{0, 1.0f}, {65535, 1048576.0f}},
  };
  const auto variants = variants_matching("Abs@[fFcC]H\\*2");
  // Without this count, a pattern that matched too few signatures would let the loop pass while
  // testing less.
  EXPECT_EQ(variants.size(), 4u);
  for (const Variant& variant : variants) {
    for (const Encodings& encodings : kCases) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(encodings.out.step));
      // The shape holds 16 * 64 * 64 = 65536 elements, one for each code in order, so an element's
      // position in the results is also its input code. Operand 1 describes the input and operand
      // 0 the output.
      const TensorSpec in = variant.operand(1, {1, 16, 64, 64}, encodings.in, {0, 3, 1, 0});
      const OpRun run = run_op(variant.signature, {variant.operand(0, in.dims, encodings.out)},
                               {HostTensor::from_codes(in, every_code(65536))});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().codes();
      const double ratio = double{encodings.in.step} / encodings.out.step;
      for (int code = 0; code < 65536; ++code) {
        // Code 4 in the second row is 19996 steps below its zero; times 0.37 and plus 1000 this is
        // about 8398.52. The clamp below comes before the comparison, so saturated codes are held
        // to the same tolerance of one code, which leaves room for rounding either way.
        const double exact = encodings.out.offset + std::abs(code - encodings.in.offset) * ratio;
        ASSERT_LE(std::fabs(results[code] - std::clamp(exact, 0.0, 65535.0)), 1.0) << code;
      }
    }
  }
}

TEST(AbsCodes, WorkedValuesAndSlices) {
  const TensorSpec spec{"fH", {1, 1, 1, 3}, {32768, 0.01f}};
  // 40000 and 25536 lie 7232 steps on either side of the zero 32768, so with equal encodings both
  // become 40000, and the zero maps to itself.
  const OpRun run = run_op("Abs@fH*2", {spec}, {HostTensor::from_codes(spec, {40000, 25536, 32768})});
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(40000, 40000, 32768));

  // The product is rounded half up in even columns and down in odd ones: code 4 at these encodings gives 8399 and 8398
  // (worked through the integer steps by hand), whatever the layout or the channel.
  // Columns count from the tensor's first, also where it starts inside a block.
  struct Layout {
    const char* type;
    Dims pad;
  };
  for (const Layout& layout : {Layout{"fH", {}}, Layout{"cH", {}}, Layout{"cH", {0, 0, 1, 0}}}) {
    // The third axis is the column and the last the channel, so the first two codes belong to
    // column 0 and the other two to column 1. The four inputs are equal, which leaves the column
    // as the sole cause of a difference.
    const TensorSpec pair{layout.type, {1, 1, 2, 2}, {20000, 0.037f}, layout.pad};
    const OpRun columns = run_op(std::string("Abs@") + layout.type + "*2", {{layout.type, pair.dims, {1000, 0.1f}}},
                                 {HostTensor::from_codes(pair, {4, 4, 4, 4})});
    EXPECT_THAT(columns.output().codes(), ::testing::ElementsAre(8399, 8399, 8398, 8398)) << layout.type;
  }

  for (const Variant& variant : variants_matching("Abs@[fFcC][Hi]\\*2")) {
    SCOPED_TRACE(variant.signature);
    const TensorSpec in = variant.operand(1, {2, 17, 9, 40}, {30000, 0.3f}, {0, 1, 2, 0});
    const TensorSpec out = variant.operand(0, in.dims, {100, 0.7f});
    const auto data = HostTensor::random(in, 6);
    const OpRun whole = run_op(variant.signature, {out}, {data});
    ASSERT_EQ(whole.status, 0);
    // Splitting the work must not show in the codes. Because rounding depends on the column, a
    // slice that counted columns from its own start could differ from the whole run.
    for (uint32_t slices : {3u, 4u}) {
      const OpRun sliced = run_op(variant.signature, {out}, {data}, {.slices = slices});
      ASSERT_EQ(sliced.status, 0);
      EXPECT_EQ(sliced.output().codes(), whole.output().codes()) << slices;
    }
  }
}

// The magnitude of -2^31 does not fit in 32 signed bits, so that value comes back unchanged, while
// -2147483647 becomes 2147483647. Doubles hold all of these integers exactly, so the comparison
// needs no tolerance.
TEST(AbsIntegers, KeepTheLowestInteger) {
  const std::vector<double> values = {-2147483648.0, -2147483647.0, -5, 0, 7, 2147483647.0};
  for (const char* signature : {"Abs@fi*2", "Abs@Fi*2", "Abs@ci*2", "Abs@Ci*2"}) {
    // Takes the two letters after "Abs@" as the tensor type, so "Abs@fi*2" gives "fi". A signature
    // with a longer prefix would need another offset.
    const TensorSpec spec{std::string(signature).substr(4, 2), {1, 1, 1, 6}};
    const OpRun run = run_op(signature, {spec}, {HostTensor::from_codes(spec, values)});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(-2147483648.0, 2147483647.0, 5, 0, 7, 2147483647.0))
        << signature;
  }
}

TEST(ElementWiseSign, RealsOfAnyTensor) {
  const TensorSpec spec{"ff", {1, 1, 1, 7}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN and both zeros must give 0, while 1e-30 already counts as positive: there is no dead band
  // around zero.
  const auto in =
      HostTensor::from_values(spec, {nan, -0.0, 0.0, 1e-30, -1e-30, 5, -std::numeric_limits<double>::infinity()});
  EXPECT_THAT(run_op("ElementWiseSign@t*2", {spec}, {in}).output().values(),
              ::testing::ElementsAre(0, 0, 0, 1, -1, 1, -1));
  // A quantized output stores the codes of the three values.
  const TensorSpec codes{"cB", {1, 1, 1, 7}, {10, 0.5f}};
  // One is two steps of 0.5, so the signs land at 10 + 2 and 10 - 2, and 0 at the offset itself.
  EXPECT_THAT(run_op("ElementWiseSign@t*2", {codes}, {in}).output().codes(),
              ::testing::ElementsAre(10, 10, 10, 12, 8, 12, 8));
}

TEST(ElementWiseSign, EveryCodeAgainstTheZeroOffset) {
  struct Case {
    Quantization in, out;
    // The output codes expected for inputs above, below and exactly at the input's offset.
    double plus, minus, zero;
  };
  for (const Variant& variant : variants_matching("ElementWiseSign@[fFcC][BH]\\*2")) {
    const bool words = variant.element_bytes(0) == 2;
    const double top = words ? 65535 : 255;
    // In the first row one is four steps of 0.25, hence 4 codes either side of the output's
    // offset. In the last row it is about a million steps, so the results stop at the ends of the
    // range.
    const Case kCases[] = {
        {{words ? 30000 : 100, 0.5f},
         {words ? 32768 : 128, 0.25f},
         words ? 32772.0 : 132.0,
         words ? 32764.0 : 124.0,
         words ? 32768.0 : 128.0},
        {{0, 1.0f}, {3, 0.4f}, 6, 0, 3},       // 3 + 2.5 goes to 6, 3 - 2.5 to 0
        {{7, 1.0f}, {20, 1e-6f}, top, 0, 20},  // beyond the range on both sides
    };
    for (const Case& example : kCases) {
      SCOPED_TRACE(variant.signature + " " + std::to_string(example.out.step));
      const size_t count = words ? 65536 : 256;
      // The last size follows the width: 4 * 16 * 1024 gives 65536 elements and 4 * 16 * 4 gives
      // 256, again one per code.
      const TensorSpec in = variant.operand(1, {1, 4, 16, static_cast<uint32_t>(count / 64)}, example.in, {0, 1, 0, 0});
      const OpRun run = run_op(variant.signature, {variant.operand(0, in.dims, example.out)},
                               {HostTensor::from_codes(in, every_code(count))});
      ASSERT_EQ(run.status, 0);
      const std::vector<double> results = run.output().codes();
      for (size_t code = 0; code < count; ++code) {
        const int zero = example.in.offset;
        // The sign depends on the code's side of the input's offset, not on its distance: with
        // offset 100 in the byte variants, 99 gives 124, 100 gives 128 and 101 gives 132. The
        // casts keep the comparison signed.
        const double expected = static_cast<int>(code) > zero   ? example.plus
                                : static_cast<int>(code) < zero ? example.minus
                                                                : example.zero;
        ASSERT_EQ(results[code], expected) << code;
      }
    }
  }
}

}  // namespace
}  // namespace vrek::testing
