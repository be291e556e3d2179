// A quantized LSTM layer's operands and its model in double precision, with the graphs of the two monolithic ops that
// run it: one step, and a whole sequence. The operands are drawn once as real values stored as the codes of their
// tensors, either within fixed ranges around zero or over the whole range of codes of given encodings.
//
//   LstmFixture x(2, 64, 64, 1, 3);
//   const LstmStepRun step = run_lstm_step(x);
//   Reals cell = x.initial_cell();
//   const Reals h = x.float_step(x.initial_state(), cell, 0, x.has(kLstmPeepholes));
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/layers/lstm.h"
#include "testing/layers/matmul.h"

namespace vrek::testing::lstm_model {

using Reals = std::vector<double>;  // [row][column]

inline double sigmoid_of(double x) { return 1 / (1 + std::exp(-x)); }

// How far a squashing of x may move where x may lie `spread` either side: its steepest slope there, times the spread.
inline double nearest_to_zero(double x, double spread) { return std::max(std::abs(x) - spread, 0.0); }
inline double sigmoid_spread(double x, double spread) {
  const double s = sigmoid_of(nearest_to_zero(x, spread));
  return std::min(s * (1 - s) * spread, 1.0);
}
inline double tanh_spread(double x, double spread) {
  const double t = std::tanh(nearest_to_zero(x, spread));
  return std::min((1 - t * t) * spread, 2.0);
}

enum Gate { kForgetGate, kCellGate, kOutputGate, kInputGate };

// The bits of the control word.
constexpr uint32_t kLstmProjection = 2, kLstmPeepholes = 8, kLstmCoupledGates = 16;

// The encodings of a layer whose operands span their codes: each tensor takes every code of its range, and the
// contributions of the input, 32-bit sums, reach `contribution_codes` either side of 0.
struct LstmEncodings {
  Quantization state, weights, cell;
  float gate_step;
  float contribution_step;
  double contribution_codes;
  Quantization peephole, projection;
};

// What the codes between the stages hold, and how finely: the step op's pre-activations are 16-bit codes of the
// gates' step and its cell state 16-bit codes of the cell's; the sequence op holds both in half precision, which keeps
// 11 significant bits. By default, neither: the model's values are exact.
struct LstmLimits {
  static constexpr double kNone = std::numeric_limits<double>::infinity();
  double gate = kNone, gate_step = 0;
  double cell_lowest = -kNone, cell_highest = kNone, cell_step = 0;
  double relative = 0;

  static LstmLimits of_step(const LstmQuantization& q) {
    return {.gate = 32767.0 * q.gate_step,
            .gate_step = q.gate_step,
            .cell_lowest = -q.cell.offset * double{q.cell.step},
            .cell_highest = (65535.0 - q.cell.offset) * q.cell.step,
            .cell_step = q.cell.step};
  }
  static LstmLimits of_half_precision() {
    return {.gate = 65504, .cell_lowest = -65504, .cell_highest = 65504, .relative = 0x1p-11};
  }

  double held(double z, double step, double lowest, double highest) const {
    const double kept = std::clamp(z, lowest, highest);
    return step > 0 ? std::round(kept / step) * step : kept;
  }
  double gate_of(double z) const { return held(z, gate_step, -gate, gate); }
  double cell_of(double c) const { return held(c, cell_step, cell_lowest, cell_highest); }
};

// How far the op's values may lie from the model's, for each output state and cell: one code of each stage's
// rounding or a share of the value, carried through the slopes of the squashings, and the cubics' own error in
// the squashed values.
struct LstmSpread {
  static constexpr double kSquashing = 0x1p-13;
  Reals h, c;
};

struct LstmFixture {
  uint32_t rows, cells, outputs, steps;
  uint32_t control = 0;
  LstmQuantization q;
  std::vector<HostTensor> weights, contributions, peepholes;  // by Gate; the cell gate's peephole is not used
  HostTensor projection, state, cell;
  Quantization later_state;  // of the output state that later steps read
  LstmLimits limits = {};

  static LstmQuantization quantization(uint32_t n, uint32_t dout) {
    return {.cells = n,
            .outputs = dout,
            .state = {128, 1 / 128.0f},
            .cell = {32768, 0x1p-11f},
            .gate_step = 0x1p-10f,
            .peephole = {32768, 0x1p-15f}};
  }

