/*
 * Checks the elementwise minimum, maximum and squared difference of two float16 tensors. Scalar
 * models give the expected word for all bit patterns paired with scattered partners, across
 * several mixes of layouts. Random tensors then cover broadcasting by shape, scalars on either
 * side and refused sizes. The last test has operands whose blocks do not line up, where the op
 * must warn and still agree with the model.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <string>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

float pair_value(uint16_t word) { return kivra::Float16::from_bits(word); }
uint16_t pair_word(float value) { return kivra::Float16(value).bits(); }
// The odd multiplier makes the partners of 65536 consecutive indices a permutation of all words: 0
// gives 11, 1 gives 40514, and 2 gives 81017 - 65536 = 15481.
uint16_t partner_of(size_t i) { return static_cast<uint16_t>(i * 40503 + 11); }

// The broadcast mask, which is not read.
HostTensor pair_mask(int32_t bits) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {static_cast<double>(bits)}); }

// Without the sign bit, 0x7C00 is infinity and anything above it a NaN: 0xFE00 becomes 0x7E00 and
// counts, 0xFC00 does not.
bool is_nan_word(uint16_t word) { return (word & 0x7FFF) > 0x7C00; }

// On a tie the word of a stays, which matters for zeros: the minimum of 0x8000 and 0 is 0x8000,
// but with the operands swapped it is 0. NaNs have to be handled first, as a comparison with one
// is false and would return a.
uint16_t min_model(uint16_t a, uint16_t b) {
  if (is_nan_word(a) || is_nan_word(b)) return kivra::Float16::kCanonicalNanBits;
  return pair_value(b) < pair_value(a) ? b : a;
}

// Ties go to a here as well, so the maximum of -0 and 0 is -0 if that comes first.
uint16_t max_model(uint16_t a, uint16_t b) {
  if (is_nan_word(a) || is_nan_word(b)) return kivra::Float16::kCanonicalNanBits;
  return pair_value(b) > pair_value(a) ? b : a;
}

// The difference and its square stay in float, and only the final result is rounded to float16.
// There is no separate NaN case: a NaN, also one from infinity minus infinity, runs through the
// arithmetic.
uint16_t squared_difference_model(uint16_t a, uint16_t b) {
  const float difference = pair_value(a) - pair_value(b);
  return pair_word(difference * difference);
}

TEST(Float16Pairs, EveryWordAgainstAPartner) {
  const std::tuple<std::string, uint16_t (*)(uint16_t, uint16_t)> kRules[] = {
      {"Min.fp16", min_model}, {"Max.fp16", max_model}, {"SquaredDifference.fp16", squared_difference_model}};
  const std::string kPlacements[] = {"ce*3", "Ce.ce.Fe", "fe.Fe.fe", "Ce.fe.ce", "ce.Fe.Ce"};
  for (const auto& [name, model] : kRules) {
    for (const std::string& placement : kPlacements) {
      // Spells out the short form so that the type of position `at` starts at letter 3 * at; the
      // signature still uses the placement as listed.
      const std::string types = placement == "ce*3" ? "ce.ce.ce" : placement;
      const auto spec = [&](size_t at, Dims pad) {
        const std::string type = types.substr(at * 3, 2);
        return TensorSpec{type, {1, 8, 32, 256}, {}, type[0] == 'c' || type[0] == 'C' ? pad : Dims{}};
      };
      // The output is unpadded while a and b are padded differently, so in the blocked layouts the
      // same element lies at different offsets in each tensor.
      const OpRun run = run_op(
          name + "@" + placement + ".fi", {spec(0, {})},
          {every_float16(spec(1, {0, 3, 1, 5})), float16_words(spec(2, {0, 1, 2, 3}), partner_of), pair_mask(0)});
      ASSERT_EQ(run.status, 0) << name << "@" << placement;
      const std::vector<uint16_t> words = words_of(run.output());
      size_t wrong = 0;
      for (size_t i = 0; i < words.size(); ++i) {
        const uint16_t expected = model(static_cast<uint16_t>(i), partner_of(i));
        if (words[i] != expected && wrong++ < 3) {
          ADD_FAILURE() << name << "@" << placement << " of " << i << ", " << partner_of(i) << " gives " << words[i]
                        << ", not " << expected;
        }
      }
    }
  }
  // These check the models against results known by hand: 0.5 - (-0.5) = 1 squares to 1, which is
  // 0x3C00, and 300 squared overflows to infinity.
  EXPECT_EQ(min_model(pair_word(2), pair_word(3)), pair_word(2));
  EXPECT_EQ(max_model(pair_word(-1), pair_word(-4)), pair_word(-1));
  EXPECT_EQ(min_model(0x8000, 0), 0x8000);
  EXPECT_EQ(squared_difference_model(pair_word(0.5f), pair_word(-0.5f)), 0x3C00);
  EXPECT_EQ(squared_difference_model(pair_word(300), 0), 0x7C00);
}

// A 1 x H x 1 x D tensor against a 1 x 1 x W x 1 one, and scalars on either side.
TEST(Float16Pairs, BroadcastsByShape) {
  const TensorSpec column{"ce", {1, 5, 1, 40}, {}, {0, 3, 1, 5}}, row{"fe", {1, 1, 7, 1}};
  const HostTensor a = HostTensor::random(column, 1, -4, 4), b = HostTensor::random(row, 2, -4, 4);
  const TensorSpec out{"Ce", {1, 5, 7, 40}, {}, {0, 3, 1, 5}};
  for (const auto& [name, function] :
       {std::pair<std::string, std::function<double(double, double)>>{
            "Min.fp16", [](double x, double y) { return std::min(x, y); }},
        {"SquaredDifference.fp16", [](double x, double y) { return (x - y) * (x - y); }}}) {
    const OpRun run = run_op(name + "@Ce.ce.fe.fi", {out}, {a, b, pair_mask(3)});
    ASSERT_EQ(run.status, 0) << name;
    EXPECT_LE(run.output().largest_error([&](const Index& i) {
      // The double result goes through float to float16 and back, so it is compared as the op can
      // store it. For the minimum this changes nothing, as both operands are float16 values
      // already.
      return static_cast<double>(
          pair_value(pair_word(static_cast<float>(function(a.value({0, i[1], 0, i[3]}), b.value({0, 0, i[2], 0}))))));
    }),
              0)
        << name;
  }
  const HostTensor one = HostTensor::from_values({"fe", {1, 1, 1, 1}}, {1.5});
  const HostTensor full = HostTensor::random({"fe", {1, 4, 5, 40}}, 3, -4, 4);
  const OpRun left = run_op("Max.fp16@fe*3.fi", {full.spec()}, {one, full, pair_mask(0)});
  // 1.5 and the elements of `full` are exact float16 values, so their maximum needs no rounding.
  EXPECT_LE(left.output().largest_error([&](const Index& i) { return std::max(1.5, full.value(i)); }), 0);
  const OpRun right = run_op("Max.fp16@fe*3.fi", {full.spec()}, {full, one, pair_mask(0)});
  EXPECT_LE(right.output().largest_error([&](const Index& i) { return std::max(1.5, full.value(i)); }), 0);

  // Sizes that do not broadcast, and an output of other sizes.
  EXPECT_EQ(run_op("Min.fp16@fe*3.fi", {full.spec()}, {full, HostTensor::random({"fe", {1, 4, 5, 3}}, 4), pair_mask(0)})
                .status,
            kShapeMismatch);
  // The operands broadcast to a depth of 40, and an output of 41 is not filled in part but
  // refused.
  EXPECT_EQ(run_op("Min.fp16@fe*3.fi", {{"fe", {1, 4, 5, 41}}}, {full, one, pair_mask(0)}).status, kShapeMismatch);
}

TEST(Float16Pairs, UnmatchedBlocksWarnAndAgree) {
  const TensorSpec spec{"ce", {1, 9, 6, 40}};
  // The tensor has 9 x 6 x 40 = 2160 elements, so a holds words 0 to 2159, small positive values,
  // while the partners are spread over the whole range. Only b is padded, which sets the blocks of
  // the two apart.
  const HostTensor a = every_float16(spec), b = float16_words({"ce", spec.dims, {}, {0, 3, 1, 5}}, partner_of);
  // Must be alive before the op runs, so that the warning lands in it.
  const LogCapture log;
  const OpRun run = run_op("SquaredDifference.fp16_no_bc@ce*3.fi", {spec}, {a, b, pair_mask(0)});
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(log.contains("WARNING:fp16_no_broadcast falling back to tile impl!"));
  const std::vector<uint16_t> words = words_of(run.output());
  for (size_t i = 0; i < words.size(); ++i) {
    ASSERT_EQ(words[i], squared_difference_model(static_cast<uint16_t>(i), partner_of(i))) << i;
  }
}

}  // namespace
}  // namespace vrek::testing
