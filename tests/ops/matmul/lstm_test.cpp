/*
 * Holds the LSTM ops to a floating-point model and their arithmetic to exact values. LstmFixture
 * supplies sizes, quantization and inputs; run_lstm_step and run_lstm_sequence run an op on it.
 * float_step advances the model, returning the new output and updating in place the cell state it
 * is given, so it must be called before cell states are compared. Errors are counted in codes,
 * with wider limits for the cell state than for the output. The tests of lanes, curve, gate and
 * half precision call the kivra functions directly.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "ops/matmul/lstm_lanes.h"
#include "ops/matmul/lstm_parts.h"
#include "testing/layers/lstm_model.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

constexpr int32_t kLstmUnsupported = 7;

using namespace lstm_model;

// The sequence op forms its output state in vectors: every lane gives the scalar formation's byte, for codes and
// parameters at their limits.
TEST(LstmLanes, FormTheOutputStateAsTheScalarStepsDo) {
  using kivra::OutputStateFormation;
  namespace simd = kivra::simd;
  constexpr int32_t kMost = std::numeric_limits<int32_t>::max(), kLeast = std::numeric_limits<int32_t>::min();
  // Zeros, multiplier, addend of the product, addend, scale, offset, shift.
  const OutputStateFormation formations[] = {
      {32768, 32768, 1 << 30, 0, 0, 16384, 0, 0},
      {0, 65535, kMost, kLeast, kMost, -32768, 32767, 7},
      {65535, 0, kLeast, 12345, -7, 32767, -32768, 31},
      {100, 40000, -5, kMost, 3, -1, 200, 40},
      {32768, 32768, kMost, 1 << 20, kLeast, 32767, -100, 1},
  };
  // The codes gather near 0, the middle 32768 and the top 65535; pairing the 16 with each other
  // gives 256 inputs for each formation.
  const uint16_t codes[] = {0, 1, 3, 4, 7, 255, 256, 12345, 32767, 32768, 32769, 40000, 50000, 65532, 65534, 65535};
  constexpr size_t kLanes = simd::kLanes<int32_t>;
  for (const OutputStateFormation& f : formations) {
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    for (const uint16_t q_o : codes) {
      for (const uint16_t q_t : codes) pairs.emplace_back(q_o, q_t);
    }
    for (size_t first = 0; first < pairs.size(); first += kLanes) {
      int32_t q_o[kLanes] = {}, q_t[kLanes] = {}, bytes[kLanes];
      // Lanes past the last pair stay zero, and the comparison below leaves them out by the same
      // bound.
      for (size_t i = 0; i < kLanes && first + i < pairs.size(); ++i) std::tie(q_o[i], q_t[i]) = pairs[first + i];
      simd::StoreU(
          kivra::output_state_lanes(f, simd::LoadU(simd::Tag<int32_t>(), q_o), simd::LoadU(simd::Tag<int32_t>(), q_t)),
          simd::Tag<int32_t>(), bytes);
      for (size_t i = 0; i < kLanes && first + i < pairs.size(); ++i) {
        ASSERT_EQ(bytes[i], f(pairs[first + i].first, pairs[first + i].second))
            << f.multiplier << " " << q_o[i] << " " << q_t[i];
      }
    }
  }
  // Codes from floats: floor, then limited to 16 bits, and NaN as 0.
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {-inf, -1.5f, -0.0f, 0.49f, 1.0f, 65535.4f, 65535.6f, 65536.0f, 1e9f, inf};
  for (const float v : values) {
    float lanes[kLanes];
    std::fill(lanes, lanes + kLanes, v);
    // NaN sits in the last lane beside ordinary values, so lane 0 also shows that it does not
    // spread. This needs at least two lanes.
    lanes[kLanes - 1] = std::numeric_limits<float>::quiet_NaN();
    int32_t floors[kLanes];
    simd::StoreU(kivra::limited_floor(simd::LoadU(simd::Tag<float>(), lanes)), simd::Tag<int32_t>(), floors);
    EXPECT_EQ(floors[0], static_cast<int32_t>(std::clamp(std::floor(v), 0.0f, 65535.0f))) << v;
    EXPECT_EQ(floors[kLanes - 1], 0);
  }
}

TEST(LstmCubic, GivesTheCornerValues) {
  // The curve goes from just under 32768 at argument 0 to just below zero at 65535. A segment
  // spans 4096 arguments, so 61440 = 15 * 4096 opens the last one.
  EXPECT_EQ(kivra::lstm_cubic(0), 32766);
  EXPECT_EQ(kivra::lstm_cubic(61440), 5494);  // segment 15 at fraction 0
  EXPECT_EQ(kivra::lstm_cubic(65535), -1);
}

// With k = 3 and no shift, 12000 codes from the midpoint saturate the argument: v = 0 and p = 32766, whose complement
// -32767 gives 1 below the midpoint. At the midpoint itself v = 65534, on the side of the positive values. The form
// word clears the lowest bit.
TEST(LstmGate, SquashesCodesThroughTheCubic) {
  for (const uint32_t form : {0u, 1u}) {
    const kivra::GateActivation gate{3, 0, 30000, form};
    // 65534 is already even, so the mask leaves the top value alone and turns the 1 at the low end
    // into 0.
    const uint16_t kept = form == 0 ? 0xFFFF : 0xFFFE;
    EXPECT_EQ(gate(65535), 65534) << form;
    EXPECT_EQ(gate(0), 1 & kept) << form;
    EXPECT_EQ(gate(30000), (kivra::lstm_cubic(65534) + 32768) & kept) << form;
  }
}

TEST(LstmStep, FollowsAFloatLstmInEachForm) {
  // control is a set of bits: 2 for projection, 8 for peepholes and 16 for coupled gates, so 26 is
  // the three together. The output width differs from the cell count only where bit 2 is set.
  struct Case {
    const char* name;
    uint32_t control, cells, outputs;
  } cases[] = {
      {"plain", 0, 64, 64},          {"projection", 2, 64, 32}, {"peepholes", 8, 64, 64},
      {"coupled gates", 16, 64, 64}, {"all three", 26, 64, 32}, {"projection to a width of 33", 2, 64, 33},
  };
  for (const Case& c : cases) {
    LstmFixture x(2, c.cells, c.outputs, 1, 3);
    x.control = c.control;
    if (x.has(2)) x.q.unprojected = Quantization{128, 1 / 128.0f};
    if (x.has(2)) x.q.state = {128, 1 / 64.0f};
    const LstmRun step = run_lstm_step(x);
    ASSERT_EQ(step.run.status, 0) << c.name;
    Reals cell = x.initial_cell();
    const Reals h = x.float_step(x.initial_state(), cell, 0, x.has(8));
    EXPECT_LE(largest_code_error(step.run[step.out2], h, 0), 2) << c.name;
    EXPECT_LE(largest_code_error(step.run[step.out0], h, 0), 2) << c.name;
    EXPECT_LE(step.run[step.out1].largest_error([&](const Index& at) { return cell[at[2] * c.cells + at[3]]; }), 4)
        << c.name;
  }
}

TEST(LstmStep, WritesOnlyTheFirstRowAndWarnsOfUnalignedWidths) {
  LstmFixture x(2, 96, 96, 3, 5);
  const LogCapture log(VELKOR_LOG_WARNING);
  const LstmRun step = run_lstm_step(x);
  ASSERT_EQ(step.run.status, 0);
  // 96 & 63 is 32, and the same warning is expected from three places.
  for (const int line : {845, 544, 347}) {
    EXPECT_TRUE(log.contains("monolithic_lstm:" + std::to_string(line) +
                             ":WARNING:num_units should be aligned 64, num_units & 63 = 32"))
        << log.text();
  }
  Reals cell = x.initial_cell();
  EXPECT_LE(largest_code_error(step.run[step.out0], x.float_step(x.initial_state(), cell, 0, false), 0), 2);
  const HostTensor out0 = step.run[step.out0];
  const auto& bytes = out0.storage();
  // The fixture has three steps of 2 * 96 bytes, and the step op fills the first; the rest must
  // keep the poison.
  EXPECT_TRUE(std::all_of(bytes.begin() + 2 * 96, bytes.end(), [](uint8_t byte) { return byte == kPoison; }));
}

TEST(LstmStep, ClampsTheCellStateOnlyForAClip) {
  LstmFixture x(2, 64, 64, 1, 7);
  const auto cells = [&](float clip) {
    x.q.cell_clip = clip;
    const LstmRun step = run_lstm_step(x);
    EXPECT_EQ(step.run.status, 0);
    return step.run[step.out1].values();
  };
  // Without a clip the bounds (here both the middle code) are not applied.
  const Reals free = cells(0);
  // The free run has to exceed 1, or the upper clamp would go untested.
  EXPECT_GT(*std::max_element(free.begin(), free.end()), 1.0);
  const Reals clipped = cells(1.0f);
  for (size_t i = 0; i < free.size(); ++i) EXPECT_EQ(clipped[i], std::clamp(free[i], -1.0, 1.0)) << i;
}

TEST(LstmStep, RefusesLayerNormalizationAndShortOperands) {
  LstmFixture x(2, 64, 64, 1);
  x.control = 4;
  const LogCapture log(VELKOR_LOG_ERROR);
  EXPECT_EQ(run_lstm_step(x).run.status, kLstmUnsupported);
  EXPECT_TRUE(log.contains("layer normalization")) << log.text();
  // With control back at 0 the remaining failures come from operand sizes: one less than 16 * 64 *
  // 2 + 4 * 2 * 64 = 2560, and then a record of 65 entries.
  x.control = 0;
  EXPECT_EQ(run_lstm_step(x, 16 * 64 * 2 + 4 * 2 * 64 - 1).run.status, kShapeMismatch);
  const HostTensor short_record({"fi", {1, 1, 1, 65}});
  EXPECT_EQ(run_lstm_step(x, 0, &short_record).run.status, kShapeMismatch);
}

TEST(LstmSequence, TracksAFloatLstmAtEveryStepInBothDirections) {
  for (const uint32_t steps : {1u, 3u}) {
    for (const bool reversed : {false, true}) {
      LstmFixture x(2, 64, 64, steps, 11);
      x.q.reversed = reversed;
      x.later_state = {120, 1 / 120.0f};  // later steps read weight sums of their own
      const LstmRun sequence = run_lstm_sequence(x);
      ASSERT_EQ(sequence.run.status, 0);
      const HostTensor out0 = sequence.run[sequence.out0];
      Reals h = x.initial_state(), cell = x.initial_cell();
      for (uint32_t step = 0; step < steps; ++step) {
        // A reversed run of three steps visits t = 2, 1, 0, and each output is looked up at its
        // time t, not at its place in the order of work.
        const uint32_t t = reversed ? steps - 1 - step : step;
        h = x.float_step(h, cell, t, false);
        EXPECT_LE(largest_code_error(out0, h, t * 2 * 64), 2) << steps << reversed << t;
      }
      EXPECT_LE(largest_code_error(sequence.run[sequence.out2], h, 0), 2);
      // The final cell state, quantized: between steps it is held in half precision, whose steps at magnitudes of 4
      // to 8 are 8 codes of the cell state.
      EXPECT_LE(sequence.run[sequence.out1].largest_error([&](const Index& at) { return cell[at[2] * 64 + at[3]]; }),
                24);
    }
  }
}

TEST(LstmSequence, HalfPrecisionTanhSwitchesFormsAtAQuarter) {
  using kivra::Float16;
  const float quarter = kivra::lstm_half_tanh(Float16(0.25f)), below = kivra::lstm_half_tanh(Float16(0.2499f));
  EXPECT_EQ(quarter, static_cast<float>(Float16(kivra::lstm_cubic(59534) / 32768.0f)));  // (65535 - 3072)^2 / 65536
  // 0.2499 is rounded to half precision first, to 2047 / 8192, the largest such number below 0.25,
  // and the cubic must be taken of that.
  const double x = Float16(0.2499f);
  EXPECT_EQ(below, static_cast<float>(Float16(static_cast<float>(x - 0.324951171875 * x * x * x))));
  EXPECT_NEAR(quarter, std::tanh(0.25), 1e-3);
  // Large arguments of either sign must reach the same limit, so the results for -9 and 5 differ
  // only in sign.
  EXPECT_EQ(static_cast<float>(kivra::lstm_half_tanh(Float16(-9.0f))),
            -static_cast<float>(kivra::lstm_half_tanh(Float16(5.0f))));
  for (float x = -12; x < 12; x += 0.125f) EXPECT_LE(static_cast<float>(kivra::lstm_half_sigmoid(Float16(x))), 1.0f);
  for (const float big : {20.0f, 60000.0f}) EXPECT_EQ(static_cast<float>(kivra::lstm_half_sigmoid(Float16(big))), 1.0f);
}

}  // namespace
}  // namespace vrek::testing
