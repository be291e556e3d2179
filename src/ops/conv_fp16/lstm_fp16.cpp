// The recurrent half of a float16 LSTM layer over a whole sequence, forward or reversed. The host has already formed
// each gate's input-side product for every step; this op adds the recurrent products step by step and runs the
// gates, the cell update and the hidden state. A control word adds a projection of the hidden state (2), layer
// normalization of every gate (4), peephole connections (8) and an input gate coupled to the forget gate (16).
//
// Arithmetic is float, rounded to float16 where a value is stored: each 64-column block of a recurrent product, each
// gate's pre-activation, each normalized value, the cell state and the hidden state. Between steps the running states
// live in the cell and hidden outputs; the scratch output holds the seven working rows of B x N values.
//
// Recurrent and projection weights lie in blocks of 64 output columns, 64 weights a row, a row for every input
// element, so N and Dout must be multiples of 64.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "kernels/float16.h"
#include "kernels/float16_math.h"
#include "kernels/float_math.h"
#include "kernels/moment_words.h"
#include "ops/matmul/lstm_parts.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "fp16_monolithic_lstm";

using Halves = FlatTensor<Float16>;
using Floats = FlatTensor<float>;

constexpr size_t kBlock = 64;  // output columns of a weight block
constexpr size_t kParameterWords = 5;
constexpr size_t kCellClipWord = 3, kOutputClipWord = 4, kRealCellsWord = 2, kRealOutputsWord = 1;
constexpr float kEpsilon = 1e-8f;
constexpr RsqrtPolicy kNormalizationRsqrt{3, RsqrtPolicy::Guard::kScaleSmall, RsqrtPolicy::Step::kSquareFirst};

enum Control : uint32_t { kProjection = 2, kLayerNorm = 4, kPeephole = 8, kCoupled = 16 };

enum Buffer : size_t { kProduct, kForget, kCell, kOutput, kInput, kNewCell, kHidden, kBuffers };

float widen(Float16 x) { return static_cast<float>(x); }
Float16 tanh16(Float16 x) { return Float16::from_bits(float16_tanh(x.bits())); }
Float16 sigmoid16(Float16 x) { return Float16::from_bits(float16_sigmoid(x.bits())); }

// What one gate reads.
struct GateOperands {
  const Halves& contribution;  // [1, T, B, N]
  const Halves& weights;       // blocks of N / 64 x Dout x 64
  const Halves* peephole;      // N, or none
  const Floats& norm_weight;
  const Floats& norm_bias;
};

struct Sequence {
  size_t steps, rows, cells, outputs, real_cells;
  uint32_t controls;
  bool clips_cell, clips_output;
  Float16 cell_clip, output_clip;
  std::span<Float16> scratch;

  bool has(Control c) const { return (controls & c) != 0; }
  std::span<Float16> buffer(Buffer b) const { return scratch.subspan(b * rows * cells, rows * cells); }
};

Float16 clipped(Float16 x, Float16 bound) { return Float16(std::min(std::max(widen(x), -widen(bound)), widen(bound))); }

// out[b, 64 j + l] = bias + sum over k of in[b, k] w[j][k][l], in the order of k, for `blocks` blocks of `depth` rows.
void blocked_product(std::span<Float16> out, std::span<const Float16> in, const Halves& weights, size_t rows,
                     size_t depth, size_t blocks, const Halves* bias) {
  const std::span<const Float16> w = weights.elements();
  const size_t width = blocks * kBlock;
  for (size_t b = 0; b < rows; ++b) {
    for (size_t j = 0; j < blocks; ++j) {
      std::array<float, kBlock> acc{};
      if (bias != nullptr) {
        for (size_t l = 0; l < kBlock; ++l) acc[l] = widen(bias->elements()[j * kBlock + l]);
      }
      for (size_t k = 0; k < depth; ++k) {
        const float x = widen(in[b * depth + k]);
        const Float16* const row = w.data() + (j * depth + k) * kBlock;
        for (size_t l = 0; l < kBlock; ++l) acc[l] = acc[l] + x * widen(row[l]);
      }
      for (size_t l = 0; l < kBlock; ++l) out[b * width + j * kBlock + l] = Float16(acc[l]);
    }
  }
}