  // N cells, Dout outputs; the recurrent product's depth is Dout.
  LstmFixture(uint32_t b, uint32_t n, uint32_t dout, uint32_t t, uint32_t seed = 1)
      : rows(b),
        cells(n),
        outputs(dout),
        steps(t),
        q(quantization(n, dout)),
        projection(HostTensor::random({"fB", {1, 1, dout, n}, {128, 1 / 512.0f}}, seed + 30, -0.2, 0.2)),
        state(HostTensor::random({"fB", {1, 1, b, dout}, q.state}, seed + 40, -0.9, 0.9)),
        cell(HostTensor::random({"fH", {1, 1, b, n}, q.cell}, seed + 50, -3, 3)),
        later_state(q.state) {
    for (uint32_t g = 0; g < 4; ++g) {
      weights.push_back(HostTensor::random({"fB", {1, 1, n, dout}, {128, 1 / 256.0f}}, seed + g, -0.45, 0.45));
      contributions.push_back(HostTensor::random({"fs", {1, t, b, n}, {0, 0x1p-12f}}, seed + 10 + g, -1.5, 1.5));
      peepholes.push_back(HostTensor::random({"fH", {1, 1, 1, n}, q.peephole}, seed + 20 + g, -0.5, 0.5));
    }
  }

  // Operands over the whole range of the codes of `e`; the unprojected output state, if any, takes the state's.
  LstmFixture(uint32_t b, uint32_t n, uint32_t dout, uint32_t t, const LstmEncodings& e, uint32_t seed)
      : rows(b),
        cells(n),
        outputs(dout),
        steps(t),
        q{.cells = n,
          .outputs = dout,
          .state = e.state,
          .cell = e.cell,
          .gate_step = e.gate_step,
          .peephole = e.peephole},
        projection(HostTensor::random({"fB", {1, 1, dout, n}, e.projection}, seed + 30)),
        state(HostTensor::random({"fB", {1, 1, b, dout}, e.state}, seed + 40)),
        cell(HostTensor::random({"fH", {1, 1, b, n}, e.cell}, seed + 50)),
        later_state(e.state) {
    const double reach = e.contribution_codes * e.contribution_step;
    for (uint32_t g = 0; g < 4; ++g) {
      weights.push_back(HostTensor::random({"fB", {1, 1, n, dout}, e.weights}, seed + g));
      contributions.push_back(
          HostTensor::random({"fs", {1, t, b, n}, {0, e.contribution_step}}, seed + 10 + g, -reach, reach));
      peepholes.push_back(HostTensor::random({"fH", {1, 1, 1, n}, e.peephole}, seed + 20 + g));
    }
  }

  bool has(uint32_t bit) const { return (control & bit) != 0; }
  Quantization unprojected() const { return q.unprojected.value_or(q.state); }

