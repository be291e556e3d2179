/*
 * Runs softmax, log-softmax and masked softmax on float16 tensors, in flat rows and in blocks of
 * channels, and checks the output either against a reference in double or bit for bit against a
 * second run that takes another road through the kernels. Logits are made as doubles, go in
 * through run_op with beta as the last input, and come back as float16 words. Unused channels are
 * usually filled with NaN, so that a kernel which lets them into a maximum or a sum spoils its own
 * result. One test goes below the ops and compares the table of powers with the computed powers
 * for every float16 code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/softmax/block_powers.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16_reduce/float16_fixtures.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

HostTensor beta_of(double beta) { return one_float(beta); }

// The output takes the spec of the input. A failed run is recorded with EXPECT and not ASSERT,
// since a function that returns a value cannot use ASSERT, so the caller still goes on to compare
// whatever words come back.
std::vector<uint16_t> softmax_words(const std::string& signature, const TensorSpec& spec,
                                    const std::vector<double>& values, double beta = 1.0) {
  const OpRun run = run_op(signature, {spec}, {padded_with_nan(spec, values), beta_of(beta)});
  EXPECT_EQ(run.status, 0) << signature;
  return words_of(run.output());
}

// Reads through the byte offset in the storage, so the index may name a channel past the depth but
// still inside its block. The tests of cleared padding depend on that.
uint16_t stored_word(const HostTensor& tensor, const Index& index) {
  uint16_t word;
  std::memcpy(&word, &tensor.storage()[tensor.geometry().byte_offset(index)], sizeof word);
  return word;
}

// Softmax and log-softmax of each row, in double.
std::vector<double> exact_softmax(const std::vector<double>& x, size_t depth, double beta, bool log) {
  // `depth` must divide the size of `x` and must not be 0, as it is the divisor in the loop below.
  std::vector<double> out(x.size());
  for (size_t row = 0; row < x.size() / depth; ++row) {
    double largest = -INFINITY, sum = 0;
    // std::max keeps its first argument when the second is NaN, so a NaN never becomes the maximum
    // here. It reaches the result through the sum instead.
    for (size_t c = 0; c < depth; ++c) largest = std::max(largest, x[row * depth + c]);
    // With the maximum taken off first, the largest element adds exp(0) = 1 and, for a positive
    // beta, no term can overflow. For {0, ln 2} and beta 1 the terms are 0.5 and 1, the sum is 1.5
    // and the results are 1/3 and 2/3.
    for (size_t c = 0; c < depth; ++c) sum += std::exp(beta * (x[row * depth + c] - largest));
    for (size_t c = 0; c < depth; ++c) {
      const double d = beta * (x[row * depth + c] - largest);
      // The log form subtracts logarithms rather than taking the log of the quotient, which would
      // be -infinity once exp(d) underflows to 0.
      out[row * depth + c] = log ? d - std::log(sum) : std::exp(d) / sum;
    }
  }
  return out;
}

std::vector<double> random_logits(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-6, 6);
  std::vector<double> values(count);
  // Each value goes to float16 and back, so the reference works on the very numbers the kernel
  // gets. Without this the rounding of the input would count as an error of the kernel.
  for (double& v : values) v = half_value(half_bits(value(random)));
  return values;
}

// The words 0x3555 and 0x3955 expected first are 0.33325 and 0.6665, the float16 values nearest to
// 1/3 and 2/3.
TEST(Float16Softmax, WorkedExamples) {
  // Two logits ln 2 apart: about 1/3 and 2/3.
  EXPECT_THAT(softmax_words("Softmax@fe*2.t", {"fe", {1, 1, 1, 2}}, {0.0, std::log(2.0)}), ElementsAre(0x3555, 0x3955));
  // A single channel is its own maximum and its own sum, so it gives exactly 1 (0x3C00) whatever
  // its logit.
  EXPECT_THAT(softmax_words("Softmax@Fe*2.t", {"Fe", {1, 1, 1, 1}}, {-7.0}), ElementsAre(0x3C00));
  // Equal values give 1/D: exactly in flat rows; in blocks, where the largest weighs 0.99996 and the reciprocal takes
  // one Newton step, within two units.
  for (const uint32_t depth : {3u, 5u, 40u, 100u}) {
    for (const uint16_t word :
         softmax_words("Softmax@fe*2.t", {"fe", {1, 1, 1, depth}}, std::vector<double>(depth, 2))) {
      EXPECT_EQ(word, half_bits(1.0 / depth)) << depth;
    }
    for (const uint16_t word :
         softmax_words("Softmax@ce*2.t", {"ce", {1, 1, 1, depth}}, std::vector<double>(depth, 2))) {
      // The words are compared as integers. Neighbouring float16 values of one sign have
      // neighbouring bit patterns, so a distance of 2 means two units in the last place.
      EXPECT_NEAR(word, half_bits(1.0 / depth), 2) << depth;
    }
  }
}

TEST(Float16Softmax, EveryFormTracksTheFormula) {
  struct Case {
    const char* signature;
    const char* type;
    Dims dims;
    double beta;
  };
  // The depths lie on, below and just past multiples of the block width of 32 (64, 4, 33, 65), so
  // full blocks, partly filled ones and a single channel all occur.
  const Case cases[] = {
      {"Softmax@fe*2.t", "fe", {2, 1, 3, 100}, 1.0},   {"Softmax@Fe*2.t", "Fe", {1, 2, 1, 64}, 0.5},
      {"Softmax@ce*2.t", "ce", {2, 3, 5, 70}, 1.0},    {"Softmax@Ce*2.t", "Ce", {1, 9, 2, 4}, 1.5},
      {"Softmax@ce*2.t", "ce", {1, 2, 3, 1}, 1.0},     {"Softmax.const@fe*2.t", "fe", {1, 1, 1, 33}, 2.0},
      {"LogSoftmax@fe*2.t", "fe", {1, 2, 2, 65}, 1.0}, {"LogSoftmax@Fe*2.t", "Fe", {1, 1, 1, 7}, 0.7},
  };
  for (const Case& c : cases) {
    const size_t depth = c.dims[3];
    const std::vector<double> x = random_logits(size_t{c.dims[0]} * c.dims[1] * c.dims[2] * depth, depth);
    // The signature alone picks the reference and the tolerance, so a log form must have a name
    // that starts with "Log".
    const bool log = std::string(c.signature).starts_with("Log");
    const std::vector<double> expected = exact_softmax(x, depth, c.beta, log);
    const std::vector<uint16_t> words = softmax_words(c.signature, {c.type, c.dims}, x, c.beta);
    for (size_t i = 0; i < words.size(); ++i) {
      // Logarithms get a mostly relative bound, 0.02 for an expected -9. Probabilities get a fixed
      // 0.001 plus a relative part, 0.003 for an expected 0.5, because small ones carry mainly
      // absolute error.
      const double tolerance = log ? 2e-3 * (1 + std::fabs(expected[i])) : 1e-3 + 4e-3 * expected[i];
      EXPECT_NEAR(half_value(words[i]), expected[i], tolerance) << c.signature << " depth " << depth << " at " << i;
    }
  }
}

TEST(Float16Softmax, BlockedDepthsUpToFourTakeTheirOwnPathAndClearTheRestOfTheBlock) {
  for (const uint32_t depth : {1u, 3u, 4u, 5u, 33u}) {
    // The capture is made anew for each depth and before the run, so a message logged for depth 4
    // cannot satisfy the check for depth 5. It asks for the debug level.
    const LogCapture log(VELKOR_LOG_DEBUG);
    const TensorSpec spec{"Ce", {1, 2, 3, depth}};
    // The padding of the input is NaN, so a zero found there in the output was not carried over
    // from the logits.
    const HostTensor logits = padded_with_nan(spec, random_logits(6 * depth, 2));
    const OpRun run = run_op("Softmax@Ce*2.t", {spec}, {logits, beta_of(1)});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(log.contains("fast d<=4 softmax"), depth <= 4) << depth;
    EXPECT_TRUE(log.contains("crouton softmax")) << depth;
    // The masked forms clear the rest of the block too.
    const HostTensor none_masked = padded_with_nan(spec, std::vector<double>(6 * depth, 0.0));
    // The mask goes between the logits and beta. A mask of +0 lets every channel take part.
    const OpRun masked = run_op("MaskedSoftmax.fp16.crouton@Ce*3.t", {spec}, {logits, none_masked, beta_of(1)});
    const OpRun masked_1 = run_op("MaskedSoftmax.fp16.crouton^010@Ce*3.t", {spec}, {logits, none_masked, beta_of(1)});
    ASSERT_EQ(masked.status, 0);
    ASSERT_EQ(masked_1.status, 0);
    // The bound rounds the depth up to whole blocks: 5 gives 32 and 33 gives 64. The index {0, 1,
    // 2, c} is the last of the six pixels.
    for (int c = static_cast<int>(depth); c < static_cast<int>((depth + 31) / 32 * 32); ++c) {
      EXPECT_EQ(stored_word(run.output(), {0, 1, 2, c}), 0) << "depth " << depth << " channel " << c;
      EXPECT_EQ(stored_word(masked.output(), {0, 1, 2, c}), 0) << "masked, depth " << depth << " channel " << c;
      EXPECT_EQ(stored_word(masked_1.output(), {0, 1, 2, c}), 0) << "masked ^010, depth " << depth << " channel " << c;
    }
  }
}

// Each difference from the maximum is rounded to float16 before it is scaled, in every form: 2^-9 below 8 is -7.998,
// which rounds to -8, so the row gives the bits of one that holds 0 there.
TEST(Float16Softmax, DifferencesFromTheMaximumAreRoundedToFloat16) {
  struct Case {
    const char* signature;
    const char* type;
    uint32_t depth;
  };
  const Case cases[] = {
      {"Softmax@fe*2.t", "fe", 6},  {"LogSoftmax@fe*2.t", "fe", 6}, {"Softmax@Ce*2.t", "Ce", 3},
      {"Softmax@Ce*2.t", "Ce", 40}, {"Softmax@Ce*2.t", "Ce", 64},   {"MaskedSoftmax.fp16.crouton@Ce*3.t", "Ce", 40},
  };
  for (const Case& c : cases) {
    const TensorSpec spec{c.type, {1, 1, 2, c.depth}};
    std::vector<double> near(2 * c.depth, -1.0);
    // Index c.depth is channel 0 of the second pixel, so both pixels hold the same row.
    near[0] = near[c.depth] = 8;
    // Between 4 and 8 float16 values are 2^-8 apart, so 8 - 2^-9 lies midway between 0x47FF and
    // 0x4800, and the tie goes to the even 0x4800, which is 8. A softmax that kept the exact
    // difference would make this channel about 0.2 percent larger, between two and three units in
    // the last place.
    near[1] = near[c.depth + 1] = 0x1p-9;
    std::vector<double> zero = near;
    zero[1] = zero[c.depth + 1] = 0;
    const auto words = [&](const std::vector<double>& x) {
      std::vector<HostTensor> inputs = {padded_with_nan(spec, x)};
      // Only the masked form takes a third tensor, and it must be pushed before beta. Its zeros
      // exclude nothing, so the masked form has to round just as the others do.
      if (std::string(c.signature).starts_with("Masked")) {
        inputs.push_back(padded_with_nan(spec, std::vector<double>(x.size(), 0.0)));
      }
      inputs.push_back(beta_of(1));
      const OpRun run = run_op(c.signature, {spec}, inputs);
      EXPECT_EQ(run.status, 0) << c.signature;
      return words_of(run.output());
    };
    EXPECT_EQ(words(near), words(zero)) << c.signature << " depth " << c.depth;
  }
}

TEST(Float16Softmax, PairsOfColumnsGiveTheBitsOfTheKernel) {
  // With an odd width offset the columns do not pair up, and each pixel goes through the kernel alone.
  for (const uint32_t depth : {32u, 64u, 96u}) {
    const Dims dims = {2, 3, 5, depth};
    const std::vector<double> x = random_logits(30 * depth, depth + 1);
    const auto words = [&](Dims pad, double beta) {
      // Only the input carries the offset. The output spec below has none, so the words of two
      // runs line up whatever `pad` is.
      const TensorSpec spec{"Ce", dims, {}, pad};
      return words_of(run_op("Softmax@Ce*2.t", {{"Ce", dims}}, {padded_with_nan(spec, x), beta_of(beta)}).output());
    };
    for (const double beta : {1.0, -0.5}) {
      // The offsets differ in the parity of the width entry, 2 against 1, which decides whether
      // columns pair up. Equal words therefore mean that the paired code and the single-pixel code
      // round alike at each step.
      EXPECT_EQ(words({0, 0, 2, 0}, beta), words({0, 1, 1, 0}, beta)) << "depth " << depth << " beta " << beta;
    }
  }
}

TEST(Float16Softmax, LargeTensorsLookTheirPowersUpWithTheSameBits) {
  // Large enough for the paired path to look its powers up; an odd width offset computes each pixel's in the kernel.
  const Dims dims = {1, 32, 33, 128};
  std::vector<double> x = random_logits(size_t{32} * 33 * 128, 7);
  // The two ends of the finite range, both ways of being no number or no finite one, a negative
  // zero, and 3e-7, which float16 can hold only as a subnormal.
  const double specials[] = {-65504, -INFINITY, NAN, 65504, -0.0, 3e-7};
  // 97 leaves 1 when divided by 6, so successive steps go through the six specials in turn. A row
  // of 128 gets one or two of them, in channels that shift from row to row.
  for (size_t i = 0; i < x.size(); i += 97) x[i] = specials[i % std::size(specials)];
  const auto words = [&](Dims pad, double beta) {
    const TensorSpec spec{"Ce", dims, {}, pad};
    return words_of(run_op("Softmax@Ce*2.t", {{"Ce", dims}}, {padded_with_nan(spec, x), beta_of(beta)}).output());
  };
  // The words are compared as bits, so in the rows that hold a NaN both roads must give the same
  // NaN. Beta 40 pushes most distances far out, where the powers round to nothing.
  for (const double beta : {1.0, -0.25, 40.0}) EXPECT_EQ(words({0, 0, 2, 0}, beta), words({0, 1, 1, 0}, beta)) << beta;
}

// 2^-|y| from the bits of y, one lane at a time: the significand with 23 fraction bits, shifted by 127 less the
// exponent within [-5, 31], taken from the bits of 1.0 and bent. A NaN gives a NaN, the same whatever its bits.
float power_from_bits(float y) {
  // This has to come first: a NaN has the exponent 255, which the clamp below would turn into an
  // ordinary finite power.
  if (std::isnan(y)) return kivra::bend_power_of_two(0x7FFFFFFF);
  // Dropping the sign makes the power depend on |y| alone, so a negative scale gives the same
  // result as its positive twin.
  const uint32_t magnitude = std::bit_cast<uint32_t>(y) & 0x7FFFFFFFu;
  const auto significand = static_cast<int32_t>((magnitude & 0x7FFFFF) | 0x800000);
  // The limit of -5 keeps the later subtraction positive: 0xFFFFFF << 5 is 0x1FFFFFE0, less than
  // 0x3F800000. A |y| of 64 or more, infinity included, so gives the bits of some value from 32 up
  // to 64, too small for float16 to tell from 0. The limit of 31 keeps the right shift defined,
  // and y = 0 shifts to 0 and gives 1.0.
  const int32_t shift = std::clamp(127 - static_cast<int32_t>(magnitude >> 23), -5, 31);
  // For y = 3 the shift is -1, and 0x3F800000 - 0x1800000 = 0x3E000000 is exactly 1/8. For y = 0.5
  // it is 1, and 0x3F400000 is 0.75, where 2^-0.5 is 0.707: between whole powers the subtraction
  // gives a straight line, which the bend then curves.
  return kivra::bend_power_of_two(0x3F800000 - (shift >= 0 ? significand >> shift : significand << -shift));
}

TEST(Float16Softmax, TheTableHoldsTheComputedPowerOfEveryCode) {
  namespace powers = kivra::block_powers;
  using kivra::simd::bit_cast;
  std::vector<float> area(powers::kPowerTableItems);
  // One area for every k in turn, so each table is made over the last; the first k comes again at the end.
  const float log2e = static_cast<float>(M_LOG2E);
  for (const float k : {log2e, -0.25f * log2e, 40 * log2e, 1e-4f, 0.0f, 3e38f, INFINITY, log2e}) {
    const float* table = powers::power_table(area, k);
    // A null table would make powers_of compute, and the comparison below would then check the
    // computed road against itself.
    ASSERT_NE(table, nullptr);
    const powers::Floats scale = kivra::simd::splat<float>(k);
    // Aligned to the widest vector, as Load works on whole vectors from this array.
    alignas(HWY_MAX_BYTES) uint16_t codes[powers::kLanes];
    size_t wrong = 0;
    // Goes through all 65536 codes, one vector at a time, so infinities, NaNs, subnormals and both
    // zeros are among the distances.
    for (size_t code = 0; code < 0x10000; code += powers::kLanes) {
      for (size_t i = 0; i < powers::kLanes; ++i) codes[i] = static_cast<uint16_t>(code + i);
      const auto distances = kivra::simd::Load(kivra::simd::HalfWordTag(), codes);
      const powers::Floats computed = powers::powers_of(distances, scale, nullptr);
      const powers::Floats looked_up = powers::powers_of(distances, scale, table);
      const auto same = [](powers::Floats a, powers::Floats b) {
        // Compared as integers: a NaN then equals a NaN with the same bits, and +0 differs from
        // -0, neither of which holds for a comparison of floats.
        return kivra::simd::AllTrue(kivra::simd::Tag<int32_t>(), bit_cast<int32_t>(a) == bit_cast<int32_t>(b));
      };
      // `wrong` rises only on a mismatch, as && stops early, and it starts at 0 for each k. At
      // most three failures per k are reported, shared between this check and the one on single
      // lanes.
      if (!same(computed, looked_up) && wrong++ < 3) {
        ADD_FAILURE() << "k " << k << ": codes from " << std::hex << code;
      }
      alignas(HWY_MAX_BYTES) float lanes[powers::kLanes];
      kivra::simd::Store(computed, kivra::simd::Tag<float>(), lanes);
      for (size_t i = 0; i < powers::kLanes; ++i) {
        // The product is taken in float, as in the vector code, because rounding it differently
        // would change the last bits. For an infinite k, code 0 gives 0 * infinity, a NaN, and
        // most other codes give an infinite y.
        const float expected = power_from_bits(static_cast<float>(half_value(codes[i])) * k);
        if (std::bit_cast<uint32_t>(lanes[i]) != std::bit_cast<uint32_t>(expected) && wrong++ < 3) {
          ADD_FAILURE() << "k " << k << ": code " << std::hex << codes[i] << " gives " << lanes[i] << ", not "
                        << expected;
        }
      }
    }
  }
  // A NaN scale gets no table, nor does an area one item too small. Null is also the value that
  // makes powers_of compute, so a caller can hand the result straight on.
  EXPECT_EQ(powers::power_table(area, NAN), nullptr);
  EXPECT_EQ(powers::power_table(std::span(area).first(powers::kPowerTableItems - 1), 1.0f), nullptr);
}

TEST(Float16Softmax, ChannelsThatDoNotStartABlockGiveTheSameBits) {
  for (const uint32_t depth : {3u, 37u, 40u}) {
    const Dims dims = {1, 2, 3, depth};
    const std::vector<double> x = random_logits(6 * depth, depth), mask = random_logits(6 * depth, 1);
    std::vector<double> zeros_and_ones(mask.size());
    // The mask values are uniform from -6 to 6, so about a third of the channels are excluded.
    for (size_t i = 0; i < mask.size(); ++i) zeros_and_ones[i] = mask[i] > 2 ? 1 : 0;
    // Padding that holds the largest finite value rather than NaN takes no part in the maximum either.
    const auto softmax = [&](Dims pad, uint16_t padding = 0x7E00) {
      const TensorSpec spec{"Ce", dims, {}, pad};
      return words_of(run_op("Softmax@Ce*2.t", {{"Ce", dims}}, {padded_with(spec, x, padding), beta_of(0.8)}).output());
    };
    const auto masked = [&](Dims pad) {
      const TensorSpec spec{"Ce", dims, {}, pad};
      return words_of(run_op("MaskedSoftmax.fp16.crouton@Ce*3.t", {{"Ce", dims}},
                             {padded_with_nan(spec, x), padded_with_nan(spec, zeros_and_ones), beta_of(0.8)})
                          .output());
    };
    // An offset of 5 channels puts depth 37 on channels 5 to 41 of the storage, so the blocks are
    // cut elsewhere than in the run beside it, whose channels start a block.
    EXPECT_EQ(softmax({0, 0, 0, 5}), softmax({0, 0, 1, 0})) << depth;
    // If the padding of 65504 entered the maximum, every real channel would lie so far below it
    // that its power would vanish.
    EXPECT_EQ(softmax({0, 0, 0, 5}), softmax({0, 0, 1, 0}, 0x7BFF)) << depth;
    EXPECT_EQ(masked({0, 0, 0, 5}), masked({0, 1, 0, 0})) << depth;
  }
}

TEST(Float16Softmax, LogSoftmaxNeverTakesMinusInfinityAsTheMaximum) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<uint16_t> equal = softmax_words("LogSoftmax@fe*2.t", {"fe", {1, 1, 1, 2}}, {1.5, 1.5});
  // Two equal logits have probability 1/2 each, and ln(1/2) is -0.693.
  EXPECT_NEAR(half_value(equal[0]), -0.693, 1e-3);
  const std::vector<uint16_t> row = softmax_words("LogSoftmax@fe*2.t", {"fe", {1, 1, 1, 3}}, {-inf, 1, 1});
  // The element at -infinity stays there exactly, while the other two share the sum as if it were
  // absent.
  EXPECT_EQ(half_value(row[0]), -inf);
  EXPECT_NEAR(half_value(row[1]), -0.693, 1e-3);
  // Very distant elements add nothing to the sum, and wrap to nothing either: the power of one 1000 below the
  // maximum, or 44.4 below (2^-64 and less), rounds to +0.
  const std::vector<uint16_t> far = softmax_words("LogSoftmax@fe*2.t", {"fe", {1, 1, 1, 2}}, {-1000, 0});
  EXPECT_NEAR(half_value(far[1]), 0, 1e-3);
  // The expected word is 0x0000 and not 0x8000, so a negative zero fails too, as does a tiny
  // remainder.
  EXPECT_THAT(softmax_words("Softmax@fe*2.t", {"fe", {1, 1, 1, 2}}, {-1000, 0}), ElementsAre(0x0000, 0x3C00));
  // Float16 values from 32 to 64 are 1/32 apart, so 44.40625 reaches the kernel unrounded. Times
  // log2(e) it is 64.06, just past a power of 2^-64.
  EXPECT_THAT(softmax_words("Softmax@fe*2.t", {"fe", {1, 1, 1, 2}}, {-44.40625, 0}), ElementsAre(0x0000, 0x3C00));
  EXPECT_NEAR(
      half_value(softmax_words("Softmax@ce*2.t", {"ce", {1, 1, 1, 6}}, {-1000, 0, -1000, -1000, -1000, -1000})[1]), 1,
      2e-3);
}

// A NaN anywhere in a flat row makes the sum, and so every element, NaN, as IEEE arithmetic does; its bits are never
// read as a number. The rows next to it keep their values.
TEST(Float16Softmax, ANaNInAFlatRowMakesTheWholeRowNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Tests the value and not a fixed word, since many float16 words are NaNs.
  const auto is_nan = [](uint16_t word) { return std::isnan(half_value(word)); };
  for (const char* signature : {"Softmax@fe*2.t", "LogSoftmax@fe*2.t"}) {
    for (const double beta : {1.0, -0.5}) {
      for (const std::vector<uint16_t>& row : {softmax_words(signature, {"fe", {1, 1, 1, 3}}, {1, nan, 2}, beta),
                                               softmax_words(signature, {"fe", {1, 1, 1, 3}}, {nan, nan, nan}, beta)}) {
        EXPECT_THAT(row, ::testing::Each(::testing::Truly(is_nan))) << signature << " " << beta;
      }
    }
    std::vector<double> two_rows = random_logits(128, 3);
    // Channel 37 of the second row. The first row stays clean and is compared with the reference,
    // which shows that the NaN does not spread across rows.
    two_rows[64 + 37] = nan;
    const std::vector<uint16_t> words = softmax_words(signature, {"fe", {1, 1, 2, 64}}, two_rows);
    const bool log = std::string(signature).starts_with("Log");
    const std::vector<double> exact = exact_softmax({two_rows.begin(), two_rows.begin() + 64}, 64, 1, log);
    for (size_t c = 0; c < 64; ++c) {
      const double tolerance = log ? 2e-3 * (1 + std::fabs(exact[c])) : 1e-3 + 4e-3 * exact[c];
      EXPECT_NEAR(half_value(words[c]), exact[c], tolerance) << signature << " " << c;
      EXPECT_TRUE(is_nan(words[64 + c])) << signature << " " << c;
    }
  }
}

// The same in blocks, on every road: at most four channels, the kernel pixel by pixel, pairs of columns that compute
// their powers or look them up, and channels that do not start a block. Only the NaN's line changes. Where the mask
// excludes the NaN, it takes no part in the version that clears a power by its bits; the product with zero of the
// first keeps it.
TEST(Float16Softmax, ANaNInABlockedLineMakesTheWholeLineNaN) {
  const auto is_nan = [](uint16_t word) { return std::isnan(half_value(word)); };
  // The words of `with_nan` that break the rule, beside those of `clean`, where `line` holds a NaN.
  const auto misses = [&](const std::vector<uint16_t>& clean, const std::vector<uint16_t>& with_nan, size_t depth,
                          size_t line, bool line_is_nan) {
    size_t count = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
      // The conditional binds last: words of the chosen line count when they are not NaN, and all
      // others count when they differ from the clean run. With `line_is_nan` false the whole
      // output must equal the clean one.
      count += i / depth == line && line_is_nan ? !is_nan(with_nan[i]) : with_nan[i] != clean[i];
    }
    return count;
  };
  // The two entries of {2, 3, 4, 64} differ only in the width offset, where the odd one keeps the
  // columns from pairing. {1, 32, 33, 128} is the size at which the powers are looked up.
  const struct {
    Dims dims, pad;
  } kRoads[] = {{{1, 2, 3, 3}, {}},     {{1, 2, 3, 40}, {}},
                {{2, 3, 4, 64}, {}},    {{2, 3, 4, 64}, {0, 1, 1, 0}},
                {{1, 32, 33, 128}, {}}, {{1, 2, 3, 40}, {0, 0, 0, 5}}};
  for (const auto& [dims, pad] : kRoads) {
    const size_t depth = dims[3], count = size_t{dims[0]} * dims[1] * dims[2] * depth, line = count / depth / 2;
    const std::vector<double> x = random_logits(count, depth);
    std::vector<double> with_nan = x;
    with_nan[line * depth + depth / 3] = NAN;
    const TensorSpec spec{"Ce", dims, {}, pad};
    const auto words = [&](const std::vector<double>& values) {
      return words_of(run_op("Softmax@Ce*2.t", {{"Ce", dims}}, {padded_with_nan(spec, values), beta_of(1)}).output());
    };
    EXPECT_EQ(misses(words(x), words(with_nan), depth, line, true), 0u) << "depth " << depth << " dims " << dims[2];
  }
  const Dims dims = {1, 2, 3, 40};
  const TensorSpec spec{"Ce", dims};
  const std::vector<double> x = random_logits(240, 5);
  std::vector<double> mask(240, 0.0);
  for (size_t p = 0; p < 6; ++p) mask[p * 40 + 3] = 1;
  for (const int version : {0, 1}) {
    const std::string signature =
        version == 0 ? "MaskedSoftmax.fp16.crouton@Ce*3.t" : "MaskedSoftmax.fp16.crouton^010@Ce*3.t";
    const auto words = [&](const std::vector<double>& values) {
      return words_of(
          run_op(signature, {{"Ce", dims}}, {padded_with_nan(spec, values), padded_with_nan(spec, mask), beta_of(1)})
              .output());
    };
    const std::vector<uint16_t> clean = words(x);
    for (const size_t channel : {3u, 10u}) {
      std::vector<double> with_nan = x;
      with_nan[2 * 40 + channel] = NAN;
      // Of the four cases only channel 3, which the mask excludes, under ^010 must leave the line
      // as in the clean run.
      const bool line_is_nan = channel != 3 || version == 0;
      EXPECT_EQ(misses(clean, words(with_nan), 40, 2, line_is_nan), 0u) << signature << " channel " << channel;
    }
  }
}

TEST(Float16Softmax, MaskedChannelsTakeNoPart) {
  const TensorSpec spec{"Ce", {1, 2, 3, 40}};
  std::vector<double> x = random_logits(240, 8), mask(240, 0.0);
  for (size_t p = 0; p < 6; ++p) {
    mask[p * 40 + 3] = 1;
    mask[p * 40 + 35] = -0.0;  // only +0 lets a channel take part
    x[p * 40 + 3] = 60;        // the largest, but masked
  }
  std::vector<double> all_masked_row = mask;
  // The whole second pixel is masked, with 2 rather than 1, so any nonzero value has to exclude a
  // channel.
  for (size_t c = 0; c < 40; ++c) all_masked_row[40 + c] = 2;
  const auto masked = [&](const char* signature, const std::vector<double>& values, const std::vector<double>& m) {
    const OpRun run = run_op(signature, {spec}, {padded_with_nan(spec, values), padded_with_nan(spec, m), beta_of(1)});
    EXPECT_EQ(run.status, 0);
    return half_values(run.output());
  };
  for (const char* signature : {"MaskedSoftmax.fp16.crouton@Ce*3.t", "MaskedSoftmax.fp16.crouton^010@Ce*3.t"}) {
    const std::vector<double> result = masked(signature, x, mask);
    std::vector<double> other = x;
    for (size_t p = 0; p < 6; ++p) other[p * 40 + 3] = -3;
    // Channel 3 goes from 60, above all others, to -3. The results must be equal and not just
    // close, so the masked logit may touch neither the maximum nor the sum.
    EXPECT_EQ(masked(signature, other, mask), result) << "a masked maximum changes nothing";
    for (size_t p = 0; p < 6; ++p) {
      double sum = 0, largest = -INFINITY;
      for (size_t c = 0; c < 40; ++c) {
        // -0.0 == 0 is true, so the sign bit is needed to leave out channel 35, which the mask
        // excludes with -0.0.
        if (mask[p * 40 + c] == 0 && !std::signbit(mask[p * 40 + c])) largest = std::max(largest, x[p * 40 + c]);
      }
      for (size_t c = 0; c < 40; ++c) {
        if (mask[p * 40 + c] == 0 && !std::signbit(mask[p * 40 + c])) sum += std::exp(x[p * 40 + c] - largest);
      }
      for (size_t c = 0; c < 40; ++c) {
        const bool kept = mask[p * 40 + c] == 0 && !std::signbit(mask[p * 40 + c]);
        const double expected = kept ? std::exp(x[p * 40 + c] - largest) / sum : 0.0;
        EXPECT_NEAR(result[p * 40 + c], expected, 1e-3 + 4e-3 * expected) << signature << " " << p << " " << c;
      }
    }
    const std::vector<double> none = masked(signature, x, all_masked_row);
    // With nothing left to sum, the pixel gives zeros and not the NaN of 0/0.
    for (size_t c = 0; c < 40; ++c) EXPECT_EQ(none[40 + c], 0) << signature << " channel " << c;
  }
  // Without a NaN in the input the two versions agree exactly, though they remove a masked power
  // in different ways.
  EXPECT_EQ(masked("MaskedSoftmax.fp16.crouton@Ce*3.t", x, mask),
            masked("MaskedSoftmax.fp16.crouton^010@Ce*3.t", x, mask));
  // The mask has 8 channels against the 40 of the logits, which the op reports through its status.
  EXPECT_EQ(run_op("MaskedSoftmax.fp16.crouton@Ce*3.t", {spec},
                   {padded_with_nan(spec, x), padded_with_nan({"Ce", {1, 2, 3, 8}}, mask), beta_of(1)})
                .status,
            kShapeMismatch);
}

// Tensors without channels have no block to clear.
TEST(Float16Softmax, BlockedSoftmaxOfNoChannelsDoesNothing) {
  // The other dimensions are not 0, so code that loops over the pixels still runs, with nothing to
  // read or write in each.
  const TensorSpec spec{"Ce", {2, 1, 32, 0}};
  EXPECT_EQ(run_op("Softmax@Ce*2.t", {spec}, {HostTensor(spec), beta_of(1)}).status, 0);
  for (const char* signature : {"MaskedSoftmax.fp16.crouton@Ce*3.t", "MaskedSoftmax.fp16.crouton^010@Ce*3.t"}) {
    EXPECT_EQ(run_op(signature, {spec}, {HostTensor(spec), HostTensor(spec), beta_of(1)}).status, 0) << signature;
  }
}

}  // namespace
}  // namespace vrek::testing
