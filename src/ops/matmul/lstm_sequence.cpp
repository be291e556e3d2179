// A quantized LSTM layer over a whole sequence in one op, forward or backward: the gates' recurrent products on the
// vector unit, then gates and cell state in half precision, and the 8-bit output state of every step. Between steps
// the cell state lives in the cell output as half-precision bits; after the last step that output holds it quantized.
// An initial cell state whose codes could grow past the largest finite half over the steps is refused.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/arithmetic.h"
#include "kernels/float16.h"
#include "kernels/memory_moves.h"
#include "kernels/simd.h"
#include "kernels/vector_matmul.h"
#include "ops/matmul/lstm_lanes.h"
#include "ops/matmul/lstm_parts.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The op first checks the record, the scratch area, the shapes and the reach of the cell state, so
// a refused call leaves the state outputs unwritten. Each step then multiplies the previous output
// state by the four gates' weights, scales the sums to half precision, and squashes them through
// tables indexed by the half's bits. The gates and the previous cell state give the new cell state
// in scratch, and that gives the output bytes. Copies at the end of the step hand both states to
// the next one through out2 and out1, so the steps must run in order.
constexpr const char* kSource = "monolithic_lstm_opt";

using Bytes = FlatTensor<uint8_t>;
using Halves = FlatTensor<uint16_t>;
using Sums = FlatTensor<int32_t>;

// The squashings are functions of 16 bits, so each is a table of every half-precision value, made once.
using HalfTable = std::array<uint16_t, 65536>;

// The function is a template argument, so each squashing has its own table. The first call fills
// it with 65536 evaluations, and later calls return the same one.
template <Float16 (*kFunction)(Float16)>
const HalfTable& table_of() {
  static const HalfTable table = [] {
    HalfTable t;
    // The counter is wider than 16 bits because it has to reach 65536 for the loop to end.
    for (uint32_t bits = 0; bits < t.size(); ++bits) t[bits] = kFunction(Float16::from_bits(bits)).bits();
    return t;
  }();
  return table;
}

// The cap is on the upper side alone and is taken in single precision before the value returns to
// a half.
Float16 limited_tanh(Float16 x) { return Float16(std::min(static_cast<float>(lstm_half_tanh(x)), 1.0f)); }

const HalfTable& sigmoid() { return table_of<lstm_half_sigmoid>(); }
const HalfTable& cell_gate() { return table_of<limited_tanh>(); }

// Holds references to the op's arguments, so a Gate must not outlive the call that built it. The
// sums come in two sets because the first step multiplies a different tensor, with its own zero
// point, than the later steps do.
struct Gate {
  const Sums& contribution;
  const Bytes& weights;
  const Sums& first_sums;  // against the initial output state
  const Sums& later_sums;  // against the output state of the step before
  const HalfTable& squash;
  size_t buffer;
};

// The cell state lives in half precision between steps, so its codes may not reach beyond the largest finite half.
// Each step adds at most 1 to its magnitude: the forget gate keeps at most all of it, and the input gate adds at most
// a tanh.
constexpr float kLargestHalf = 65504.0f;

// Bounds the cell state's magnitude after the last step, in real units. The farthest code from the
// zero point may lie on either side, hence the maximum. With zero 32768, scale 1/4096 and 10
// steps, the farthest code is 32768 away, which is 8, and the reach is 18.
float cell_reach(const Halves& cell, size_t steps) {
  const int64_t zero = cell.interface_offset();
  const int64_t codes = std::max(zero, int64_t{65535} - zero);
  return static_cast<float>(static_cast<double>(codes) * cell.interface_scale() + static_cast<double>(steps));
}

struct SequenceShape {
  size_t steps, rows, cells;

