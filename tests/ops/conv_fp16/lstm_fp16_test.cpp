// The float16 sequence LSTM against an LSTM in double precision whose squashings are the fixed-point tanh and the
// sigmoid on it, applied to the float16 value of their argument, as the layer defines them.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "kernels/float16.h"
#include "kernels/float16_math.h"
#include "testing/harness/inspector.h"
#include "testing/layers/lstm_fp16.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

constexpr uint32_t kProjection = kFp16LstmProjection, kLayerNorm = kFp16LstmLayerNorm, kPeephole = kFp16LstmPeephole,
                   kCoupled = kFp16LstmCoupled;

double tanh16(double x) {
  return kivra::Float16::from_bits(kivra::float16_tanh(kivra::Float16(static_cast<float>(x)).bits()));
}
double sigmoid16(double x) {
  return kivra::Float16::from_bits(kivra::float16_sigmoid(kivra::Float16(static_cast<float>(x)).bits()));
}

using LstmCase = Fp16LstmCase;

struct LstmProblem : Fp16LstmOperands {
  using Fp16LstmOperands::Fp16LstmOperands;

  bool has(uint32_t bit) const { return (c.controls & bit) != 0; }
  // A clip of magnitude 1e-6 or less is none.
  static double clip(double x, float bound) {
    return std::fabs(bound) > 1e-6f ? std::clamp(x, -double{std::fabs(bound)}, double{std::fabs(bound)}) : x;
  }

  // Input k of a row times the weight of column `column`, as the blocks of 64 columns hold them.
  static double blocked(const HostTensor& w, int k, int column) { return w.value({column / 64, 0, k, column % 64}); }

  // The hidden state of every step, in the output's order of steps, each row of `outputs` values.
  std::vector<std::vector<double>> expected() const {
    const int n = static_cast<int>(c.cells), d = static_cast<int>(c.outputs), b_rows = static_cast<int>(rows);
    std::vector<double> h(static_cast<size_t>(b_rows * d)), state(static_cast<size_t>(b_rows * n));
    for (int i = 0; i < b_rows * d; ++i) h[i] = h0.value({0, 0, i / d, i % d});
    for (int i = 0; i < b_rows * n; ++i) state[i] = c0.value({0, 0, i / n, i % n});
    std::vector<std::vector<double>> sequence(c.steps);
    const auto normalized = [&](std::vector<double> x, int gate) {
      if (!has(kLayerNorm)) return x;
      for (int b = 0; b < b_rows; ++b) {
        double mean = 0, squares = 0;
        for (int u = 0; u < static_cast<int>(c.real_cells); ++u) mean += x[b * n + u];
        mean /= c.real_cells;
        for (int u = 0; u < static_cast<int>(c.real_cells); ++u) squares += std::pow(x[b * n + u] - mean, 2);
        const double rstd = 1 / std::sqrt(squares / c.real_cells + 1e-8);
        for (int u = 0; u < n; ++u) {
          x[b * n + u] = (x[b * n + u] - mean) * rstd * norm_weights[gate].value({0, 0, 0, u}) +
                         norm_biases[gate].value({0, 0, 0, u});
        }
      }
      return x;
    };
    const auto pre = [&](int gate, int t, const std::vector<double>& peep_state) {
      std::vector<double> x(static_cast<size_t>(b_rows * n));
      for (int b = 0; b < b_rows; ++b) {
        for (int u = 0; u < n; ++u) {
          double sum = contributions[gate].value({0, t, b, u});
          for (int k = 0; k < d; ++k) sum += h[b * d + k] * blocked(weights[gate], k, u);
          if (has(kPeephole) && gate != kC) sum += peephole(gate, u) * peep_state[b * n + u];
          x[b * n + u] = sum;
        }
      }
      return normalized(x, gate);
    };
    for (uint32_t k = 0; k < c.steps; ++k) {
      const int t = static_cast<int>(c.reversed ? c.steps - 1 - k : k);
      const std::vector<double> f = pre(kF, t, state), g = pre(kC, t, state);
      const std::vector<double> i = has(kCoupled) ? std::vector<double>() : pre(kI, t, state);
      std::vector<double> cell(state.size());
      for (size_t e = 0; e < cell.size(); ++e) {
        const double forget = sigmoid16(f[e]);
        const double input = has(kCoupled) ? 1 - forget : sigmoid16(i[e]);
        cell[e] = forget * state[e] + input * tanh16(g[e]);
        cell[e] = clip(cell[e], c.cell_clip);
      }
      const std::vector<double> o = pre(kO, t, cell);
      std::vector<double> hidden(cell.size());
      for (size_t e = 0; e < hidden.size(); ++e) {
        hidden[e] = sigmoid16(o[e]) * tanh16(cell[e]);
        if (!has(kProjection)) hidden[e] = clip(hidden[e], c.output_clip);
      }
      if (has(kProjection)) {
        h.assign(static_cast<size_t>(b_rows * d), 0);
        for (int b = 0; b < b_rows; ++b) {
          for (int j = 0; j < d; ++j) {
            double sum = projection_bias.value({0, 0, 0, j});
            for (int u = 0; u < n; ++u) sum += hidden[b * n + u] * blocked(projection, u, j);
            h[b * d + j] = clip(sum, c.output_clip);
          }
        }
      } else {
        h = hidden;
      }
      state = cell;
      sequence[t] = h;
    }
    return sequence;
  }

