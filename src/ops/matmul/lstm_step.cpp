// One step of a quantized LSTM layer in one op: the gates' recurrent products on the vector unit, their 16-bit
// pre-activations with the step's input share and optional peephole terms, the squashed gates, the new cell state,
// the output state, and an optional projection. The control word selects the stages; layer normalization, which the
// control word can ask for, is not something this runtime does.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/arithmetic.h"
#include "kernels/fixed_point.h"
#include "kernels/memory_moves.h"
#include "kernels/q31_factor.h"
#include "kernels/vector_matmul.h"
#include "ops/matmul/lstm_parts.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The arithmetic is in integers: 32-bit sums are rescaled to 16-bit codes centred on 32768,
// squashed, and combined with fixed-point multipliers from the parameter record. The forget, cell
// and input gates start from the previous states and yield the new cell state in scratch. The
// output gate comes after that, because its peephole looks at the new cell state. Results gather
// in scratch and reach the outputs at the end, through the projection if there is one. Requests
// and shapes that do not fit are refused before any of this starts.
constexpr const char* kSource = "monolithic_lstm";

using Bytes = FlatTensor<uint8_t>;
using Halves = FlatTensor<uint16_t>;
using Sums = FlatTensor<int32_t>;

// The bits of the control word.
constexpr uint32_t kProjection = 2, kLayerNorm = 4, kPeepholes = 8, kCoupledGates = 16;

// A peephole: the cell state's share in a gate's pre-activation.
struct Peephole {
  // Zero points of the cell state and of the peephole weights, subtracted before the two are
  // multiplied.
  uint16_t cell_zero, weight_zero;
  int32_t multiplier, product_addend, addend;

  // Takes two indices into the same record, one counted in halfwords and one in words. The zero
  // points lie in the word after the multiplier, so halfword is 2 (word + 1): for word 35 it is
  // 72, and the addends are words 37 and 38.
  static Peephole at(const LstmParameters& p, size_t halfword, size_t word) {
    return {p.halfword(halfword), p.halfword(halfword + 1), p.signed_word(word), p.signed_word(word + 2),
            p.signed_word(word + 3)};
  }
  int32_t term(uint16_t cell, uint16_t weight) const {
    // Unsigned arithmetic wraps without undefined behaviour, and the cast back yields the signed
    // product. A cell 2 above its zero and a weight 3 below give -6.
    const uint32_t product =
        (uint32_t{cell} - cell_zero) * (uint32_t{weight} - weight_zero) + static_cast<uint32_t>(product_addend);
    const int32_t scaled = rounding_q31_multiply(static_cast<int32_t>(product), multiplier);
    // The scaled term carries three extra fraction bits, which are rounded off here: 12 becomes 16
    // >> 3 = 2, and 11 becomes 1. Saturating additions keep a term near the 32-bit limit from
    // changing sign.
    return saturating_add(saturating_add(scaled, addend), 4) >> 3;
  }
};

// Refers to the op's arguments and to scratch without owning them. A null peephole_weights marks a
// gate without a peephole, and then the two fields after it are not read. The peephole weights are
// one per cell, while peephole_cells has a value for each row and cell.
struct Gate {
  const Sums& contribution;
  const Bytes& weights;
  const Sums& sums;
  float scale;  // of the 16-bit pre-activation
  const Halves* peephole_weights = nullptr;
  const uint16_t* peephole_cells = nullptr;
  Peephole peephole = {};
};

// The shapes that a step reads and writes, and the rows of the state it multiplies.
struct StepShape {
  // depth is the width of the previous output state that the gates multiply, outputs that of the
  // new one.
  size_t rows, cells, outputs, depth;

  // Serves both the gates, with depth inputs and a column per cell, and the projection, with cells
  // inputs and a column per output. The sums are measured against whole chunks, padding columns
  // included.
  bool fits_weights(const Bytes& weights, const Sums& sums, size_t depth_in, size_t columns) const {
    return weights.dim(2) == kMatmulChunk && weights.dim(3) == 4 && weights.dim(1) == (depth_in + 3) / 4 &&
           size_t{weights.dim(0)} * kMatmulChunk >= columns &&
           sums.element_count() >= size_t{weights.dim(0)} * kMatmulChunk;
  }
  // Peephole weights are checked only if the gate has them.
  bool fits(const Gate& gate) const {
    return fits_weights(gate.weights, gate.sums, depth, cells) && gate.contribution.dim(2) >= rows &&
           gate.contribution.dim(3) >= cells &&
           (!gate.peephole_weights || gate.peephole_weights->element_count() >= cells);
  }
};