// ---- Layer normalization

// Running moments of each of 64 lanes over the first `count` values, then merged pairwise: even with odd lanes, and
// then lanes 1, 2, 4, 8 and 16 apart.
Moments<float> row_moments(std::span<const Float16> row, size_t count) {
  std::array<Moments<float>, kBlock> lanes{};
  std::array<float, kBlock> counts{};
  for (size_t u = 0; u < count; ++u) {
    const size_t l = u % kBlock;
    counts[l] += 1.0f;
    welford_add(lanes[l], widen(row[u]), 1.0f / counts[l]);
  }
  const auto merge = [&](size_t a, size_t b) {
    if (counts[b] == 0.0f) return;
    if (counts[a] == 0.0f) {
      lanes[a] = lanes[b];
    } else {
      const MergeWeights w = merge_weights(counts[a], counts[b]);
      lanes[a] = welford_merge(lanes[a], lanes[b], w.mean, w.m2);
    }
    counts[a] += counts[b];
  };
  for (size_t i = 0; i < kBlock / 2; ++i) {
    merge(2 * i, 2 * i + 1);
    lanes[i] = lanes[2 * i];
    counts[i] = counts[2 * i];
  }
  for (size_t distance = 1; distance < kBlock / 2; distance *= 2) {
    for (size_t i = 0; i + distance < kBlock / 2; i += 2 * distance) merge(i, i + distance);
  }
  return lanes[0];
}

// Each row over its first `real` values; every value of the row, padding included, is then normalized.
void normalize(std::span<Float16> values, const Sequence& s, const Floats& weight, const Floats& bias) {
  const std::span<const float> w = weight.elements(), beta = bias.elements();
  for (size_t b = 0; b < s.rows; ++b) {
    const std::span<Float16> row = values.subspan(b * s.cells, s.cells);
    const Moments<float> m = row_moments(row, s.real_cells);
    const float variance = m.m2 / static_cast<float>(s.real_cells);
    const float rstd = reciprocal_std(variance + kEpsilon, kNormalizationRsqrt);
    for (size_t u = 0; u < s.cells; ++u) row[u] = Float16((widen(row[u]) - m.mean) * (rstd * w[u]) + beta[u]);
  }
}

// The gate's squashing of its pre-activation, normalized first when the layer asks for it, in place.
template <Float16 (*kSquash)(Float16)>
void activate(std::span<Float16> values, const Sequence& s, const GateOperands& g) {
  if (s.has(kLayerNorm)) normalize(values, s, g.norm_weight, g.norm_bias);
  for (Float16& x : values) x = kSquash(x);
}

// ---- A step

// X[t] + recurrent product (+ peephole weight x state), rounded once.
void pre_activation(const Sequence& s, size_t t, std::span<const Float16> hidden, const GateOperands& g,
                    std::span<const Float16> state, Buffer into) {
  KIVRA_DEBUG(kSource, 215, "d_out should be aligned 64, d_out & 63 = %u\n", static_cast<unsigned>(s.outputs % 64));
  KIVRA_DEBUG(kSource, 216, "num_units should be aligned 64, num_units & 63 = %u\n",
              static_cast<unsigned>(s.cells % 64));
  const std::span<Float16> product = s.buffer(kProduct), out = s.buffer(into);
  blocked_product(product, hidden, g.weights, s.rows, s.outputs, s.cells / kBlock, nullptr);
  const size_t plane = size_t{g.contribution.dim(2)} * g.contribution.dim(3);
  const Float16* const x = g.contribution.elements().data() + t * plane;
  const bool peephole = s.has(kPeephole) && g.peephole != nullptr;
  for (size_t b = 0; b < s.rows; ++b) {
    for (size_t c = 0; c < s.cells; ++c) {
      const size_t i = b * s.cells + c;
      float sum = widen(x[i]) + widen(product[i]);
      if (peephole) sum = sum + widen(state[i]) * widen(g.peephole->elements()[c]);
      out[i] = Float16(sum);
    }
  }
}

struct Layer {
  GateOperands forget, cell, output, input;
  const Halves& projection;
  const Halves& projection_bias;
};

