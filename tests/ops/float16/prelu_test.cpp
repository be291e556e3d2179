/*
 * Runs four parametric ReLU forms on float16 tensors and compares the results bit for bit with a
 * rule worked out in float32. The first test rebuilds each expected word from its element index
 * alone, so input, slope and result must share one element order. The second pins hand-worked
 * words, above all the sign of zero, and the size combinations that must be refused.
 */
#include <gmock/gmock.h>

#include <string>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

float rectified_value(uint16_t word) { return kivra::Float16::from_bits(word); }

// Every word with a slope per element, per channel and for all: below zero times the slope; the broadcast form keeps
// zeros, the others multiply them; NaNs become the one quiet NaN.
TEST(Float16Prelu, EveryWord) {
  // 8 * 32 * 256 = 65536 elements, so each word occurs exactly once and the index doubles as the
  // input word.
  const TensorSpec spec{"ce", {1, 8, 32, 256}, {}, {0, 3, 1, 5}};
  const HostTensor x = every_float16(spec);
  // Magnitudes run from 0x3000 (0.125) to just under 2, never zero, and odd indices are negative:
  // i = 1 gives 0xB025.
  const auto slope_word = [](size_t i) { return static_cast<uint16_t>((0x3000 + i * 37 % 0x1000) | (i % 2) << 15); };
  struct Form {
    std::string signature;
    HostTensor slope;
    // Maps an element to the slope expected to apply; the last form gets three slopes but must use
    // only the first.
    std::function<size_t(size_t)> slope_index;
    bool multiplies_zero;
  };
  const Form kForms[] = {
      {"PRelu@ce*3", float16_words({"ce", spec.dims}, slope_word), [](size_t i) { return i; }, false},
      {"PRelu.opt.tcm@Ce*3", float16_words({"Ce", {1, 1, 1, 1}}, slope_word), [](size_t) { return size_t{0}; }, false},
      {"PRelu_depth_fp16@ce*2.fe", float16_words({"fe", {1, 1, 1, 256}}, slope_word), [](size_t i) { return i % 256; },
       true},
      {"prelu_crouton_scalar.fp16@Ce*2.fe", float16_words({"fe", {1, 1, 1, 3}}, slope_word),
       [](size_t) { return size_t{0}; }, true},
  };
  for (const Form& form : kForms) {
    const bool blocks_in_vtcm = form.signature.find("@C") != std::string::npos;
    const OpRun run = run_op(form.signature, {{blocks_in_vtcm ? "Ce" : "ce", spec.dims}},
                             {blocks_in_vtcm ? x.as(spec.as("Ce")) : x, form.slope});
    ASSERT_EQ(run.status, 0) << form.signature;
    expect_each_word(form.signature, words_of(run.output()), [&](size_t i) -> uint16_t {
      const auto word = static_cast<uint16_t>(i);
      const float v = rectified_value(word), slope = rectified_value(slope_word(form.slope_index(i)));
      // NaN has to be handled first: it compares false with zero, so the rule below would return
      // its word unchanged.
      if (std::isnan(v)) return kivra::Float16::kCanonicalNanBits;
      const bool below = form.multiplies_zero ? v <= 0 : v < 0;
      // Two 11-bit significands multiply exactly in float32, so the expected value is rounded only
      // once, to float16.
      return below ? kivra::Float16(v * slope).bits() : word;
    });
  }
}

TEST(Float16Prelu, WorkedValuesAndSizes) {
  const HostTensor x = HostTensor::from_values({"ce", {1, 1, 1, 3}}, {3, -3, 0});
  const HostTensor slope = HostTensor::from_values({"fe", {1, 1, 1, 1}}, {-0.25});
  const OpRun run = run_op("prelu_crouton_scalar.fp16@ce*2.fe", {x.spec()}, {x, slope});
  // -3 * -0.25 = 0.75 is 0x3A00, and 0 * -0.25 is negative zero, 0x8000.
  EXPECT_EQ(words_of(run.output()), (std::vector<uint16_t>{0x4200, 0x3A00, 0x8000}));
  // The slope tensor form keeps a zero as it is, whatever the slope.
  const HostTensor zeros = HostTensor::from_values({"ce", {1, 1, 1, 2}}, {0.0, -0.0});
  const HostTensor slopes = HostTensor::from_values({"ce", {1, 1, 1, 2}}, {-0.25, -0.25});
  EXPECT_EQ(words_of(run_op("PRelu@ce*3", {zeros.spec()}, {zeros, slopes}).output()),
            (std::vector<uint16_t>{0x0000, 0x8000}));

  const HostTensor wide = HostTensor::random({"ce", {1, 2, 2, 40}}, 1);
  EXPECT_EQ(
      run_op("PRelu_depth_fp16@ce*2.fe", {wide.spec()}, {wide, HostTensor::random({"fe", {1, 1, 1, 39}}, 2)}).status,
      kShapeMismatch);
  EXPECT_EQ(run_op("PRelu@ce*3", {wide.spec()}, {wide, HostTensor::random({"ce", {1, 2, 2, 3}}, 3)}).status,
            kShapeMismatch);
  // The single slope would broadcast; the mismatch is the output's 3 against the 2 of x.
  EXPECT_EQ(run_op("PRelu@ce*3", {{"ce", {1, 2, 3, 40}}}, {wide, slope.as(slope.spec().as("ce"))}).status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
