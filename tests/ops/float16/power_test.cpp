#include <gmock/gmock.h>

#include <cmath>
#include <string>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

uint16_t power_word(float value) { return kivra::Float16(value).bits(); }

std::vector<uint16_t> powers(const std::string& signature, const std::vector<std::pair<float, float>>& pairs) {
  const auto count = static_cast<uint32_t>(pairs.size());
  const std::string type = signature.substr(signature.find('@') + 1, 2);
  const TensorSpec spec{type, {1, 1, 1, count}};
  const OpRun run = run_op(signature, {spec},
                           {float16_words(spec, [&](size_t i) { return power_word(pairs[i].first); }),
                            float16_words(spec, [&](size_t i) { return power_word(pairs[i].second); })});
  EXPECT_EQ(run.status, 0) << signature;
  return words_of(run.output());
}

TEST(Float16Power, WorkedValues) {
  // The last two bases are subnormal, and their steps, traced apart from this code in float32 and integers, end close
  // to a boundary between float16 values: the rounding of the fixed-point exponent and the grouping of the logarithm's
  // sum decide them.
  const auto half = [](uint16_t bits) { return float{kivra::Float16::from_bits(bits)}; };
  for (const std::string signature : {"Pow.fp16@ce*3", "Pow.fp16.tcm.tile@Ce*3"}) {
    const std::vector<uint16_t> words = powers(signature, {{2, 0.5f},
                                                           {10, -2},
                                                           {3, 2},
                                                           {1, 7},
                                                           {5, 0},
                                                           {0, 0},
                                                           {0, -1},
                                                           {half(0x004E), half(0xB967)},
                                                           {half(0x0453), half(0xBC32)}});
    EXPECT_THAT(words, ::testing::ElementsAre(0x3DA8, 0x211F, power_word(9), 0x3C00, 0x3C00, 0, 0, 0x6BCC, 0x75EC))
        << signature;
  }
  // The reference follows powf.
  EXPECT_THAT(powers("Pow.fp16@fe*3", {{-2, 3}, {0, 0}, {0, -1}, {300, 2}, {2, -26}, {2, 0.5f}}),
              ::testing::ElementsAre(power_word(-8), 0x3C00, 0x7C00, 0x7C00, 0, power_word(std::sqrt(2.0f))));
  EXPECT_EQ(powers("Pow.fp16@fe*3", {{-2, 0.5f}}).front() & 0x7E00, 0x7E00);
}

// Where 88 < |y ln x| < 177 the steps would give the wrong sign of the exponent, and powf takes over: every result
// there is beyond float16's range, infinity above and +0 below, as x^y in double precision says.
TEST(Float16Power, BeyondTheStepsRangeOverflowsOrUnderflows) {
  const std::vector<std::pair<float, float>> pairs = {{2, 128},  {2, -128},   {2, 200},     {0.5f, 200},
                                                      {3, -100}, {60000, 10}, {0.25f, -80}, {1.5f, 400}};
  std::vector<uint16_t> expected;
  for (const auto& [x, y] : pairs) {
    const double t = y * std::log(double{x});
    ASSERT_TRUE(std::abs(t) > 88 && std::abs(t) < 177) << x << "^" << y;
    expected.push_back(power_word(static_cast<float>(std::pow(double{x}, double{y}))));
  }
  for (const std::string signature : {"Pow.fp16@ce*3", "Pow.fp16.tcm.tile@Ce*3"}) {
    EXPECT_EQ(powers(signature, pairs), expected) << signature;
  }
}

// Every word as a base, for three exponents: within two units of powf where both are finite and normal, and equal
// to powf for the cases that the steps leave to it.
TEST(Float16Power, EveryBase) {
  const TensorSpec spec{"Ce", {1, 8, 32, 256}, {}, {0, 3, 1, 5}};
  for (const float y : {0.5f, -1.25f, 3.0f}) {
    const OpRun run = run_op("Pow.fp16.tcm@Ce*3", {spec},
                             {every_float16(spec), float16_words(spec, [=](size_t) { return power_word(y); })});
    ASSERT_EQ(run.status, 0);
    const std::vector<uint16_t> words = words_of(run.output());
    size_t wrong = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      const auto x = kivra::Float16::from_bits(static_cast<uint16_t>(i));
      const uint16_t reference = power_word(std::pow(float{x}, y));
      const bool left_to_reference = !(float{x} > 0) || (i & 0x7C00) == 0x7C00;
      const bool near = std::abs(int{words[i]} - int{reference}) <= 2 && (reference & 0x7C00) != 0x7C00;
      const bool ok = i == 0              ? words[i] == 0
                      : left_to_reference ? words[i] == reference
                                          : near || words[i] == reference;
      if (!ok && wrong++ < 3) ADD_FAILURE() << "pow(" << float{x} << ", " << y << ") gives " << words[i];
    }
  }
}

// Tensors that do not match block for block warn twice and go by the reference; the tile form broadcasts.
TEST(Float16Power, FallbackAndBroadcast) {
  const HostTensor base = HostTensor::random({"ce", {1, 3, 4, 40}}, 1, 0.5, 4);
  const HostTensor exponent = HostTensor::from_values({"ce", {1, 1, 1, 1}}, {1.5});
  const LogCapture log;
  const OpRun fallback = run_op("Pow.fp16@ce*3", {base.spec()}, {base, exponent});
  ASSERT_EQ(fallback.status, 0);
  EXPECT_TRUE(log.contains("fp16_power:146:WARNING:Oops: bad blocks, trying to bail..."));
  EXPECT_TRUE(log.contains("fp16_power:29:WARNING:Power using reference code in(b x h x w x d)=1x3x4x40"));
  // The same sizes, but the exponent has blocks of its own.
  const HostTensor padded = HostTensor::random({"ce", base.dims(), {}, {0, 3, 1, 5}}, 3, -2, 2);
  const LogCapture blocks_log;
  const OpRun exponent_blocks = run_op("Pow.fp16@ce*3", {base.spec()}, {base, padded});
  ASSERT_EQ(exponent_blocks.status, 0);
  EXPECT_TRUE(blocks_log.contains("fp16_power:146:WARNING:Oops: bad blocks, trying to bail..."));
  EXPECT_EQ(exponent_blocks.output().largest_error([&](const Index& i) {
    return double{kivra::Float16(std::pow(static_cast<float>(base.value(i)), static_cast<float>(padded.value(i))))};
  }),
            0);
  EXPECT_EQ(fallback.output().largest_error([&](const Index& i) {
    return double{kivra::Float16(std::pow(static_cast<float>(base.value(i)), 1.5f))};
  }),
            0);
  const OpRun tiles = run_op("Pow.fp16.tcm.tile@Ce*3", {base.spec().as("Ce")},
                             {base.as(base.spec().as("Ce")), exponent.as(exponent.spec().as("Ce"))});
  ASSERT_EQ(tiles.status, 0);
  EXPECT_LE(tiles.output().largest_error([&](const Index& i) { return std::pow(base.value(i), 1.5); }), 0.02);
  EXPECT_EQ(run_op("Pow.fp16.tcm.tile@Ce*3", {base.spec().as("Ce")},
                   {base.as(base.spec().as("Ce")), HostTensor::random({"Ce", {1, 3, 2, 40}}, 2)})
                .status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
