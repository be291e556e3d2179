// Rotary position embedding of float16 tensors: each pair (x1, x2) of the first R channels of a row turns by the
// angle of its position and frequency, out1 = x1 cos - x2 sin and out2 = x1 sin + x2 cos; the other channels are
// copied. Pairs are (i, i + R / 2) or, interleaved, (2i, 2i + 1), both of frequency i; an odd R leaves channel R - 1
// as it is.
//
// Two roundings are in use. The scalar one forms each output by one fused multiply-add on a product rounded to float.
// The vector one rounds each of the four products to float16 first; it serves the pairs that fill whole vectors of
// 64, and the forms on blocks.
#include <cmath>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"

namespace kivra {
namespace {

struct Turned {
  Float16 first, second;
};

Turned turn_scalar(float x1, float x2, float co, float si) {
  return {Float16(std::fma(x1, co, -(x2 * si))), Float16(std::fma(x1, si, x2 * co))};
}

float rounded(float v) { return Float16(v); }

Turned turn_vector(float x1, float x2, float co, float si) {
  return {Float16(rounded(x1 * co) - rounded(x2 * si)), Float16(rounded(x1 * si) + rounded(x2 * co))};
}

// An integer operand read as the DSP reads it, through a float and with negative values as 0.
uint32_t unsigned_word(int32_t value) { return truncate_to<uint32_t>(static_cast<float>(value)); }

// ---- Flat tensors of (batch, heads, sequence, channels)

struct RotaryRows {
  const FlatTensor<Float16>& x;
  FlatTensor<Float16>& out;
  const FlatTensor<Float16>& cos;
  const FlatTensor<Float16>& sin;
  uint32_t rotary;
  bool interleaved;

  uint32_t half() const { return rotary / 2; }

  // Channels of pair i and the frequency it uses.
  std::pair<uint32_t, uint32_t> channels(uint32_t i) const {
    return interleaved ? std::pair{2 * i, 2 * i + 1} : std::pair{i, i + half()};
  }

  // Turns pairs [first, last) of row (b, h, s), the tables read at (table_batch, position).
  template <typename Turn>
  void turn(uint32_t b, uint32_t h, uint32_t s, uint32_t table_batch, uint32_t position, uint32_t first, uint32_t last,
            Turn turn_pair) const {
    const uint32_t depth = x.dim(kDepth);
    const size_t row = ((size_t{b} * x.dim(kHeight) + h) * x.dim(kWidth) + s) * depth;
    const size_t table = (size_t{table_batch} * cos.dim(kHeight) * cos.dim(kWidth) + position) * cos.dim(kDepth);
    const std::span<const Float16> in = x.elements().subspan(row, depth);
    const std::span<Float16> result = out.elements().subspan(row, depth);
    for (uint32_t i = first; i < last; ++i) {
      const auto [c1, c2] = channels(i);
      const Turned t = turn_pair(in[c1], in[c2], cos.elements()[table + i], sin.elements()[table + i]);
      result[c1] = t.first;
      result[c2] = t.second;
    }
  }