void run_step(const Sequence& s, const Layer& layer, size_t t, std::span<const Float16> hidden,
              std::span<const Float16> state, Halves& out_sequence, Halves& out_cell, Halves& out_hidden) {
  pre_activation(s, t, hidden, layer.forget, state, kForget);
  pre_activation(s, t, hidden, layer.cell, state, kCell);
  if (!s.has(kCoupled)) pre_activation(s, t, hidden, layer.input, state, kInput);

  KIVRA_DEBUG(kSource, 310, "num_units should be aligned 64, num_units & 63 = %u\n",
              static_cast<unsigned>(s.cells % 64));
  const std::span<Float16> f = s.buffer(kForget), g = s.buffer(kCell), i = s.buffer(kInput), c = s.buffer(kNewCell);
  activate<sigmoid16>(f, s, layer.forget);
  activate<tanh16>(g, s, layer.cell);
  if (s.has(kCoupled)) {
    for (size_t k = 0; k < f.size(); ++k) i[k] = Float16(1.0f - widen(f[k]));
  } else {
    activate<sigmoid16>(i, s, layer.input);
  }
  for (size_t k = 0; k < c.size(); ++k) {
    c[k] = Float16(widen(f[k]) * widen(state[k]) + widen(i[k]) * widen(g[k]));
    if (s.clips_cell) c[k] = clipped(c[k], s.cell_clip);
  }

  pre_activation(s, t, hidden, layer.output, c, kOutput);
  const std::span<Float16> o = s.buffer(kOutput), h = s.buffer(kHidden);
  activate<sigmoid16>(o, s, layer.output);
  const bool clips_hidden = s.clips_output && !s.has(kProjection);
  for (size_t k = 0; k < h.size(); ++k) {
    h[k] = Float16(widen(o[k]) * widen(tanh16(c[k])));
    if (clips_hidden) h[k] = clipped(h[k], s.output_clip);
  }

  const std::span<Float16> next = out_hidden.elements();
  if (s.has(kProjection)) {
    blocked_product(next, h, layer.projection, s.rows, s.cells, s.outputs / kBlock, &layer.projection_bias);
    if (s.clips_output) {
      for (Float16& x : next) x = clipped(x, s.output_clip);
    }
  } else {
    std::ranges::copy(h, next.begin());
  }
  std::ranges::copy(next, out_sequence.elements().begin() + t * next.size());
  std::ranges::copy(c, out_cell.elements().begin());
}

// ---- Checks

bool holds(const Tensor& t, size_t count) { return t.element_count() >= count; }

bool gate_fits(const GateOperands& g, const Sequence& s) {
  const bool contribution = g.contribution.dim(1) >= s.steps && g.contribution.dim(2) >= s.rows &&
                            g.contribution.dim(3) == s.cells &&
                            holds(g.contribution, s.steps * g.contribution.dim(2) * s.cells);
  const bool peephole = !s.has(kPeephole) || g.peephole == nullptr || holds(*g.peephole, s.cells);
  const bool norm = !s.has(kLayerNorm) || (holds(g.norm_weight, s.cells) && holds(g.norm_bias, s.cells));
  return contribution && holds(g.weights, s.cells * s.outputs) && peephole && norm;
}

GraphStatus refuse(int line, const char* why) {
  KIVRA_ERROR(kSource, line, "fp16_lstm_monolithic_flat: %s\n", why);
  return GraphStatus::ShapeMismatch;
}