  // Keeps the kernels inside the tensors. The weights are packed as chunks of columns by groups of
  // four inputs, so 50 cells need (50 + 3) / 4 = 13 groups. The sums must cover whole chunks,
  // including the columns that pad the last one. The contribution may be larger than needed,
  // because its own dimensions serve as strides later.
  bool fits(const Gate& g) const {
    const auto fits_sums = [&](const Sums& sums) {
      return sums.element_count() >= size_t{g.weights.dim(0)} * kMatmulChunk;
    };
    return g.weights.dim(2) == kMatmulChunk && g.weights.dim(3) == 4 && g.weights.dim(1) == (cells + 3) / 4 &&
           size_t{g.weights.dim(0)} * kMatmulChunk >= cells && fits_sums(g.first_sums) && fits_sums(g.later_sums) &&
           g.contribution.dim(1) >= steps && g.contribution.dim(2) >= rows && g.contribution.dim(3) >= cells;
  }
};

GraphStatus classical_lstm_monolithic_flat_multi(Bytes& out0, Halves& out1, Bytes& out2, Bytes& out3,
                                                 const Tensor& record, const Tensor& control, const Sums& add_f,
                                                 const Sums& add_c, const Sums& add_o, const Sums& add_i,
                                                 const Bytes& w_f, const Bytes& w_c, const Bytes& w_o,
                                                 const Bytes& initial_state, const Halves& initial_cell,
                                                 const Bytes& w_i, const Sums& first_f, const Sums& first_c,
                                                 const Sums& first_o, const Sums& first_i, const Sums& later_f,
                                                 const Sums& later_c, const Sums& later_o, const Sums& later_i) {
  const uint32_t controls = truncate_to<uint32_t>(scalar<float>(control));
  KIVRA_DEBUG(kSource, 151, "classical_lstm_monolithic_flat_multi: lstm_ctrl 0x%lx\n",
              static_cast<unsigned long>(controls));
  const std::optional<LstmParameters> p = LstmParameters::of(record);
  const SequenceShape shape{out0.dim(1), out0.dim(2), out1.dim(3)};
  const size_t outputs = out0.dim(3), plane = shape.rows * shape.cells;
  const std::optional<LstmScratch> scratch = LstmScratch::of(out3, shape.cells, shape.rows, outputs);
  // This must come before the first read through p or scratch, which the log call below already
  // does.
  if (!p || !scratch) return GraphStatus::ShapeMismatch;
  KIVRA_DEBUG(kSource, 225, "classical_lstm_monolithic_flat_multi: buffer size Ok.\n");
  KIVRA_DEBUG(kSource, 229,
              "classical_lstm_monolithic_flat_multi execute with real N = %u, real Dout = %u, N = %u, Dout = %u, time "
              "= %u, direction = %s...\n",
              p->word(2), p->word(1), static_cast<unsigned>(shape.cells), static_cast<unsigned>(outputs),
              static_cast<unsigned>(shape.steps), p->direction());

  // In the order in which the step forms them.
  const Gate gates[] = {
      {add_f, w_f, first_f, later_f, sigmoid(), LstmScratch::kForget},
      {add_i, w_i, first_i, later_i, sigmoid(), LstmScratch::kInput},
      {add_c, w_c, first_c, later_c, cell_gate(), LstmScratch::kCell},
      {add_o, w_o, first_o, later_o, sigmoid(), LstmScratch::kOutput},
  };
  // The output state is the next step's input, so it has a column for every cell.
  bool shapes_fit = outputs == shape.cells && out1.element_count() == plane && out2.element_count() == plane &&
                    out0.element_count() >= shape.steps * plane && initial_state.element_count() == plane &&
                    initial_state.dim(2) == shape.rows && initial_cell.element_count() >= plane;
  for (const Gate& g : gates) shapes_fit = shapes_fit && shape.fits(g);
  if (!shapes_fit) return GraphStatus::ShapeMismatch;
  // The negated comparison also refuses a reach that is not a number, as a bad scale could give.
  if (const float reach = cell_reach(initial_cell, shape.steps); !(reach <= kLargestHalf)) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 0,
                      "classical_lstm_monolithic_flat_multi: the cell state reaches %g, beyond the half precision "
                      "that holds it between steps\n",
                      double{reach});
  }

  const OutputStateFormation formation = OutputStateFormation::of(*p);
  const HalfTable& squash_cell = cell_gate();
  // Words 3 and 6 hold the clip magnitudes of the cell state and the output state; whether a clip
  // applies is decided once, before the loop.
  const bool clips_cell = p->clips(3), clips_output = p->clips(6);
  // The bound is rounded to a half so that a clamped cell state is itself exactly a half. The sign
  // of the word does not matter.
  const float cell_bound = std::fabs(static_cast<float>(Float16(p->real(3))));
  const auto lowest = static_cast<uint8_t>(p->word(8)), highest = static_cast<uint8_t>(p->word(7));
  const float cell_recip = out1.interface_scale_recip(), cell_offset = static_cast<float>(out1.interface_offset());
  const float initial_scale = initial_cell.interface_scale();
  const int32_t initial_zero = initial_cell.interface_offset();

  for (size_t step = 0; step < shape.steps; ++step) {
    // A reversed layer starts at the last time index: with 5 steps, step 0 works on t = 4. The
    // input share is read and the output written at t, so results stay in the order of the input,
    // while first and last follow the order of execution.
    const size_t t = p->is_reversed() ? shape.steps - 1 - step : step;
    const bool first = step == 0, last = step + 1 == shape.steps;
    // From the second step on, out2 holds the output state that the step before copied there.
    const Bytes& state = first ? initial_state : out2;

    for (const Gate& g : gates) {
      const Sums& sums = first ? g.first_sums : g.later_sums;
      const size_t chunks = g.weights.dim(0);
      // The four gates share the products buffer, so a gate's sums must be used up before the next
      // gate's product. The output stride is the number of cells, not the padded width of the
      // chunks.
      matmul_qu8xqu8_32_rows(scratch->products, state.data(), g.weights.data(), sums.data(),
                             g.weights.interface_offset(), state.interface_offset(), shape.cells, chunks, shape.cells,
                             {.count = shape.rows, .a_stride = shape.cells, .out_stride = shape.cells});
      KIVRA_DEBUG(kSource, 1195, "matmul_qu8xqu8_32 execute... batches: %u, in_depth: %u, out_chunks: %u\n",
                  static_cast<unsigned>(shape.rows), static_cast<unsigned>(shape.cells), static_cast<unsigned>(chunks));
      warn_unaligned(kSource, 1209, "num_units", shape.cells);
      // The scale comes from the set of sums chosen for this step, so the first step may scale its
      // products differently from the later ones.
      const float product_scale = sums.interface_scale(), input_scale = g.contribution.interface_scale();
      // Planes and rows are stepped by the contribution's own dimensions, which may exceed the
      // layer's rows and cells.
      const size_t plane_start = t * g.contribution.dim(2) * g.contribution.dim(3);
      uint16_t* const buffer = scratch->gates[g.buffer];
      for (size_t b = 0; b < shape.rows; ++b) {
        const int32_t* adds = g.contribution.data() + plane_start + b * g.contribution.dim(3);
        uint16_t* const row = buffer + b * shape.cells;
        const auto pre_activation = [=](simd::Vector<float> product, simd::Vector<float> add) {
          return product * simd::splat<float>(product_scale) + add * simd::splat<float>(input_scale);
        };
        // The row receives the pre-activation as half-precision bits, and the loop below replaces
        // those bits in place by the squashed value they index.
        simd::transform<float>(shape.cells, pre_activation, reinterpret_cast<Float16*>(row),
                               scratch->products + b * shape.cells, adds);
        for (size_t n = 0; n < shape.cells; ++n) row[n] = g.squash[row[n]];
      }
    }

    // The new cell state in half precision, in vectors.
    const auto as_halves = [](uint16_t* bits) { return reinterpret_cast<Float16*>(bits); };
    const auto gate = [&](size_t g) { return as_halves(scratch->gates[g]); };
    // Rounds the sum to a half before the clip, so the clamp sees the value that will be stored.
    // The arguments are the previous state, then the forget, input and cell gates; both transforms
    // below must pass them in that order.
    const auto update = [=](simd::Vector<float> previous, simd::Vector<float> f, simd::Vector<float> i,
                            simd::Vector<float> g) {
      const auto c = simd::round_to_float16(f * previous + i * g);
      return clips_cell ? simd::Min(simd::Max(c, simd::splat<float>(-cell_bound)), simd::splat<float>(cell_bound)) : c;
    };
    // The initial cell state is quantized, while later steps find half-precision bits in out1, so
    // only the first step removes the zero point and applies the scale. Rounding the result to a
    // half gives the first step the same precision as the others.
    if (first) {
      const auto dequantized = [=](simd::Vector<float> code, simd::Vector<float> f, simd::Vector<float> i,
                                   simd::Vector<float> g) {
        const auto previous = simd::round_to_float16((code - simd::splat<float>(static_cast<float>(initial_zero))) *
                                                     simd::splat<float>(initial_scale));
        return update(previous, f, i, g);
      };
      simd::transform<float>(plane, dequantized, as_halves(scratch->cell), initial_cell.data(),
                             gate(LstmScratch::kForget), gate(LstmScratch::kInput), gate(LstmScratch::kCell));
    } else {
      simd::transform<float>(plane, update, as_halves(scratch->cell), as_halves(out1.data()),
                             gate(LstmScratch::kForget), gate(LstmScratch::kInput), gate(LstmScratch::kCell));
    }

    // The cell gate is spent, so its buffer takes the squashed cell state.
    uint16_t* const squashed = scratch->gates[LstmScratch::kCell];
    // This has to wait until the new cell state is formed, since that reads the cell gate, and has
    // to precede the final quantization, which overwrites the half-precision bits that index the
    // table.
    for (size_t i = 0; i < plane; ++i) squashed[i] = squash_cell[scratch->cell[i]];
    const auto output_state = [=](simd::Vector<float> o, simd::Vector<float> squashed_cell) {
      // Brings both factors to 16-bit codes, the added half turning the floor into rounding to
      // nearest. A gate of 0.5 gives 32768.5 and so 32768; the squashed state is signed, so its
      // zero sits at 32768 and -0.5 gives 16384.
      const auto q_o = limited_floor(o * simd::splat<float>(65536.0f) + simd::splat<float>(0.5f));
      const auto q_t = limited_floor(squashed_cell * simd::splat<float>(32768.0f) + simd::splat<float>(32768.5f));
      const auto byte = output_state_lanes(formation, q_o, q_t);
      // The lower bound is held to at most the upper one, so the clamp's range is never inverted;
      // with words 200 and 100, both bounds are 100.
      return clips_output ? simd::clamp(byte, std::min(lowest, highest), highest) : byte;
    };
    simd::transform<float>(plane, output_state, scratch->output, gate(LstmScratch::kOutput), as_halves(squashed));
    // Until the last step the cell state must stay in half precision, because the next step reads
    // out1 as such. The conversion works in place: with a reciprocal scale of 4096 and offset
    // 32768, a cell value of 2 becomes 40960.
    if (last) {
      const auto quantized = [=](simd::Vector<float> cell) {
        return limited_floor(cell * simd::splat<float>(cell_recip) + simd::splat<float>(cell_offset) +
                             simd::splat<float>(0.5f));
      };
      simd::transform<float>(plane, quantized, scratch->cell, as_halves(scratch->cell));
    }

    // out2 and out1 carry the state into the next step, and out0 keeps this step's plane at its
    // time index. The lengths are in bytes, hence the 2 for the 16-bit cell state; the earlier
    // shape check makes them equal to what scratch holds.
    vmemcpy_h(out2.data(), scratch->output, static_cast<ptrdiff_t>(out2.element_count()));
    vmemcpy_h(out0.data() + t * plane, out2.data(), static_cast<ptrdiff_t>(out2.element_count()));
    vmemcpy_h(out1.data(), scratch->cell, static_cast<ptrdiff_t>(2 * out1.element_count()));
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<classical_lstm_monolithic_flat_multi>,
     {"lstm.monolithic.classical@FB.FH.FB*2.fi.t.Fs*4.FB*4.FH.FB.Fs*8",
      "lstm.monolithic.classical@fB.fH.fB*2.fi.t.fs*4.fB*4.fH.fB.fs*8"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
