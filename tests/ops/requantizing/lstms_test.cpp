// The monolithic LSTMs, one step and a whole sequence, over the ratios of steps that they requantize by: the gates'
// recurrent products (state step times weight step over the gates' step) and input shares from 2^-20 to 2^20, the
// projection's from 2^-20 to 2^20, zero points at both ends, operands over the whole range of their codes, and gates'
// and cells' steps from 2^-20 to near the largest that the host's record holds, against a double-precision LSTM that
// holds its values where the op's stages hold them.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "testing/layers/lstm_model.h"
#include "testing/op_statuses.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace lstms {

using namespace lstm_model;

struct LstmCase {
  const char* name;
  LstmEncodings e;
  uint32_t control = 0;
  Quantization unprojected = {128, 1 / 128.0f};  // with a projection
};

// Apart from what each case changes: products at 2^-5 of a gate's step, input shares at 2^-2, projections at 2^-2.
constexpr LstmEncodings kBase = {.state = {128, 1 / 128.0f},
                                 .weights = {128, 1 / 256.0f},
                                 .cell = {32768, 0x1p-11f},
                                 .gate_step = 0x1p-10f,
                                 .contribution_step = 0x1p-12f,
                                 .contribution_codes = 0x1p13,
                                 .peephole = {32768, 0x1p-15f},
                                 .projection = {128, 1 / 512.0f}};

LstmEncodings with(LstmEncodings e, auto change) {
  change(e);
  return e;
}

const LstmCase kCases[] = {
    {"the encodings of a usual layer", kBase},
    {"products at 2^-20, zeros at 0", with(kBase,
                                           [](auto& e) {
                                             e.state.offset = 0;
                                             e.weights = {0, 0x1p-23f};
                                           })},
    {"products at 2^20, zeros at the top", with(kBase,
                                                [](auto& e) {
                                                  e.state.offset = 255;
                                                  e.weights = {255, 0x1p23f};
                                                })},
    {"products at 0.77 * 2^-7 from a weight zero of 0", with(kBase,
                                                             [](auto& e) {
                                                               e.weights = {0, 0.77f * 0x1p-10f};
                                                             })},
    {"input shares at 2^-20", with(kBase,
                                   [](auto& e) {
                                     e.contribution_step = 0x1p-30f;
                                     e.contribution_codes = 0x1p30;
                                   })},
    {"input shares at 2^20", with(kBase,
                                  [](auto& e) {
                                    e.contribution_step = 0x1p10f;
                                    e.contribution_codes = 3;
                                  })},
    {"input shares at 1.37", with(kBase,
                                  [](auto& e) {
                                    e.contribution_step = 1.37f * 0x1p-10f;
                                    e.contribution_codes = 3000;
                                  })},
    {"gates of step 2^-20", with(kBase,
                                 [](auto& e) {
                                   e.gate_step = 0x1p-20f;
                                   e.weights.step = 0x1p-20f;
                                   e.contribution_step = 0x1p-22f;
                                   e.contribution_codes = 0x1p20;
                                 })},
    {"gates of step 2^-5", with(kBase,
                                [](auto& e) {
                                  e.gate_step = 0x1p-5f;
                                  e.weights.step = 0x1p-4f;
                                  e.contribution_step = 0x1p-4f;
                                  e.contribution_codes = 200;
                                })},
    {"cells of step 2^-20", with(kBase, [](auto& e) { e.cell.step = 0x1p-20f; })},
    {"cells of step 0.77 * 2^-3", with(kBase, [](auto& e) { e.cell.step = 0.77f * 0x1p-3f; })},
    {"cells of step 1.99", with(kBase, [](auto& e) { e.cell.step = 1.99f; })},
    {"cells of step 4", with(kBase, [](auto& e) { e.cell.step = 4; })},
    {"output states of step 2^-14 from 0", with(kBase,
                                                [](auto& e) {
                                                  e.state = {0, 1.001f * 0x1p-14f};
                                                  e.weights.step = 0x1p-2f;
                                                })},
    {"output states of step 2^20 at the top", with(kBase,
                                                   [](auto& e) {
                                                     e.state = {255, 0x1p20f};
                                                     e.weights.step = 0x1p-40f;
                                                   })},
    {"peepholes and coupled gates",
     with(kBase,
          [](auto& e) {
            e.cell.step = 0.77f * 0x1p-9f;
            e.peephole = {0, 0x1p-12f};
          }),
     kLstmPeepholes | kLstmCoupledGates},
    {"a projection at 2^-20",
     with(kBase,
          [](auto& e) {
            e.state = {0, 1};
            e.weights.step = 0x1p-12f;
            e.projection = {128, 0x1p-13f};
          }),
     kLstmProjection},
    {"a projection at 2^20",
     with(kBase,
          [](auto& e) {
            e.state = {255, 0x1p-20f};
            e.weights.step = 0x1p10f;
            e.projection = {0, 0x1p7f};
          }),
     kLstmProjection,
     {0, 1 / 128.0f}},
    {"a projection at 1.37 with peepholes",
     with(kBase,
          [](auto& e) {
            e.state = {200, 1 / 64.0f};
            e.projection = {255, 1.37f / 2};
          }),
     kLstmProjection | kLstmPeepholes,
     {255, 1 / 128.0f}},
};

