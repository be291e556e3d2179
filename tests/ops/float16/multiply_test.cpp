/*
 * Checks the float16 multiplications: the general form, the one without broadcasting, the special
 * and flat forms, the zero fill and the two scalar forms that mix in floats. One test pairs all
 * bit patterns with scattered factors and compares words with a scalar model. The others use
 * random tensors and ask for an error of exactly 0 against the product rounded once to float16.
 * Shapes that a form does not take must end in kShapeMismatch.
 */
#include <gmock/gmock.h>

#include <string>
#include <tuple>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

float product_value(uint16_t word) { return kivra::Float16::from_bits(word); }
uint16_t product_word(float value) { return kivra::Float16(value).bits(); }
// An odd multiplier visits each word once in 65536 steps: 0 gives 17, 1 gives 30028, and 3 gives
// 90050 - 65536 = 24514.
uint16_t factor_of(size_t i) { return static_cast<uint16_t>(i * 30011 + 17); }
// Two 11-bit significands multiply to at most 22 bits, which a float holds exactly, so
// product_word does the only rounding. NaN operands are settled apart, since their payload would
// otherwise depend on the conversion.
uint16_t product_model(uint16_t a, uint16_t b) {
  return nan_of_either_or(a, b, product_word(product_value(a) * product_value(b)));
}
// The one-element third input that the multiply signatures end with; the tests pass 0 whatever the
// shapes.
HostTensor product_mask() { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0}); }

TEST(Float16Products, EveryWordAgainstAFactor) {
  const std::string kForms[] = {"Mul.fp16@ce*3.fi",         "Mul.fp16@Ce.fe.Ce.fi",   "Mul.fp16@fe.Fe.fe.fi",
                                "Mul.fp16@Ce.ce.Fe.fi",     "Mul.fp16_no_bc@ce*3.fi", "Mul.fp16_no_bc@Ce.ce.Ce.fi",
                                "Mul.fp16_special@Ce*3.fi", "Mul.fp16_flat@fe*3.fi"};
  for (const std::string& signature : kForms) {
    const std::string types = signature.substr(signature.find('@') + 1);
    const auto spec = [&](size_t at, Dims pad) {
      // Position 0 is the output, 1 is a and 2 is b. Each type takes two letters and a dot, so in
      // "Ce.fe.Ce.fi" position 1 starts at letter 3, while "*3" repeats the first type for all
      // three.
      const std::string type = types.find("*3") != std::string::npos ? types.substr(0, 2) : types.substr(at * 3, 2);
      return TensorSpec{type, {1, 8, 32, 256}, {}, type[0] == 'c' || type[0] == 'C' ? pad : Dims{}};
    };
    // The special form takes a factor for each position, so its b is of depth 1.
    const bool special = signature.find("special") != std::string::npos;
    TensorSpec factors = spec(2, {0, 2, 3, 1});
    if (special) factors.dims = {1, 8, 32, 1};
    // Output, a and b get three different paddings, so the blocks of padded tensors do not line up
    // and an op can't rely on equal offsets.
    const OpRun run = run_op(signature, {spec(0, {0, 1, 2, 3})},
                             {every_float16(spec(1, {0, 3, 1, 5})), float16_words(factors, factor_of), product_mask()});
    ASSERT_EQ(run.status, 0) << signature;
    expect_each_word(signature, words_of(run.output()), [&](size_t i) {
      // In the special form 256 channels share the factor of their position: elements 0 to 255
      // take factor_of(0), and element 256 takes factor_of(1).
      return product_model(static_cast<uint16_t>(i), factor_of(special ? i / 256 : i));
    });
  }
  // These check the model itself, with products known by hand: 300 x 300 = 90000 exceeds 65504 and
  // becomes infinity.
  EXPECT_EQ(product_model(product_word(2), product_word(3)), product_word(6));
  EXPECT_EQ(product_model(product_word(1.5f), product_word(1.5f)), product_word(2.25f));
  EXPECT_EQ(product_model(product_word(300), product_word(300)), 0x7C00);
}