// The gate's product of the previous output state, its 16-bit pre-activation and its peephole, into `out`.
void pre_activate(uint16_t* out, int32_t* products, const Gate& gate, const Bytes& state, const StepShape& shape) {
  const size_t chunks = gate.weights.dim(0);
  // Products are written with a stride of cells and read below with the same stride. The buffer is
  // shared by the gates, so the sums do not survive the next call.
  matmul_qu8xqu8_32_rows(products, state.data(), gate.weights.data(), gate.sums.data(), gate.weights.interface_offset(),
                         state.interface_offset(), shape.depth, chunks, shape.cells,
                         {.count = shape.rows, .a_stride = shape.depth, .out_stride = shape.cells});
  KIVRA_DEBUG(kSource, 822, "matmul_qu8xqu8_32 execute... batches: %u, in_depth: %u, out_chunks: %u\n",
              static_cast<unsigned>(shape.rows), static_cast<unsigned>(shape.depth), static_cast<unsigned>(chunks));
  warn_unaligned(kSource, 845, "num_units", shape.cells);
  // The products and the input share have different scales, so each gets its own factor to the
  // gate's scale before they are added. A sum scale of 0.0001 against a gate scale of 0.0004 gives
  // 0.25, which takes 1000 to 250.
  const Q31Factor products_factor = Q31Factor::of(gate.sums.interface_scale() / gate.scale);
  const Q31Factor inputs_factor = Q31Factor::of(gate.contribution.interface_scale() / gate.scale);
  for (size_t b = 0; b < shape.rows; ++b) {
    const int32_t* adds = gate.contribution.data() + b * gate.contribution.dim(3);  // plane 0
    for (size_t n = 0; n < shape.cells; ++n) {
      const size_t i = b * shape.cells + n;
      // The addition is done in 64 bits, so two large terms saturate instead of overflowing.
      int32_t y = saturate_cast<int32_t>(int64_t{products_factor.apply(products[i])} + inputs_factor.apply(adds[n]));
      if (gate.peephole_weights) {
        // The cell state is indexed by row and cell, the weight by cell alone, so the rows share
        // one set of weights.
        y = saturating_add(y, gate.peephole.term(gate.peephole_cells[i], gate.peephole_weights->data()[n]));
      }
      // Saturation comes before the shift to an unsigned code: 0 becomes 32768, 40000 becomes
      // 65535 and -40000 becomes 0. The activations read this code.
      out[i] = static_cast<uint16_t>(saturate_cast<int16_t>(y) + 32768);
    }
  }
}

// The new cell state from the previous one and the forget, cell and input gates.
struct CellUpdate {
  // Filled by position in of(), so the order of the fields must match the initializer there.
  GateActivation forget, cell, input;
  int32_t forget_multiplier, forget_product_addend, forget_addend, input_multiplier;
  bool clips;
  uint16_t lowest, highest;
  bool coupled;

  static CellUpdate of(const LstmParameters& p, bool coupled) {
    // An activation takes four consecutive words. Those at 23 and 31 are left out here, since they
    // squash the output gate and the new cell state later. The forget product's words have the
    // spacing of a peephole's: multiplier, then addends two and three words on.
    return {GateActivation::at(p, 15),
            GateActivation::at(p, 19),
            GateActivation::at(p, 27),
            p.signed_word(59),
            p.signed_word(61),
            p.signed_word(62),
            p.signed_word(55),
            p.clips(3),
            p.low_half(5),
            p.low_half(4),
            coupled};
  }

  uint16_t operator()(uint16_t forget_code, uint16_t cell_code, uint16_t input_code, uint16_t previous,
                      uint16_t cell_zero) const {
    const uint32_t f = forget(forget_code), g = cell(cell_code);
    // Coupled gates let in what the forget gate drops: f = 50000 gives i = 15535, and input_code
    // is ignored.
    const uint32_t i = coupled ? 65535 - f : input(input_code);
    const uint32_t kept = f * (uint32_t{previous} - cell_zero) + static_cast<uint32_t>(forget_product_addend);
    // The squashed cell gate is centred on 32768, so the difference is signed. Its magnitude is at
    // most 32768 and i is at most 65535, so the product fits a signed 32-bit value.
    const uint32_t added = i * (g - 32768);
    const int32_t a =
        saturating_add(rounding_q31_multiply(static_cast<int32_t>(kept), forget_multiplier), forget_addend);
    const int32_t b = rounding_q31_multiply(static_cast<int32_t>(added), input_multiplier);
    // The sum has three fraction bits, rounded off here, so 100 becomes 104 >> 3 = 13. The 64-bit
    // addition keeps the rounding term from overflowing a saturated sum. No zero point is added
    // afterwards, so the new state's offset has to come in through the forget addends.
    const auto state = static_cast<uint16_t>(std::clamp<int64_t>((int64_t{saturating_add(a, b)} + 4) >> 3, 0, 65535));
    // Taking the smaller bound as the lower one meets std::clamp's precondition that the bounds
    // are ordered.
    return clips ? std::clamp(state, std::min(lowest, highest), highest) : state;
  }
};

