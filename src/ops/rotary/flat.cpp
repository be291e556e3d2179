// rope: the rotary position embedding of flat 16-bit and 8-bit codes [batch, heads, sequence, head], with tables
// [batch, 1, position, entry] of cosines and sines. A position is the sequence index, or the position id of
// [b][0][s][0] where the flags' bit 0 says so (the tables' batch is then 0, else b); bit 1 pairs interleaved
// elements.
//
// Tensors of fewer elements than a vector (64 of 16 bits, 128 of 8) take the rotation in floats; larger ones the fixed
// point of the parameter block, whose vector part covers whole vectors of pairs and whose scalar tail the rest. The
// "^010" form's fixed point takes tables by sequence index whatever the flags say.

#include <optional>
#include <utility>

#include "ops/rotary/rotation.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra::rotary {
namespace {

enum Flag : uint32_t { kPositionIds = 1, kInterleaved = 2 };

template <typename Code>
struct FlatOperands {
  const TensorOf<Code>& in;
  const TensorOf<Code>& cosines;
  const TensorOf<Code>& sines;
  const Tensor& positions;
  uint32_t flags;
  size_t rotary;
};

// The table row and batch of each (b, s): the sequence index and b, or the position id of [b][0][s][0] and batch 0.
template <typename Code>
class TableRows {
 public:
  TableRows(const FlatOperands<Code>& op, bool by_ids) : op_(op), by_ids_(by_ids) {
    // Ids are read at [b][0][s][0].
    const bool has_ids = op.positions.dim(kBatch) >= op.in.dim(kBatch) &&
                         op.positions.dim(kWidth) >= op.in.dim(kWidth) && op.positions.dim(kHeight) >= 1 &&
                         op.positions.dim(kDepth) >= 1;
    if (by_ids && has_ids) ids_.emplace(op.positions);
  }

  // Whether every (b, s) has its ids, and its row and batch lie within both tables.
  bool fit() const {
    if (by_ids_ && !ids_) return false;
    // Rows of pairs read both tables at height 0.
    const bool reads_tables = op_.rotary / 2 > 0 && op_.in.element_count() > 0;
    if (reads_tables && (op_.cosines.dim(kHeight) == 0 || op_.sines.dim(kHeight) == 0)) return false;
    for (size_t b = 0; b < op_.in.dim(kBatch); ++b) {
      for (size_t s = 0; s < op_.in.dim(kWidth); ++s) {
        const auto [row, table] = (*this)(b, s);
        if (row >= op_.cosines.dim(kWidth) || table >= op_.cosines.dim(kBatch)) return false;
        if (row >= op_.sines.dim(kWidth) || table >= op_.sines.dim(kBatch)) return false;
      }
    }
    return true;
  }

  std::pair<size_t, size_t> operator()(size_t b, size_t s) const {
    if (!by_ids_) return {s, b};
    return {truncate_to<uint32_t>(static_cast<float>((*ids_)(b, 0, s, 0))), 0};
  }