// The host's record holds 16-bit multipliers of the squashings and the output state, and 32-bit ones of the cell
// update and the peepholes. The cases keep within them.
bool record_holds(const LstmQuantization& q, uint32_t control) {
  const double unprojected_step = q.unprojected.value_or(q.state).step;
  const bool peepholes_hold = (control & kLstmPeepholes) == 0 || 8 * q.cell.step * q.peephole.step / q.gate_step < 1;
  return 12288 * q.gate_step <= 65535 && 12288 * q.cell.step <= 65535 && 8 / q.cell.step < 0x1p31 && peepholes_hold &&
         2 / unprojected_step <= 32767;
}

// The first few codes of `got` from `first` on that lie further than a code and a half, and the spread, from the
// model's.
std::string codes_off(const HostTensor& got, size_t first, const Reals& exact, const Reals& spread, double largest) {
  const Quantization& quant = got.spec().quant;
  const std::vector<double> codes = got.codes();
  std::ostringstream wrong;
  int count = 0;
  for (size_t i = 0; i < exact.size(); ++i) {
    const double code = exact[i] / quant.step + quant.offset, allowed = 1.5 + spread[i] / quant.step;
    const double low = std::clamp(code - allowed, 0.0, largest), high = std::clamp(code + allowed, 0.0, largest);
    const double at = codes[first + i];
    if ((at < low || at > high) && count++ < 4) wrong << "element " << i << ": " << at << " for " << code << "; ";
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

LstmFixture fixture_of(const LstmCase& c, uint32_t steps) {
  LstmFixture x(3, 64, c.control & kLstmProjection ? 33 : 64, steps, c.e, 7);
  x.control = c.control;
  if (x.has(kLstmProjection)) x.q.unprojected = c.unprojected;
  return x;
}

constexpr double kLargestHalf = 65504;

// One step of the case against the model.
void expect_step_follows_the_model(const LstmCase& c) {
  LstmFixture x = fixture_of(c, 1);
  ASSERT_TRUE(record_holds(x.q, x.control));
  x.limits = LstmLimits::of_step(x.q);
  const LstmRun step = run_lstm_step(x);
  ASSERT_EQ(step.run.status, 0);
  Reals cell = x.initial_cell();
  LstmSpread spread;
  const Reals h = x.float_step(x.initial_state(), cell, 0, x.has(kLstmPeepholes), &spread);
  EXPECT_EQ(codes_off(step.run[step.out2], 0, h, spread.h, 255), "");
  EXPECT_EQ(codes_off(step.run[step.out0], 0, h, spread.h, 255), "");
  EXPECT_EQ(codes_off(step.run[step.out1], 0, cell, spread.c, 65535), "");
}

class Lstms : public ::testing::TestWithParam<const LstmCase*> {};

TEST_P(Lstms, StepFollowsTheModelAtEveryRatio) { expect_step_follows_the_model(*GetParam()); }

// The three ratios that a step requantizes by in 31-bit factors, each at the factor's own limits, from those whose
// multiplier keeps one place or none to both sides of every shift to 33, where every sum but 0 saturates: the gates'
// recurrent products, their input shares, whose codes reach some 2^11 gate steps where they can, and the projection.
TEST(Lstms, StepFollowsTheModelAtTheFactorsLimits) {
  const LstmCase& projected =
      *std::ranges::find_if(kCases, [](const LstmCase& c) { return c.name == std::string("a projection at 2^-20"); });
  for (const float ratio : q31_ratios_at_the_limits(33, 1)) {
    SCOPED_TRACE(::testing::Message() << "ratio " << std::hexfloat << ratio);
    {
      SCOPED_TRACE("products");
      expect_step_follows_the_model(
          {"", with(kBase, [&](auto& e) { e.weights.step = ratio * e.gate_step / e.state.step; })});
    }
    {
      SCOPED_TRACE("input shares");
      expect_step_follows_the_model({"", with(kBase, [&](auto& e) {
                                       e.contribution_step = ratio * e.gate_step;
                                       e.contribution_codes = std::clamp(std::floor(0x1p11 / ratio), 3.0, 0x1p30);
                                     })});
    }
    {
      SCOPED_TRACE("projection");
      LstmCase c = projected;
      c.e.projection.step = ratio * c.e.state.step / c.unprojected.step;
      expect_step_follows_the_model(c);
    }
  }
}

// The sequence op has no projection and no peepholes, and holds its values in half precision.
TEST_P(Lstms, SequenceFollowsTheModelAtEveryRatio) {
  if (GetParam()->control != 0) GTEST_SKIP() << "a form that the sequence op does not take";
  LstmFixture x = fixture_of(*GetParam(), 2);
  ASSERT_TRUE(record_holds(sequence_quantization(x), x.control));
  x.limits = LstmLimits::of_half_precision();
  const LstmRun sequence = run_lstm_sequence(x);
  // Between steps, a cell state beyond the largest finite half would be lost; each step adds at most 1.
  const Quantization cell_encoding = x.cell.spec().quant;
  const double reach = std::max(cell_encoding.offset, 65535 - cell_encoding.offset) * double{cell_encoding.step};
  if (reach + x.steps > kLargestHalf) {
    EXPECT_EQ(sequence.run.status, kUnsupported) << "a cell state that reaches " << reach;
    return;
  }
  ASSERT_EQ(sequence.run.status, 0);
  Reals h = x.initial_state(), cell = x.initial_cell();
  LstmSpread spread;
  const HostTensor out0 = sequence.run[sequence.out0];
  for (uint32_t t = 0; t < x.steps; ++t) {
    h = x.float_step(h, cell, t, false, &spread);
    EXPECT_EQ(codes_off(out0, t * h.size(), h, spread.h, 255), "") << "step " << t;
    // The next step reads the codes.
    for (double& value : h) {
      value = (std::clamp(std::round(value / x.q.state.step) + x.q.state.offset, 0.0, 255.0) - x.q.state.offset) *
              x.q.state.step;
    }
    for (double& s : spread.h) s += x.q.state.step;
  }
  EXPECT_EQ(codes_off(sequence.run[sequence.out1], 0, cell, spread.c, 65535), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Lstms, ::testing::ValuesIn(each_row(kCases)), [](const auto& info) {
  std::string name = info.param->name;
  std::ranges::replace_if(
      name, [](char c) { return !std::isalnum(c); }, '_');
  return name;
});

const TableRows kLstmRows{"lstm\\.monolithic(\\.classical)?@.*"};

}  // namespace lstms
}  // namespace vrek::testing