  // One step of a float LSTM from real state h and cell c, at time t, with its pre-activations and cell state held
  // as the limits say. The unprojected output state is stored in its 8-bit codes before it is projected. Answers the
  // new state and writes the cell; where `spread` is given, it holds the spreads of h and c, which it updates.
  Reals float_step(const Reals& h, Reals& c, uint32_t t, bool peephole_terms, LstmSpread* spread = nullptr) const {
    Reals out(rows * outputs), h_spread(rows * outputs), c_spread(c.size());
    const Reals exact;
    const Reals &h_before = spread ? spread->h : exact, &c_before = spread ? spread->c : exact;
    const auto spread_of = [](const Reals& of, size_t i) { return i < of.size() ? of[i] : 0.0; };
    for (uint32_t b = 0; b < rows; ++b) {
      Reals unprojected(cells), unprojected_spread(cells);
      for (uint32_t n = 0; n < cells; ++n) {
        double z[4], dz[4];
        for (int g = 0; g < 4; ++g) {
          z[g] = contributions[g].value({0, static_cast<int>(t), static_cast<int>(b), static_cast<int>(n)});
          dz[g] = 0;
          for (uint32_t k = 0; k < outputs; ++k) {
            const double w = weights[g].value({0, 0, static_cast<int>(n), static_cast<int>(k)});
            z[g] += w * h[b * outputs + k];
            dz[g] += std::abs(w) * spread_of(h_before, b * outputs + k);
          }
        }
        double& state_c = c[b * cells + n];
        const double previous_spread = spread_of(c_before, b * cells + n);
        const auto peep = [&](int g) { return peepholes[g].value({0, 0, 0, static_cast<int>(n)}); };
        if (peephole_terms) {
          for (const int g : {kForgetGate, kInputGate}) {
            z[g] += peep(g) * state_c;
            dz[g] += std::abs(peep(g)) * previous_spread;
          }
        }
        for (const int g : {kForgetGate, kCellGate, kInputGate}) {
          dz[g] += limits.gate_step + limits.relative * std::abs(z[g]);
        }
        const double f = sigmoid_of(limits.gate_of(z[kForgetGate]));
        const bool coupled = has(kLstmCoupledGates);
        const double i = coupled ? 1 - f : sigmoid_of(limits.gate_of(z[kInputGate]));
        const double g = std::tanh(limits.gate_of(z[kCellGate]));
        const double kept = state_c;
        state_c = limits.cell_of(f * state_c + i * g);
        const double df = sigmoid_spread(z[kForgetGate], dz[kForgetGate]);
        const double di = coupled ? df : sigmoid_spread(z[kInputGate], dz[kInputGate]);
        const double dc = df * std::abs(kept) + f * previous_spread + di + tanh_spread(z[kCellGate], dz[kCellGate]) +
                          limits.cell_step + limits.relative * std::abs(state_c) + LstmSpread::kSquashing;
        c_spread[b * cells + n] = dc;
        if (peephole_terms) {
          z[kOutputGate] += peep(kOutputGate) * state_c;
          dz[kOutputGate] += std::abs(peep(kOutputGate)) * dc;
        }
        dz[kOutputGate] += limits.gate_step + limits.relative * std::abs(z[kOutputGate]);
        unprojected[n] = sigmoid_of(limits.gate_of(z[kOutputGate])) * std::tanh(state_c);
        unprojected_spread[n] =
            sigmoid_spread(z[kOutputGate], dz[kOutputGate]) + tanh_spread(state_c, dc) + 2 * LstmSpread::kSquashing;
      }
      if (!has(kLstmProjection)) {
        std::copy(unprojected.begin(), unprojected.end(), out.begin() + b * outputs);
        std::copy(unprojected_spread.begin(), unprojected_spread.end(), h_spread.begin() + b * outputs);
        continue;
      }
      const Quantization stored = this->unprojected();
      for (double& u : unprojected) {
        u = (std::clamp(std::round(u / stored.step) + stored.offset, 0.0, 255.0) - stored.offset) * stored.step;
      }
      for (uint32_t d = 0; d < outputs; ++d) {
        double y = 0, dy = 0;
        for (uint32_t n = 0; n < cells; ++n) {
          const double p = projection.value({0, 0, static_cast<int>(d), static_cast<int>(n)});
          y += p * unprojected[n];
          dy += std::abs(p) * (unprojected_spread[n] + stored.step);
        }
        out[b * outputs + d] = y;
        h_spread[b * outputs + d] = dy;
      }
    }
    if (spread) *spread = {h_spread, c_spread};
    return out;
  }