GraphStatus fp16_lstm_monolithic_flat(Halves& out_sequence, Halves& out_cell, Halves& out_hidden, Halves& scratch,
                                      const Tensor& record, const Tensor& control, const Halves& x_forget,
                                      const Halves& x_cell, const Halves& x_output, const Halves& x_input,
                                      const Halves& w_forget, const Halves& w_cell, const Halves& w_output,
                                      const Floats& bias_forget, const Floats& bias_cell, const Floats& bias_output,
                                      const Halves& initial_hidden, const Halves& initial_cell,
                                      const Floats& norm_input, const Floats& norm_forget, const Floats& norm_cell,
                                      const Floats& norm_output, const Halves& w_input, const Halves& peep_input,
                                      const Halves& peep_forget, const Halves& peep_output, const Floats& bias_input,
                                      const Halves& projection, const Halves& projection_bias, const Floats&) {
  const std::optional<LstmParameters> p = LstmParameters::of(record, kParameterWords);
  if (!p) return refuse(120, "the parameter record is too short");
  Sequence s{.steps = out_sequence.dim(1),
             .rows = initial_hidden.dim(2),
             .cells = initial_cell.dim(3),
             .outputs = initial_hidden.dim(3),
             .real_cells = p->word(kRealCellsWord),
             .controls = truncate_to<uint32_t>(scalar<float>(control)),
             .clips_cell = p->clips(kCellClipWord),
             .clips_output = p->clips(kOutputClipWord),
             .cell_clip = Float16(p->real(kCellClipWord)),
             .output_clip = Float16(p->real(kOutputClipWord)),
             .scratch = {}};
  const Layer layer{{x_forget, w_forget, &peep_forget, norm_forget, bias_forget},
                    {x_cell, w_cell, nullptr, norm_cell, bias_cell},
                    {x_output, w_output, &peep_output, norm_output, bias_output},
                    {x_input, w_input, &peep_input, norm_input, bias_input},
                    projection,
                    projection_bias};

  const size_t plane = s.rows * s.cells, hidden_plane = s.rows * s.outputs;
  if (s.cells == 0 || s.outputs == 0 || s.cells % kBlock != 0 || s.outputs % kBlock != 0) {
    return refuse(130, "N and Dout must be non-zero multiples of 64");
  }
  if (!s.has(kProjection) && s.outputs != s.cells) return refuse(132, "without a projection Dout must equal N");
  if (!holds(scratch, kBuffers * plane)) return refuse(134, "the scratch holds fewer than 14 B N bytes");
  if (s.has(kLayerNorm) && (s.real_cells == 0 || s.real_cells > s.cells)) {
    return refuse(136, "the real N of the normalization is 0 or more than N");
  }
  bool fits = out_cell.element_count() == plane && out_hidden.element_count() == hidden_plane &&
              holds(out_sequence, s.steps * hidden_plane) && holds(initial_hidden, hidden_plane) &&
              holds(initial_cell, plane) && gate_fits(layer.forget, s) && gate_fits(layer.cell, s) &&
              gate_fits(layer.output, s) && (s.has(kCoupled) || gate_fits(layer.input, s));
  if (s.has(kProjection)) fits = fits && holds(projection, s.cells * s.outputs) && holds(projection_bias, s.outputs);
  if (!fits) return refuse(140, "the operands do not hold the steps, rows and columns of the layer");
  s.scratch = scratch.elements();

  KIVRA_DEBUG(kSource, 150, "fp16_lstm_monolithic_flat: buffer size Ok.\n");
  KIVRA_DEBUG(kSource, 152,
              "fp16_lstm_monolithic_flat execute with real N = %u, real Dout = %u, N = %u, Dout = %u, time = %u, "
              "direction = %s...\n",
              p->word(kRealCellsWord), p->word(kRealOutputsWord), static_cast<unsigned>(s.cells),
              static_cast<unsigned>(s.outputs), static_cast<unsigned>(s.steps), p->direction());

  std::span<const Float16> hidden = initial_hidden.elements().first(hidden_plane);
  std::span<const Float16> state = initial_cell.elements().first(plane);
  for (size_t k = 0; k < s.steps; ++k) {
    const size_t t = p->is_reversed() ? s.steps - 1 - k : k;
    run_step(s, layer, t, hidden, state, out_sequence, out_cell, out_hidden);
    hidden = out_hidden.elements();
    state = out_cell.elements();
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<fp16_lstm_monolithic_flat>,
     {"lstm.monolithic.fp16@fe*4.fi.t.fe*7.ff*3.fe*2.ff*4.fe*4.ff.fe*2.ff",
      "lstm.monolithic.fp16@Fe*4.fi.t.Fe*7.Ff*3.Fe*2.Ff*4.Fe*4.Ff.Fe*2.Ff"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