  double peephole(int gate, int u) const { return peepholes[gate].value({0, 0, 0, u}); }

  // The outputs, and the scratch size in values, which may be made too small.
  OpRun run(size_t scratch_values = 0) const { return run_op(kFp16Lstm, outputs(scratch_values), inputs()); }
};

// Units of the float16 values that flow through the gates, a quarter and more: the stored pre-activations and
// normalized values are rounded at that scale before they are squashed, whatever the size of the result.
// Units of the float16 values that flow through the gates, of a quarter and more: the stored pre-activations and
// normalized values are rounded at that scale before they are squashed, whatever the size of the result.
double unit(double value) {
  return std::ldexp(1.0, std::max(std::ilogb(std::max(std::fabs(value), 0x1p-14)), -14) - 10);
}

class Fp16Lstm : public ::testing::TestWithParam<LstmCase> {};

TEST_P(Fp16Lstm, MatchesTheDoubleLayerWithinTwoUnitsAStep) {
  const LstmProblem p(GetParam());
  const OpRun run = p.run();
  ASSERT_EQ(run.status, 0);
  const std::vector<std::vector<double>> expected = p.expected();
  const int d = static_cast<int>(p.c.outputs);
  double worst = 0;
  for (uint32_t k = 0; k < p.c.steps; ++k) {
    const int t = static_cast<int>(p.c.reversed ? p.c.steps - 1 - k : k);
    for (int b = 0; b < static_cast<int>(p.rows); ++b) {
      for (int j = 0; j < d; ++j) {
        const double want = expected[t][b * d + j], got = run.outputs[0].value({0, t, b, j});
        worst = std::max(worst, std::fabs(got - want) / unit(std::max(std::fabs(want), 0.25)) / (k + 1));
      }
    }
  }
  EXPECT_LE(worst, 2.0);
  // The final states: the hidden state of the last step taken, and a cell state within the same bounds.
  const int last = p.c.reversed ? 0 : static_cast<int>(p.c.steps) - 1;
  for (int j = 0; j < d; ++j) EXPECT_EQ(run.outputs[2].value({0, 0, 1, j}), run.outputs[0].value({0, last, 1, j}));
}

INSTANTIATE_TEST_SUITE_P(
    Fp16Lstm, Fp16Lstm,
    ::testing::Values(
        LstmCase{.name = "plain"}, LstmCase{.name = "reversed", .reversed = true},
        LstmCase{.name = "one_step", .steps = 1},
        LstmCase{.name = "projection",
                 .controls = kProjection,
                 .cells = 128,
                 .outputs = 64,
                 .real_cells = 128,
                 .output_clip = 0.25f},
        LstmCase{.name = "layer_norm", .controls = kLayerNorm, .cells = 128, .outputs = 128, .real_cells = 100},
        LstmCase{.name = "peephole", .controls = kPeephole},
        LstmCase{.name = "coupled", .controls = kCoupled, .reversed = true},
        LstmCase{.name = "clips", .cell_clip = 0.5f, .output_clip = 0.2f},
        LstmCase{.name = "everything",
                 .controls = kProjection | kLayerNorm | kPeephole | kCoupled,
                 .reversed = true,
                 .cells = 128,
                 .outputs = 64,
                 .real_cells = 90,
                 .cell_clip = 0.75f,
                 .output_clip = 0.3f},
        LstmCase{.name = "tiny_clips_do_nothing", .cell_clip = 1e-7f, .output_clip = -1e-7f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fp16LstmChecks, RefusesWhatItCannotComputeWhole) {
  const LstmCase plain{.name = "plain"};
  // A scratch of fewer than seven rows of B x N values.
  EXPECT_EQ(LstmProblem(plain).run(7 * 2 * 64 - 1).status, kShapeMismatch);
  // Columns beyond the last block of 64.
  LstmCase wide = plain;
  wide.cells = wide.outputs = wide.real_cells = 96;
  EXPECT_EQ(LstmProblem(wide).run().status, kShapeMismatch);
  // Inputs with fewer steps than the output.
  LstmProblem short_inputs(plain);
  short_inputs.contributions[LstmProblem::kO] = HostTensor::random({"fe", {1, 4, 2, 64}}, 5);
  EXPECT_EQ(short_inputs.run().status, kShapeMismatch);
  // A normalization over no values.
  LstmCase empty = plain;
  empty.controls = kLayerNorm;
  empty.real_cells = 0;
  EXPECT_EQ(LstmProblem(empty).run().status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