  Reals initial_state() const { return state.values(); }
  Reals initial_cell() const { return cell.values(); }
};

// The largest distance in codes of `out`, from element `first_element` on, from the codes of the real values `h`.
inline double largest_code_error(const HostTensor& out, const Reals& h, size_t first_element) {
  double worst = 0;
  const Quantization& quant = out.spec().quant;
  const std::vector<double> codes = out.codes();
  for (size_t i = 0; i < h.size(); ++i) {
    const double expected = std::clamp(std::round(h[i] / quant.step) + quant.offset, 0.0, 255.0);
    worst = std::max(worst, std::abs(codes[first_element + i] - expected));
  }
  return worst;
}

inline MatmulOperands gate_operands(GraphWriter& graph, const HostTensor& weights, const TensorSpec& state) {
  const uint32_t columns = weights.dims()[2];
  return prepare_matmul(graph, state, {weights, std::vector<float>(columns, 0.0f), {"fB", {1, 1, 1, columns}}});
}

// A run of either op: the output state of every step, the cell state and the last output state.
struct LstmRun {
  Inspection run;
  TensorId out0, out1, out2;
};

inline TensorSpec scratch_for(uint32_t rows, uint32_t cells, uint32_t outputs) {
  return {"fB", {1, 1, 1, 16 * cells * rows + 4 * rows * outputs}};
}

inline LstmRun run_lstm_step(const LstmFixture& x, uint32_t scratch_bytes = 0, const HostTensor* record = nullptr) {
  GraphWriter graph;
  const TensorSpec state_spec = x.state.spec();
  MatmulOperands gates[4];
  for (int g = 0; g < 4; ++g) gates[g] = gate_operands(graph, x.weights[g], state_spec);
  const TensorSpec unprojected{"fB", {1, 1, x.rows, x.cells}, x.unprojected()};
  const MatmulOperands projection =
      x.has(kLstmProjection)
          ? prepare_matmul(graph, unprojected, {x.projection, std::vector<float>(x.outputs, 0.0f), x.state.spec()})
          : gates[kForgetGate];
  // With coupled gates the input gate's operands are never read, so they may be anything.
  const bool coupled = x.has(kLstmCoupledGates);
  const TensorId junk_bytes = graph.constant(HostTensor({"fB", {1, 1, 1, 4}}));
  const TensorId junk_sums = graph.constant(HostTensor({"fs", {1, 1, 1, 1}}));
  const TensorId junk_halves = graph.constant(HostTensor({"fH", {1, 1, 1, 1}}));
  const TensorId words = graph.constant(HostTensor({"fi", {1, 1, 1, 1}}));
  const TensorId norms = graph.constant(HostTensor({"fh", {1, 1, 1, 1}}));
  const auto constant = [&](const HostTensor& t) { return graph.constant(t); };
  const TensorSpec scratch =
      scratch_bytes ? TensorSpec{"fB", {1, 1, 1, scratch_bytes}} : scratch_for(x.rows, x.cells, x.outputs);
  const std::vector<TensorId> ids =
      graph.op_with_outputs("lstm.monolithic@fB.fH.fB*2.fi.t.fs*4.fB*3.fi*3.fB.fH.fh*4.fB.fH*3.fi.fB.fs*5",
                            {{{"fB", {1, x.steps, x.rows, x.outputs}, x.q.state}},
                             {x.cell.spec()},
                             {{"fB", {1, 1, x.rows, x.outputs}, x.q.state}},
                             {scratch}},
                            {constant(record ? *record : lstm_parameters(x.q)),
                             graph.scalar(static_cast<float>(x.control)),
                             constant(x.contributions[kForgetGate]),
                             constant(x.contributions[kCellGate]),
                             constant(x.contributions[kOutputGate]),
                             coupled ? junk_sums : constant(x.contributions[kInputGate]),
                             gates[kForgetGate].weights,
                             gates[kCellGate].weights,
                             gates[kOutputGate].weights,
                             words,
                             words,
                             words,
                             graph.preset(x.state),
                             graph.preset(x.cell),
                             norms,
                             norms,
                             norms,
                             norms,
                             coupled ? junk_bytes : gates[kInputGate].weights,
                             coupled ? junk_halves : constant(x.peepholes[kInputGate]),
                             constant(x.peepholes[kForgetGate]),
                             constant(x.peepholes[kOutputGate]),
                             words,
                             projection.weights,
                             projection.weight_sums,
                             gates[kForgetGate].weight_sums,
                             gates[kCellGate].weight_sums,
                             gates[kOutputGate].weight_sums,
                             coupled ? junk_sums : gates[kInputGate].weight_sums});
  return {inspect(graph), ids[0], ids[1], ids[2]};
}

// The output state that the record forms is the one that later steps read.
inline LstmQuantization sequence_quantization(const LstmFixture& x) {
  LstmQuantization q = x.q;
  q.state = x.later_state;
  return q;
}

inline LstmRun run_lstm_sequence(const LstmFixture& x) {
  GraphWriter graph;
  const TensorSpec first_spec = x.state.spec();
  const TensorSpec later_spec{"fB", first_spec.dims, x.later_state};
  MatmulOperands first[4], later[4];
  for (int g = 0; g < 4; ++g) {
    first[g] = gate_operands(graph, x.weights[g], first_spec);
    later[g] = gate_operands(graph, x.weights[g], later_spec);
  }
  const auto constant = [&](const HostTensor& t) { return graph.constant(t); };
  const std::vector<TensorId> ids =
      graph.op_with_outputs("lstm.monolithic.classical@fB.fH.fB*2.fi.t.fs*4.fB*4.fH.fB.fs*8",
                            {{{"fB", {1, x.steps, x.rows, x.outputs}, x.later_state}},
                             {x.cell.spec()},
                             {later_spec},
                             {scratch_for(x.rows, x.cells, x.outputs)}},
                            {constant(lstm_parameters(sequence_quantization(x))),
                             graph.scalar(static_cast<float>(x.control)),
                             constant(x.contributions[kForgetGate]),
                             constant(x.contributions[kCellGate]),
                             constant(x.contributions[kOutputGate]),
                             constant(x.contributions[kInputGate]),
                             first[kForgetGate].weights,
                             first[kCellGate].weights,
                             first[kOutputGate].weights,
                             graph.preset(x.state),
                             graph.preset(x.cell),
                             first[kInputGate].weights,
                             first[kForgetGate].weight_sums,
                             first[kCellGate].weight_sums,
                             first[kOutputGate].weight_sums,
                             first[kInputGate].weight_sums,
                             later[kForgetGate].weight_sums,
                             later[kCellGate].weight_sums,
                             later[kOutputGate].weight_sums,
                             later[kInputGate].weight_sums});
  return {inspect(graph), ids[0], ids[1], ids[2]};
}

}  // namespace vrek::testing::lstm_model