 private:
  const FlatOperands<Code>& op_;
  bool by_ids_;
  std::optional<View<const int32_t>> ids_;
};

// Calls rotate(pair index, x1, x2, cosine, sine) for each pair of each row, and pass(value) for the rest, after
// visit(b, h, s) for the row.
template <typename Code, typename Rotate, typename Pass, typename Visit = void (*)(size_t, size_t, size_t)>
void for_each_row(
    TensorOf<Code>& out, const FlatOperands<Code>& op, const TableRows<Code>& rows, Rotate rotate, Pass pass,
    Visit visit = [](size_t, size_t, size_t) {}) {
  const View<Code> to(out);
  const View<const Code> from(op.in), cosines(op.cosines), sines(op.sines);
  const size_t depth = op.in.dim(kDepth);
  const Pairing pairing{op.rotary / 2, (op.flags & kInterleaved) != 0};
  for (size_t b = 0; b < op.in.dim(kBatch); ++b) {
    for (size_t h = 0; h < op.in.dim(kHeight); ++h) {
      for (size_t s = 0; s < op.in.dim(kWidth); ++s) {
        visit(b, h, s);
        const auto [row, table] = rows(b, s);
        for (size_t i = 0; i < pairing.half; ++i) {
          const size_t first = pairing.first(i), second = pairing.second(i);
          const auto [x, y] = rotate(i, from(b, h, s, first), from(b, h, s, second), cosines(table, 0, row, i),
                                     sines(table, 0, row, i));
          to(b, h, s, first) = x;
          to(b, h, s, second) = y;
        }
        for (size_t d = 2 * pairing.half; d < depth; ++d) to(b, h, s, d) = pass(from(b, h, s, d));
      }
    }
  }
}

template <typename Code>
GraphStatus rotate_in_floats(TensorOf<Code>& out, const FlatOperands<Code>& op) {
  KIVRA_DEBUG("rope", 28, "RoPE complete impl execute... dims=%zdx%zdx%zdx%zd\n", ptrdiff_t{op.in.dim(kBatch)},
              ptrdiff_t{op.in.dim(kHeight)}, ptrdiff_t{op.in.dim(kWidth)}, ptrdiff_t{op.in.dim(kDepth)});
  KIVRA_DEBUG("rope", 29, "RoPE params: interleaved=%d, rotary_embedding_dim=%u\n", (op.flags & kInterleaved) != 0,
              static_cast<unsigned>(op.rotary));
  const TableRows rows(op, (op.flags & kPositionIds) != 0);
  if (!rows.fit()) return GraphStatus::ShapeMismatch;
  const bool interleaved = (op.flags & kInterleaved) != 0;
  const size_t batches = op.in.dim(kBatch), heads = op.in.dim(kHeight), length = op.in.dim(kWidth);
  KIVRA_DEBUG("rope", 40, "RoPE: Starting main loop - batch=%zd, heads=%zd, seq_len=%zd, head_dim=%zd\n",
              ptrdiff_t(batches), ptrdiff_t(heads), ptrdiff_t(length), ptrdiff_t{op.in.dim(kDepth)});
  const auto visit = [&](size_t b, size_t h, size_t s) {
    if (h == 0 && s == 0)
      KIVRA_DEBUG("rope", 44, "RoPE: Processing batch %zd/%zd\n", ptrdiff_t(b + 1), ptrdiff_t(batches));
    if (s == 0) {
      KIVRA_DEBUG("rope", 46, "RoPE: Processing batch %zd, head %zd/%zd\n", ptrdiff_t(b + 1), ptrdiff_t(h + 1),
                  ptrdiff_t(heads));
    }
    if (s % 4 == 0) {
      KIVRA_DEBUG("rope", 49, "RoPE: Processing batch %zd, head %zd, seq %zd/%zd\n", ptrdiff_t(b + 1), ptrdiff_t(h + 1),
                  ptrdiff_t(s + 1), ptrdiff_t(length));
    }
  };
  const auto rotate = [&](size_t i, Code x1, Code x2, Code c, Code s) {
    if (interleaved) {
      KIVRA_DEBUG("rope", 67, "RoPE: Inputs are interleaved!\n");
    } else {
      KIVRA_DEBUG("rope", 76, "RoPE: Inputs are NOT interleaved!\n");
      KIVRA_DEBUG("rope", 80, "RoPE: depth: %d is less than half_rotary_dim: %u\n", static_cast<int>(i),
                  static_cast<unsigned>(op.rotary / 2));
    }
    KIVRA_DEBUG("rope", 95, "RoPE: Computing rotation!\n");
    const float x1r = op.in.dequantize(x1), x2r = op.in.dequantize(x2);
    const float cr = op.cosines.dequantize(c), sr = op.sines.dequantize(s);
    return std::pair<Code, Code>{out.quantize(std::fma(x1r, cr, -(x2r * sr))),
                                 out.quantize(std::fma(x1r, sr, x2r * cr))};
  };
  for_each_row(
      out, op, rows, rotate, [&](Code x) { return out.quantize(op.in.dequantize(x)); }, visit);
  KIVRA_DEBUG("rope", 133, "RoPE complete impl finished\n");
  return GraphStatus::Ok;
}

// The rotations of the vector part and of the scalar tail, from the parameter block of the codes' width.
template <typename Code>
auto rotations(const Tensor& parameters) {
  if constexpr (sizeof(Code) == 2) {
    const Block16 b = read_record<Block16>(parameters);
    KIVRA_DEBUG("rope", 410, "RoPE UINT16: Using pre-computed quantization parameters (optimized path)\n");
    KIVRA_DEBUG("rope", 413, "RoPE loaded zeros: in=%u cos=%u sin=%u out=%u\n", unsigned{b.zero_in},
                unsigned{b.zero_cos}, unsigned{b.zero_sin}, unsigned{b.zero_out});
    KIVRA_DEBUG("rope", 415, "RoPE loaded scales: xcos=%ld ysin=%ld xsin=%ld ycos=%ld\n", long{b.scales[0]},
                long{b.scales[1]}, long{b.scales[2]}, long{b.scales[3]});
    KIVRA_DEBUG("rope", 417, "RoPE loaded preadds: xcos=%ld ysin=%ld xsin=%ld ycos=%ld\n", long{b.preadds[0]},
                long{b.preadds[1]}, long{b.preadds[2]}, long{b.preadds[3]});
    KIVRA_DEBUG("rope", 418, "RoPE loaded postadds: x=%ld y=%ld\n", long{b.postadd_x}, long{b.postadd_y});
    return std::pair{Rotation16{b, false}, Rotation16{b, true}};
  } else {
    const Block8 b = read_record<Block8>(parameters);
    KIVRA_DEBUG("rope", 668, "RoPE UINT8: Using pre-computed quantization parameters (optimized path)\n");
    KIVRA_DEBUG("rope", 671, "RoPE UINT8 loaded zeros: in=%u cos=%u sin=%u out=%u\n", unsigned{b.zero_in},
                unsigned{b.zero_cos}, unsigned{b.zero_sin}, unsigned{b.zero_out});
    KIVRA_DEBUG("rope", 673, "RoPE UINT8 loaded scales: xcos=%d ysin=%d xsin=%d ycos=%d\n", int{b.scales[0]},
                int{b.scales[1]}, int{b.scales[2]}, int{b.scales[3]});
    KIVRA_DEBUG("rope", 675, "RoPE UINT8 loaded mulbias: xcos=%d ysin=%d xsin=%d ycos=%d\n", int{b.bias[0]},
                int{b.bias[1]}, int{b.bias[2]}, int{b.bias[3]});
    KIVRA_DEBUG("rope", 677, "RoPE UINT8 loaded adj_bias: x=%d y=%d, final_rsh=%d\n", int{b.adjust_x}, int{b.adjust_y},
                int{b.final_shift});
    return std::pair{Rotation8{b, false}, Rotation8{b, true}};
  }
}

template <typename Code, bool kByIdsInFixedPoint>
GraphStatus rotate_rows(TensorOf<Code>& out, const TensorOf<Code>& in, const TensorOf<Code>& cosines,
                        const TensorOf<Code>& sines, const Tensor& positions, const Tensor& flags, const Tensor& rotary,
                        const Tensor& parameters) {
  const FlatOperands<Code> op{in, cosines, sines, positions, count_of(flags), count_of(rotary)};
  if (!same_dims(out, in) || in.rank() != Index4::kAxes || op.rotary > in.dim(kDepth)) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t half = op.rotary / 2;
  if (cosines.dim(kDepth) < half || sines.dim(kDepth) < half) return GraphStatus::ShapeMismatch;
  constexpr size_t kVectorPairs = 128 / sizeof(Code);
  if (in.element_count() < kVectorPairs) return rotate_in_floats(out, op);

  const TableRows rows(op, kByIdsInFixedPoint && (op.flags & kPositionIds) != 0);
  if (!rows.fit()) return GraphStatus::ShapeMismatch;
  const size_t vector_pairs = round_down(half, kVectorPairs);
  const char* pairing = (op.flags & kInterleaved) != 0 ? "Interleaved" : "Non-interleaved";
  const auto [vector, tail] = rotations<Code>(parameters);
  KIVRA_DEBUG("rope", sizeof(Code) == 2 ? (vector_pairs == 0 ? 304 : 306) : (vector_pairs == 0 ? 570 : 572),
              "RoPE %s: Computing using %s\n", pairing, vector_pairs == 0 ? "scalar fallback" : "SORVIK");
  for_each_row(
      out, op, rows,
      [&](size_t i, Code x1, Code x2, Code c, Code s) {
        return i < vector_pairs ? vector(x1, x2, c, s) : tail(x1, x2, c, s);
      },
      [&](Code x) { return out.quantize(in.dequantize(x)); });
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<rotate_rows<uint16_t, true>>, {"rope@{fH*4,FH*2.fH*2,fH*2.FH*2,FH*4}.fi*4"}, kVector},
    {op<rotate_rows<uint8_t, true>>, {"rope@{fB*4,FB*2.fB*2,fB*2.FB*2,FB*4}.fi*4"}, kVector},
    {op<rotate_rows<uint16_t, false>>, {"rope^010@{fH*4,FH*2.fH*2,fH*2.FH*2,FH*4}.fi*4"}, kVector},
    {op<rotate_rows<uint8_t, false>>, {"rope^010@{fB*4,FB*2.fB*2,fB*2.FB*2,FB*4}.fi*4"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::rotary