// One value per channel, from b's first batch; one per position; and the shapes that are neither.
TEST(Float16Products, SpecialShapes) {
  const TensorSpec spec{"ce", {2, 5, 6, 40}, {}, {0, 3, 1, 5}};
  const HostTensor a = HostTensor::random(spec, 1, -4, 4);
  // This tensor has two batches of different random values, while the expected product reads batch
  // 0 for both batches of a. An op that moved on to the second would fail.
  const HostTensor channels = HostTensor::random({"ce", {2, 1, 1, 40}}, 2, -4, 4);
  const OpRun by_channel = run_op("Mul.fp16_special@ce*3.fi", {{"ce", spec.dims}}, {a, channels, product_mask()});
  ASSERT_EQ(by_channel.status, 0);
  EXPECT_EQ(by_channel.output().largest_error([&](const Index& i) {
    // The product is formed in double and is exact as a float too, so it is rounded once, just as
    // in the op, and the error can be asked to be 0.
    return double{kivra::Float16(static_cast<float>(a.value(i) * channels.value({0, 0, 0, i[3]})))};
  }),
            0);
  const HostTensor positions = HostTensor::random({"Ce", {2, 5, 6, 1}, {}, {0, 1, 1, 0}}, 3, -4, 4);
  // The *3 signature gives one type to all operands, so a is passed as Ce here, while the expected
  // values still come from the original a.
  const OpRun by_position =
      run_op("Mul.fp16_special@Ce*3.fi", {{"Ce", spec.dims}}, {a.as(a.spec().as("Ce")), positions, product_mask()});
  ASSERT_EQ(by_position.status, 0);
  EXPECT_EQ(by_position.output().largest_error([&](const Index& i) {
    return double{kivra::Float16(static_cast<float>(a.value(i) * positions.value({i[0], i[1], i[2], 0})))};
  }),
            0);
  // Neither one value per channel nor one per position.
  for (const Dims& dims : {Dims{2, 5, 6, 2}, Dims{2, 1, 6, 40}, Dims{2, 5, 6, 40}}) {
    const HostTensor neither = HostTensor::random({"ce", dims}, 4);
    EXPECT_EQ(run_op("Mul.fp16_special@ce*3.fi", {{"ce", spec.dims}}, {a, neither, product_mask()}).status,
              kShapeMismatch)
        << dims[2] << " " << dims[3];
  }
  EXPECT_EQ(run_op("Mul.fp16_flat@fe*3.fi", {{"fe", {1, 1, 1, 100}}},
                   {HostTensor::random({"fe", {1, 1, 1, 100}}, 5), HostTensor::random({"fe", {1, 1, 1, 99}}, 6),
                    product_mask()})
                .status,
            kShapeMismatch);
}

// A 1 x H x 1 x D tensor against a 1 x 1 x W x 1 one, and scalars on either side.
TEST(Float16Products, BroadcastByShape) {
  const HostTensor a = HostTensor::random({"ce", {1, 5, 1, 40}, {}, {0, 3, 1, 5}}, 9, -4, 4);
  const HostTensor b = HostTensor::random({"fe", {1, 1, 7, 1}}, 10, -4, 4);
  const OpRun run = run_op("Mul.fp16@Ce.ce.fe.fi", {{"Ce", {1, 5, 7, 40}, {}, {0, 3, 1, 5}}}, {a, b, product_mask()});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.output().largest_error([&](const Index& i) {
    // Each operand is read at index 0 on the axes where its size is 1, so a gives the row and
    // channel and b the column of the 1 x 5 x 7 x 40 result.
    return double{kivra::Float16(static_cast<float>(a.value({0, i[1], 0, i[3]}) * b.value({0, 0, i[2], 0})))};
  }),
            0);
  const HostTensor one = HostTensor::from_values({"Fe", {1, 1, 1, 1}}, {-1.5});
  const HostTensor full = HostTensor::random({"fe", {2, 3, 4, 5}}, 11, -4, 4);
  const auto times = [&](const Index& i) { return double{kivra::Float16(static_cast<float>(full.value(i) * -1.5))}; };
  // The scalar comes first here and second in the next check; both must give the same products.
  EXPECT_EQ(run_op("Mul.fp16@fe.Fe.fe.fi", {full.spec()}, {one, full, product_mask()}).output().largest_error(times),
            0);
  EXPECT_EQ(run_op("Mul.fp16@fe*2.Fe.fi", {full.spec()}, {full, one, product_mask()}).output().largest_error(times), 0);
}