  void copy_rest(uint32_t b, uint32_t h, uint32_t s) const {
    const uint32_t depth = x.dim(kDepth);
    const size_t row = ((size_t{b} * x.dim(kHeight) + h) * x.dim(kWidth) + s) * depth;
    for (uint32_t d = 2 * half(); d < depth; ++d) out.elements()[row + d] = x.elements()[row + d];
  }
};

struct RotaryPlacement {
  bool with_positions;
  std::span<const uint32_t> positions;  // for each (batch, sequence index), when given
};

// The position of sequence index s of batch b, and the batch of the tables that it reads.
uint32_t position_of(const RotaryPlacement& placement, uint32_t b, uint32_t s, uint32_t length) {
  return placement.with_positions ? placement.positions[size_t{b} * length + s] : s;
}

void rotate_reference(const RotaryRows& rows, const RotaryPlacement& placement) {
  const uint32_t batches = rows.x.dim(kBatch), heads = rows.x.dim(kHeight), length = rows.x.dim(kWidth);
  const uint32_t depth = rows.x.dim(kDepth);
  KIVRA_DEBUG("rope", 28, "RoPE complete impl execute... dims=%ux%ux%ux%u\n", batches, heads, length, depth);
  KIVRA_DEBUG("rope", 29, "RoPE params: interleaved=%d, rotary_embedding_dim=%u\n", rows.interleaved, rows.rotary);
  KIVRA_DEBUG("rope", 40, "RoPE: Starting main loop - batch=%u, heads=%u, seq_len=%u, head_dim=%u\n", batches, heads,
              length, depth);
  for (uint32_t b = 0; b < batches; ++b) {
    KIVRA_DEBUG("rope", 44, "RoPE: Processing batch %u/%u\n", b + 1, batches);
    for (uint32_t h = 0; h < heads; ++h) {
      KIVRA_DEBUG("rope", 46, "RoPE: Processing batch %u, head %u/%u\n", b + 1, h + 1, heads);
      for (uint32_t s = 0; s < length; ++s) {
        if (s % 4 == 0)
          KIVRA_DEBUG("rope", 49, "RoPE: Processing batch %u, head %u, seq %u/%u\n", b + 1, h + 1, s + 1, length);
        const uint32_t table_batch = placement.with_positions || rows.cos.dim(kBatch) == 1 ? 0 : b;
        rows.turn(b, h, s, table_batch, position_of(placement, b, s, length), 0, rows.half(), turn_scalar);
        rows.copy_rest(b, h, s);
      }
    }
  }
  KIVRA_DEBUG("rope", 133, "RoPE complete impl finished\n");
}

void rotate_by_vectors(const RotaryRows& rows, const RotaryPlacement& placement) {
  const uint32_t whole = rows.half() / 64 * 64;
  const char* arrangement = rows.interleaved ? "Interleaved" : "Non-interleaved";
  if (whole == 0) {
    KIVRA_DEBUG("fp16_rope", 137, "RoPE FP16 %s: Computing using scalar fallback\n", arrangement);
  } else {
    KIVRA_DEBUG("fp16_rope", 139, "RoPE FP16 %s: Computing using SORVIK\n", arrangement);
  }
  const uint32_t length = rows.x.dim(kWidth);
  for (uint32_t b = 0; b < rows.x.dim(kBatch); ++b) {
    const uint32_t table_batch = placement.with_positions || rows.cos.dim(kBatch) == 1 ? 0 : b;
    for (uint32_t h = 0; h < rows.x.dim(kHeight); ++h) {
      for (uint32_t s = 0; s < length; ++s) {
        const uint32_t position = position_of(placement, b, s, length);
        rows.turn(b, h, s, table_batch, position, 0, whole, turn_vector);
        rows.turn(b, h, s, table_batch, position, whole, rows.half(), turn_scalar);
        rows.copy_rest(b, h, s);
      }
    }
  }
}

// The positions of every batch and sequence index, checked against the tables' rows before anything is written.
struct PositionPlan {
  WorkArea<uint32_t> positions;
};

// An x without elements has nothing to rotate, whatever its batches and length claim.
PositionPlan plan_positions(Tensor&, const Tensor& x, const Tensor&, const Tensor&, const Tensor&, const Tensor&,
                            const Tensor&) {
  return {WorkArea<uint32_t>(std::min(size_t{x.dim(kBatch)} * x.dim(kWidth), x.total_storage_elements()))};
}

GraphStatus rotary(const PositionPlan& plan, FlatTensor<Float16>& out, const FlatTensor<Float16>& x,
                   const FlatTensor<Float16>& cos, const FlatTensor<Float16>& sin, const FlatTensor<int32_t>& ids,
                   const Tensor& flags_tensor, const Tensor& rotary_tensor) {
  const uint32_t flags = unsigned_word(scalar<int32_t>(flags_tensor));
  const RotaryRows rows{x, out, cos, sin, unsigned_word(scalar<int32_t>(rotary_tensor)), (flags & 2) != 0};
  const bool with_positions = (flags & 1) != 0;
  const uint32_t batches = x.dim(kBatch), length = x.dim(kWidth);
  KIVRA_DEBUG("fp16_rope", 232, "RoPE FP16: has_position_ids=%d, interleaved=%d, rotary_embedding_dim=%u\n",
              with_positions, rows.interleaved, rows.rotary);
  const bool tables_fit = same_dims(cos, sin) && cos.dim(kDepth) >= rows.half() &&
                          (with_positions || cos.dim(kBatch) == 1 || cos.dim(kBatch) >= batches) &&
                          (with_positions || cos.dim(kWidth) >= length);
  const bool ids_fit = !with_positions || ((ids.dim(kBatch) == 1 || ids.dim(kBatch) >= batches) &&
                                           ids.dim(kWidth) >= length && ids.dim(kHeight) >= 1 && ids.dim(kDepth) >= 1);
  if (!same_dims(out, x) || rows.rotary > x.dim(kDepth) || !tables_fit || !ids_fit) return GraphStatus::ShapeMismatch;
  if (x.element_count() == 0) return GraphStatus::Ok;

  const std::span<uint32_t> positions = plan.positions.part(OsS{});
  if (with_positions) {
    const View<const int32_t> id(ids);
    for (uint32_t b = 0; b < batches; ++b) {
      for (uint32_t s = 0; s < length; ++s) {
        const uint32_t position = unsigned_word(id(ids.dim(kBatch) == 1 ? 0 : b, 0, s, 0));
        if (position >= cos.dim(kWidth)) return GraphStatus::BadInput;
        positions[size_t{b} * length + s] = position;
      }
    }
  }
  const RotaryPlacement placement{with_positions, positions};
  if (x.element_count() <= 63) {
    KIVRA_DEBUG("fp16_rope", 238, "RoPE FP16: Small tensor, using reference fallback\n");
    rotate_reference(rows, placement);
  } else {
    rotate_by_vectors(rows, placement);
  }
  return GraphStatus::Ok;
}

// ---- Tensors of blocks, heads along the height and positions along the width

// Whether the tables hold the row that every position reads, wherever there is a pair to turn.
bool tables_hold_their_row(const Tensor& x, uint32_t pairs, const Tensor& first, const Tensor& second) {
  return pairs == 0 || x.element_count() == 0 || (stored_values(first) > 0 && stored_values(second) > 0);
}

// Channels [0, R / 2) pair with [R / 2, R), the tables of height 1 read at the position's column.
GraphStatus rotary_blocks(TensorOf<Float16>& out, const TensorOf<Float16>& x, const TensorOf<Float16>& cos,
                          const TensorOf<Float16>& sin, const Tensor&, const Tensor& rotary_tensor) {
  const uint32_t rotary = unsigned_word(scalar<int32_t>(rotary_tensor)), half = rotary / 2;
  if (!same_dims(out, x) || rotary > x.dim(kDepth) || !same_dims(cos, sin) || cos.dim(kWidth) < x.dim(kWidth) ||
      cos.dim(kDepth) < half || !tables_hold_their_row(x, half, cos, sin)) {
    return GraphStatus::ShapeMismatch;
  }
  copy(Region(out), Region(x));
  const View<const Float16> in(x), co(cos), si(sin);
  const View<Float16> result(out);
  for (uint32_t b = 0; b < x.dim(kBatch); ++b) {
    for (uint32_t h = 0; h < x.dim(kHeight); ++h) {
      for (uint32_t w = 0; w < x.dim(kWidth); ++w) {
        for (uint32_t i = 0; i < half; ++i) {
          const Turned t = turn_vector(in(b, h, w, i), in(b, h, w, i + half), co(0, 0, w, i), si(0, 0, w, i));
          result(b, h, w, i) = t.first;
          result(b, h, w, i + half) = t.second;
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// Channels 2i and 2i + 1 by packed tables: out(2i) = x(2i) xrot(2i) + x(2i + 1) xrot(2i + 1), and likewise with
// yrot for out(2i + 1).
GraphStatus rotary_pairs(TensorOf<Float16>& out, const TensorOf<Float16>& x, const TensorOf<Float16>& xrot,
                         const TensorOf<Float16>& yrot, const Tensor& rotary_tensor) {
  const uint32_t rotary = unsigned_word(scalar<int32_t>(rotary_tensor)), pairs = rotary / 2;
  if (!same_dims(out, x) || rotary > x.dim(kDepth) || !same_dims(xrot, yrot) || xrot.dim(kWidth) < x.dim(kWidth) ||
      xrot.dim(kDepth) < 2 * pairs || !tables_hold_their_row(x, pairs, xrot, yrot)) {
    return GraphStatus::ShapeMismatch;
  }
  copy(Region(out), Region(x));
  const View<const Float16> in(x), first(xrot), second(yrot);
  const View<Float16> result(out);
  for (uint32_t b = 0; b < x.dim(kBatch); ++b) {
    for (uint32_t h = 0; h < x.dim(kHeight); ++h) {
      for (uint32_t w = 0; w < x.dim(kWidth); ++w) {
        for (uint32_t i = 0; i < pairs; ++i) {
          const float even = in(b, h, w, 2 * i), odd = in(b, h, w, 2 * i + 1);
          result(b, h, w, 2 * i) =
              Float16(rounded(even * first(0, 0, w, 2 * i)) + rounded(odd * first(0, 0, w, 2 * i + 1)));
          result(b, h, w, 2 * i + 1) =
              Float16(rounded(even * second(0, 0, w, 2 * i)) + rounded(odd * second(0, 0, w, 2 * i + 1)));
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// Rows of (cos, -sin) or (sin, cos) pairs from rows of cos and sin, read from their starts.
template <bool kSecond>
GraphStatus pack_coefficients(FlatTensor<Float16>& out, const FlatTensor<Float16>& cos,
                              const FlatTensor<Float16>& sin) {
  const uint32_t length = cos.dim(kWidth), count = cos.dim(kDepth);
  const char* what = kSecond ? "rope_fp16_coeff_pack_yrot" : "rope_fp16_coeff_pack_xrot";
  KIVRA_DEBUG("fp16_rope_coeff_pack", kSecond ? 129 : 109, "%s: seq_len=%u N=%u\n", what, length, count);
  const size_t values = size_t{length} * count;
  if (cos.element_count() < values || sin.element_count() < values || out.element_count() < 2 * values) {
    return GraphStatus::ShapeMismatch;
  }
  const std::span<Float16> packed = out.elements();
  for (size_t i = 0; i < values; ++i) {
    const Float16 c = cos.elements()[i], s = sin.elements()[i];
    packed[2 * i] = kSecond ? s : c;
    packed[2 * i + 1] = kSecond ? c : Float16::from_bits(s.bits() ^ Float16::kSignBit);
    if (kSecond) {
      KIVRA_DEBUG("fp16_rope_coeff_pack", 89, "yrot_fp16[%zu,%zu] sin=0x%04x cos=0x%04x\n", i / count, i % count,
                  packed[2 * i].bits(), packed[2 * i + 1].bits());
    } else {
      KIVRA_DEBUG("fp16_rope_coeff_pack", 68, "xrot_fp16[%zu,%zu] cos=0x%04x -sin=0x%04x\n", i / count, i % count,
                  packed[2 * i].bits(), packed[2 * i + 1].bits());
    }
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {compiled_op<rotary, plan_positions>, {"rope.fp16{,^010}@{fe*4,Fe*2.fe*2,fe*2.Fe*2,Fe*4}.fi*3"}, kVector},
    {op<rotary_blocks>, {"rope.fp16.crouton@{c,C}e*4.fi*2"}, kVector},
    {op<rotary_pairs>, {"rope.fp16.crouton.intrl@{c,C}e*4.fi"}, kVector},
    {op<pack_coefficients<false>>, {"rope.fp16.coeff_pack.xrot@[f,F]e.[f,F]e.[f,F]e"}, kVector},
    {op<pack_coefficients<true>>, {"rope.fp16.coeff_pack.yrot@[f,F]e.[f,F]e.[f,F]e"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