GraphStatus lstm_monolithic_flat(Bytes& out0, Halves& out1, Bytes& out2, Bytes& out3, const Tensor& record,
                                 const Tensor& control, const Sums& add_f, const Sums& add_c, const Sums& add_o,
                                 const Sums& add_i, const Bytes& w_f, const Bytes& w_c, const Bytes& w_o, const Tensor&,
                                 const Tensor&, const Tensor&, const Bytes& state, const Halves& previous_cell,
                                 const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Bytes& w_i,
                                 const Halves& peephole_i, const Halves& peephole_f, const Halves& peephole_o,
                                 const Tensor&, const Bytes& w_projection, const Sums& ws_projection, const Sums& ws_f,
                                 const Sums& ws_c, const Sums& ws_o, const Sums& ws_i) {
  // The control word arrives as a float scalar and is turned back into an integer before its bits
  // are tested. A value of 10 asks for projection and peepholes.
  const uint32_t controls = truncate_to<uint32_t>(scalar<float>(control));
  KIVRA_DEBUG(kSource, 318, "lstm_monolithic_flat: lstm_ctrl 0x%lx\n", static_cast<unsigned long>(controls));
  if (controls & kLayerNorm) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 319,
                      "lstm_monolithic_flat: layer normalization is not supported\n");
  }
  const std::optional<LstmParameters> p = LstmParameters::of(record);
  // The widths come from the tensors, not from the record, whose own counts are just logged.
  const StepShape shape{out0.dim(2), out1.dim(3), out0.dim(3), state.dim(3)};
  const std::optional<LstmScratch> scratch = LstmScratch::of(out3, shape.cells, shape.rows, shape.outputs);
  if (!p || !scratch) return GraphStatus::ShapeMismatch;
  KIVRA_DEBUG(kSource, 406, "lstm_monolithic_flat: buffer size Ok.\n");
  KIVRA_DEBUG(kSource, 410,
              "lstm_monolithic_flat execute with real N = %u, real Dout = %u, N = %u, Dout = %u, time = %u, direction "
              "= %s...\n",
              p->word(2), p->word(1), static_cast<unsigned>(shape.cells), static_cast<unsigned>(shape.outputs),
              out0.dim(1), p->direction());

  const bool projects = controls & kProjection, peepholes = controls & kPeepholes, coupled = controls & kCoupledGates;
  // Leaves the peephole pointers null if the control word does not ask for peepholes or the gate
  // has none, so both the shape check and the pre-activation skip them.
  const auto gate_of = [&](const Sums& add, const Bytes& weights, const Sums& sums, size_t scale_word,
                           const Halves* peephole, const uint16_t* cells, size_t halfword, size_t word) {
    if (!peepholes || !peephole) return Gate{add, weights, sums, p->real(scale_word)};
    return Gate{add, weights, sums, p->real(scale_word), peephole, cells, Peephole::at(*p, halfword, word)};
  };
  const Gate forget = gate_of(add_f, w_f, ws_f, 9, &peephole_f, previous_cell.data(), 72, 35);
  const Gate cell = gate_of(add_c, w_c, ws_c, 10, nullptr, nullptr, 0, 0);
  const Gate input = gate_of(add_i, w_i, ws_i, 12, &peephole_i, previous_cell.data(), 96, 47);
  // Just the address of the new cell state is taken here; its contents are not valid until the
  // update loop below has run.
  const Gate output = gate_of(add_o, w_o, ws_o, 11, &peephole_o, scratch->cell, 88, 43);

  const size_t plane = shape.rows * shape.cells;
  // The outputs must match exactly, because the final copies take their lengths from them. With
  // coupled gates the input gate's tensors go unchecked, as they are not read. Without a
  // projection the output state is copied as it is, so its width must be the number of cells.
  const bool shapes_fit = out0.dim(1) >= 1 && out1.element_count() == plane &&
                          out2.element_count() == shape.rows * shape.outputs &&
                          state.element_count() == shape.rows * shape.depth && state.dim(2) == shape.rows &&
                          previous_cell.element_count() >= plane && shape.fits(forget) && shape.fits(cell) &&
                          shape.fits(output) && (coupled || shape.fits(input)) &&
                          (projects ? shape.fits_weights(w_projection, ws_projection, shape.cells, shape.outputs)
                                    : shape.outputs == shape.cells);
  if (!shapes_fit) return GraphStatus::ShapeMismatch;

  pre_activate(scratch->gates[LstmScratch::kForget], scratch->products, forget, state, shape);
  pre_activate(scratch->gates[LstmScratch::kCell], scratch->products, cell, state, shape);
  if (!coupled) pre_activate(scratch->gates[LstmScratch::kInput], scratch->products, input, state, shape);

  const CellUpdate update = CellUpdate::of(*p, coupled);
  const uint16_t cell_zero = static_cast<uint16_t>(previous_cell.interface_offset());
  // The previous cell state is only read, and the new one goes to scratch, so the order of the
  // elements does not matter.
  for (size_t i = 0; i < plane; ++i) {
    scratch->cell[i] = update(scratch->gates[LstmScratch::kForget][i], scratch->gates[LstmScratch::kCell][i],
                              coupled ? 0 : scratch->gates[LstmScratch::kInput][i], previous_cell.data()[i], cell_zero);
  }
  warn_unaligned(kSource, 544, "num_units", shape.cells);

  // This cannot move up to join the other gates: with peepholes it reads scratch->cell, which the
  // loop above fills.
  pre_activate(scratch->gates[LstmScratch::kOutput], scratch->products, output, state, shape);
  const GateActivation output_gate = GateActivation::at(*p, 23), cell_squash = GateActivation::at(*p, 31);
  const OutputStateFormation formation = OutputStateFormation::of(*p);
  for (size_t i = 0; i < plane; ++i) {
    scratch->output[i] = formation(output_gate(scratch->gates[LstmScratch::kOutput][i]), cell_squash(scratch->cell[i]));
  }
  warn_unaligned(kSource, 347, "num_units", shape.cells);

  if (projects) {
    const size_t chunks = w_projection.dim(0);
    // Words 13 and 14 give the zero point and the scale of the unprojected output state, which has
    // no tensor of its own to carry them.
    const int32_t unprojected_zero = p->signed_word(13);
    matmul_qu8xqu8_32_rows(scratch->projection, scratch->output, w_projection.data(), ws_projection.data(),
                           w_projection.interface_offset(), unprojected_zero, shape.cells, chunks, shape.outputs,
                           {.count = shape.rows, .a_stride = shape.cells, .out_stride = shape.outputs});
    KIVRA_DEBUG(kSource, 680, "matmul_qu8xqu8_32 execute... batches: %u, in_depth: %u, out_chunks: %u\n",
                static_cast<unsigned>(shape.rows), static_cast<unsigned>(shape.cells), static_cast<unsigned>(chunks));
    // Input scale times weight scale over output scale: 0.01 * 0.02 / 0.04 is 0.005, so a sum of
    // 4000 becomes 20, and with an output offset of 128 the code is 148.
    const Q31Factor factor = Q31Factor::of(p->real(14) * w_projection.interface_scale() / out0.interface_scale());
    const bool clips = p->clips(6);
    const auto lowest = static_cast<uint8_t>(p->word(8)), highest = static_cast<uint8_t>(p->word(7));
    for (size_t i = 0; i < shape.rows * shape.outputs; ++i) {
      // The offset is added before the narrowing to a byte, so values outside the range end at 0
      // or 255, and the optional clip then works on the finished code.
      const auto code =
          saturate_cast<uint8_t>(saturating_add(factor.apply(scratch->projection[i]), out0.interface_offset()));
      out2.data()[i] = clips ? std::clamp(code, std::min(lowest, highest), highest) : code;
    }
    warn_unaligned(kSource, 701, "length", shape.outputs);
  } else {
    // The shape check has made the two widths equal, so the copy reads exactly the rows that
    // scratch holds.
    vmemcpy_h(out2.data(), scratch->output, static_cast<ptrdiff_t>(out2.element_count()));
  }
  vmemcpy_h(out0.data(), out2.data(), static_cast<ptrdiff_t>(out2.element_count()));  // row 0 of the sequence
  // The length is in bytes, two for each code of the cell state.
  vmemcpy_h(out1.data(), scratch->cell, static_cast<ptrdiff_t>(2 * out1.element_count()));
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<lstm_monolithic_flat>,
     {"lstm.monolithic@FB.FH.FB*2.fi.t.Fs*4.FB*3.Fi*3.FB.FH.Fh*4.FB.FH*3.Fi.FB.Fs*5",
      "lstm.monolithic@fB.fH.fB*2.fi.t.fs*4.fB*3.fi*3.fB.fH.fh*4.fB.fH*3.fi.fB.fs*5"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