TEST(Float16Products, NoBroadcastFallbackWarns) {
  const TensorSpec spec{"ce", {1, 9, 6, 40}};
  const HostTensor a = HostTensor::random(spec, 7, -8, 8);
  const HostTensor shifted = HostTensor::random({"ce", spec.dims, {}, {0, 3, 1, 5}}, 8, -8, 8);
  // The capture has to exist before the op runs, or the warning would be missed.
  const LogCapture log;
  // Both tensors have the same sizes but only the second is padded, so their blocks do not line
  // up. The op has to warn and still give exact products.
  const OpRun run = run_op("Mul.fp16_no_bc@ce*3.fi", {spec}, {a, shifted, product_mask()});
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(log.contains("fp16_mul:118:WARNING:fp16/bf16 no_broadcast falling back to tile impl!"));
  EXPECT_EQ(run.output().largest_error([&](const Index& i) {
    return double{kivra::Float16(static_cast<float>(a.value(i) * shifted.value(i)))};
  }),
            0);
}

// Every logical element becomes the encoding of 0, in any type; padding stays.
TEST(Float16Products, ZeroMul) {
  // The quantized case tells a true zero from cleared bytes: with offset 7 the value 0 is stored
  // as code 7.
  for (const TensorSpec& spec : {TensorSpec{"ce", {1, 3, 5, 40}, {}, {0, 1, 1, 1}},
                                 TensorSpec{"CB", {1, 3, 5, 40}, {7, 0.5f}}, TensorSpec{"ff", {2, 1, 1, 3}}}) {
    const OpRun run = run_op("ZeroMul@t", {spec}, {});
    ASSERT_EQ(run.status, 0) << spec.type;
    EXPECT_EQ(run.output().largest_error([](const Index&) { return 0.0; }), 0) << spec.type;
  }
}

TEST(Float16Products, ScalarMultiplies) {
  // 40 floats times 0.5 into a 1 x 1 x 1 x 40 tensor of blocks.
  const HostTensor v = HostTensor::random({"ff", {1, 1, 1, 40}}, 9, -100, 100);
  const HostTensor half = HostTensor::from_values({"Ff", {1, 1, 1, 1}}, {0.5});
  const OpRun blocks = run_op("fp16_flat_1x1x1xd_input_scalar_fm.tcm@Ce.ff.Ff", {{"Ce", {1, 1, 1, 40}}}, {v, half});
  ASSERT_EQ(blocks.status, 0);
  // Halving a float is exact in this range, so the conversion to float16 is the only rounding.
  EXPECT_EQ(blocks.output().largest_error(
                [&](const Index& i) { return double{kivra::Float16(static_cast<float>(v.value(i)) * 0.5f)}; }),
            0);
  // The output has 80 elements for 40 inputs; its depth alone matching is not enough.
  EXPECT_EQ(run_op("fp16_flat_1x1x1xd_input_scalar_fm.tcm@Ce.ff.Ff", {{"Ce", {1, 1, 2, 40}}}, {v, half}).status,
            kShapeMismatch);
  // A v with 40 channels but no columns holds none of the 40 floats.
  const HostTensor hollow = HostTensor::random({"ff", {1, 1, 0, 40}}, 9);
  EXPECT_EQ(run_op("fp16_flat_1x1x1xd_input_scalar_fm.tcm@Ce.ff.Ff", {{"Ce", {1, 1, 1, 40}}}, {hollow, half}).status,
            kShapeMismatch);

  // 3.0 times 0x2E66 is exactly 0.2999267578125, for each of 100 values.
  const HostTensor three = HostTensor::from_values({"fe", {1, 1, 1, 100}}, std::vector<double>(100, 3.0));
  const HostTensor tenth = float16_words({"fe", {1, 1, 1, 1}}, [](size_t) { return uint16_t{0x2E66}; });
  const OpRun floats = run_op("fp16_flat_output_scalar_fm@ff.fe*2", {{"ff", {1, 1, 1, 100}}}, {three, tenth});
  ASSERT_EQ(floats.status, 0);
  // The product is 2457/8192, whose 12 significant bits a float16 can't hold. Equality therefore
  // also shows that the result reaches the float output without a rounding to float16.
  EXPECT_THAT(floats.output().values(), ::testing::Each(0.2999267578125));
}

}  // namespace
}  // namespace vrek::testing
