// ScoreFilter: turns a class-major table of scores into the candidate rows that the NMS ops read.
//
// The copying forms write every score as a 32-bit word and set each row's mode flag to 1 ("dense"): the NMS then tests
// the scores itself. The filtering forms keep, for each row, only the scores that pass the threshold, as packed words
// of (position << 8 or 16) | score, with a count per row, and set the flags to 0 ("packed"). Both hand the threshold on
// in output 3. Which form a variant is depends on where its first output was placed when the graph was built, so each
// row of the table is bound to its own function.
//
// Quantized codes pass when they reach clamp(q, 1, largest code), q being the threshold in codes rounded half away from
// zero: a code of 0 never passes. Float16 scores pass when their bits, read as a signed integer, exceed those of the
// threshold (raised to 0, with a negative threshold first added to every score), so negative scores never pass.
//
// The shapes are checked before anything is written; what does not fit is refused with a logged line.

#include <algorithm>
#include <bit>
#include <cstring>

#include "kernels/arithmetic.h"
#include "kernels/code_filter.h"
#include "kernels/float16.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "score_filter";

// The shape that the rows of scores give: [1, batches, rows, columns].
struct ScoreRows {
  size_t batches;
  size_t rows;
  size_t columns;
};

bool all_rank_4(const Tensor& tensor) { return tensor.rank() == 4; }

// Whether element b * d3 + r of `counts` exists for every b < batches and r < rows, each its own.
bool holds_counts(const Tensor& counts, size_t batches, size_t rows) {
  if (batches == 0 || rows == 0) return true;
  if (batches > 1 && counts.dim(3) < rows) return false;
  return (batches - 1) * counts.dim(3) + rows <= counts.element_count();
}

// Whether element (0, b, r, 0) of `flags` exists for every b < batches and r < rows.
bool holds_flags(const Tensor& flags, size_t batches, size_t rows) {
  return batches == 0 || rows == 0 ||
         (flags.dim(0) >= 1 && flags.dim(1) >= batches && flags.dim(2) >= rows && flags.dim(3) >= 1);
}

// Whether a tensor of outer dimension 0 claims rows in the others: it holds none of them.
bool hollow(const Tensor& tensor) {
  return tensor.dim(0) == 0 && tensor.dim(1) != 0 && tensor.dim(2) != 0 && tensor.dim(3) != 0;
}

void write_flags(TensorOf<int32_t>& flags, size_t batches, size_t rows, int32_t value) {
  int32_t* words = flags.data();
  for (size_t b = 0; b < batches; ++b) {
    for (size_t r = 0; r < rows; ++r) words[(b * flags.dim(2) + r) * flags.dim(3)] = value;
  }
}

// The checks that every form shares: shapes that make the op read or write outside its tensors, or leave batches of
// dimension 0 unwritten.
GraphStatus check_common(const Tensor& words, const Tensor& counts, const Tensor& flags, const Tensor& threshold_out,
                         const Tensor& scores, int line) {
  if (!all_rank_4(words) || !all_rank_4(counts) || !all_rank_4(flags) || !all_rank_4(scores)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, line, "score filter tensors must have rank 4\n");
  }
  if (scores.dim(0) > 1 || hollow(scores) || hollow(words)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, line + 1, "score filter takes one outer batch, not %u\n",
                      scores.dim(0) > 1 || hollow(scores) ? scores.dim(0) : words.dim(0));
  }
  if (!holds_flags(flags, words.dim(1), words.dim(2))) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, line + 2, "mode flags hold fewer rows than the output\n");
  }
  if (threshold_out.element_count() == 0) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, line + 3, "no room for the threshold\n");
  }
  return GraphStatus::Ok;
}

// ---- Quantized codes of 8 or 16 bits.

template <typename Code>
constexpr int32_t kLargestCode = std::numeric_limits<Code>::max();

template <typename Code>
constexpr uint32_t kPositionShift = 8 * sizeof(Code);

ScoreRows rows_of(const Tensor& scores) { return {scores.dim(1), scores.dim(2), scores.dim(3)}; }

// q: the threshold in the codes of the scores, halves away from zero.
int32_t threshold_code(const Tensor& scores, float threshold) {
  return round_half_away_to<int32_t>(threshold / scores.interface_scale() +
                                     static_cast<float>(scores.interface_offset()));
}

// q clamped to the codes, in the encoding of `out`, so that its value is q's.
template <typename Code>
void write_threshold_code(TensorOf<Code>& out, int32_t q) {
  const float code = static_cast<float>(std::clamp(q, 0, kLargestCode<Code>));
  const float encoded = static_cast<float>(out.interface_offset()) + code * (1.0f / out.interface_scale());
  out.data()[0] = static_cast<Code>(std::clamp(round_to<int32_t>(encoded), 0, kLargestCode<Code>));
}

template <typename Code>
GraphStatus check_codes(const Tensor& words, const Tensor& counts, const Tensor& flags, const Tensor& threshold_out,
                        const Tensor& scores, int line) {
  if (const GraphStatus status = check_common(words, counts, flags, threshold_out, scores, line); failed(status)) {
    return status;
  }
  if (!same_dims(words, scores)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, line + 4, "candidate words must have the scores' dims\n");
  }
  if (scores.dim(3) > (uint64_t{1} << (32 - kPositionShift<Code>))) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, line + 5, "%u anchors do not fit a candidate word\n",
                      scores.dim(3));
  }
  return GraphStatus::Ok;
}

// Every code as a word, and the flags say "dense"; the counts are left alone.
template <typename Code>
GraphStatus copy_codes(TensorOf<int32_t>& words, TensorOf<int32_t>& counts, TensorOf<int32_t>& flags,
                       TensorOf<Code>& threshold_out, const TensorOf<Code>& scores, const Tensor& threshold) {
  if (const GraphStatus status = check_codes<Code>(words, counts, flags, threshold_out, scores, 120); failed(status)) {
    return status;
  }
  write_threshold_code(threshold_out, threshold_code(scores, scalar<float>(threshold)));
  const size_t count = scores.element_count();
  std::transform(scores.data(), scores.data() + count, words.data(), [](Code code) { return int32_t{code}; });
  write_flags(flags, words.dim(1), words.dim(2), 1);
  return GraphStatus::Ok;
}

// The passing codes of each row, packed in ascending position order after the row's start, with a count per row. The
// 16-bit forms clear the whole output first; the 8-bit forms leave the words after each count as they were.
template <typename Code>
GraphStatus filter_codes(TensorOf<int32_t>& words, TensorOf<int32_t>& counts, TensorOf<int32_t>& flags,
                         TensorOf<Code>& threshold_out, const TensorOf<Code>& scores, const Tensor& threshold) {
  if (const GraphStatus status = check_codes<Code>(words, counts, flags, threshold_out, scores, 160); failed(status)) {
    return status;
  }
  const ScoreRows shape = rows_of(scores);
  if (!holds_counts(counts, shape.batches, shape.rows)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 166, "counts hold fewer rows than the scores\n");
  }
  const int32_t q = threshold_code(scores, scalar<float>(threshold));
  write_threshold_code(threshold_out, q);
  const Code lowest_passing = static_cast<Code>(std::clamp(q, 1, kLargestCode<Code>));

  if constexpr (sizeof(Code) == 2) std::fill_n(words.data(), words.element_count(), 0);
  const size_t batch = shape.rows * shape.columns;
  uint32_t* const out = reinterpret_cast<uint32_t*>(words.data());
  for (size_t b = 0; b < shape.batches; ++b) {
    pack_rows_at_least(scores.data() + b * batch, shape.rows, shape.columns, lowest_passing, out + b * batch,
                       counts.data() + b * counts.dim(3));
  }
  write_flags(flags, words.dim(1), words.dim(2), 0);
  return GraphStatus::Ok;
}

// ---- Float16 scores.

// The threshold raised to 0, in float16, nearest even.
Float16 used_threshold(float threshold) { return Float16(threshold < 0.0f ? 0.0f : threshold); }

int16_t as_signed(Float16 value) { return std::bit_cast<int16_t>(value.bits()); }

// Every score as its bits sign-extended, the rows of a batch packed from the batch's region; the flags say "dense".
GraphStatus copy_float16(TensorOf<int32_t>& words, TensorOf<int32_t>& counts, TensorOf<int32_t>& flags,
                         TensorOf<Float16>& threshold_out, const TensorOf<Float16>& scores, const Tensor& threshold) {
  if (const GraphStatus status = check_common(words, counts, flags, threshold_out, scores, 220); failed(status)) {
    return status;
  }
  const ScoreRows shape = rows_of(scores);
  const size_t region = size_t{words.dim(2)} * words.dim(3);
  if (words.dim(1) < shape.batches || region < shape.rows * shape.columns) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 226, "a batch of %zu x %zu scores does not fit its output rows\n",
                      shape.rows, shape.columns);
  }
  threshold_out.data()[0] = used_threshold(scalar<float>(threshold));
  for (size_t b = 0; b < shape.batches; ++b) {
    const Float16* in = scores.data() + b * shape.rows * shape.columns;
    std::transform(in, in + shape.rows * shape.columns, words.data() + b * region,
                   [](Float16 score) { return int32_t{as_signed(score)}; });
  }
  write_flags(flags, words.dim(1), words.dim(2), 1);
  return GraphStatus::Ok;
}

enum class EntryOrder { kColumns, kPairSorted };

// The selected scores of each row as (column << 16) | bits, the row's region cleared first. A negative threshold is
// added to every score first, and 0 is used in its place.
template <EntryOrder kOrder>
GraphStatus filter_float16(TensorOf<int32_t>& words, TensorOf<int32_t>& counts, TensorOf<int32_t>& flags,
                           TensorOf<Float16>& threshold_out, const TensorOf<Float16>& scores, const Tensor& threshold) {
  if (const GraphStatus status = check_common(words, counts, flags, threshold_out, scores, 250); failed(status)) {
    return status;
  }
  const ScoreRows shape = rows_of(scores);
  if (words.dim(1) < shape.batches || words.dim(2) < shape.rows || words.dim(3) < shape.columns) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 256, "rows of %zu scores do not fit the output rows\n",
                      shape.columns);
  }
  if (shape.columns > 65536) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 257, "%zu columns do not fit an entry\n", shape.columns);
  }
  if (!holds_counts(counts, shape.batches, shape.rows)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 258, "counts hold fewer rows than the scores\n");
  }
  const float given = scalar<float>(threshold);
  const bool shifts = given < 0.0f;
  const Float16 shift(-given);
  const Float16 used = used_threshold(given);
  threshold_out.data()[0] = used;

  constexpr size_t kBlock = 64;
  const size_t rows_out = words.dim(2);
  const size_t entries = words.dim(3);
  uint32_t* const out_words = reinterpret_cast<uint32_t*>(words.data());
  for (size_t b = 0; b < shape.batches; ++b) {
    std::fill_n(out_words + b * rows_out * entries, rows_out * entries, 0u);
    for (size_t r = 0; r < shape.rows; ++r) {
      const Float16* in = scores.data() + (b * shape.rows + r) * shape.columns;
      uint32_t* out = out_words + (b * rows_out + r) * entries;
      size_t kept = 0;
      const auto take = [&](size_t column) {
        const Float16 score = shifts ? in[column] + shift : in[column];
        if (as_signed(score) > as_signed(used)) out[kept++] = static_cast<uint32_t>(column) << 16 | score.bits();
      };
      for (size_t start = 0; start < shape.columns; start += kBlock) {
        const size_t end = std::min(start + kBlock, shape.columns);
        if constexpr (kOrder == EntryOrder::kColumns) {
          for (size_t column = start; column < end; ++column) take(column);
        } else {
          // Odd columns from the last down, then even columns from the last down.
          for (const size_t parity : {size_t{1}, size_t{0}}) {
            for (size_t column = end; column-- > start;) {
              if (column % 2 == parity) take(column);
            }
          }
        }
      }
      counts.data()[b * counts.dim(3) + r] = static_cast<int32_t>(kept);
    }
  }
  write_flags(flags, words.dim(1), words.dim(2), 0);
  return GraphStatus::Ok;
}

// The copying and the filtering rows of one name are told apart by where the graph put output 0, the scores and the
// threshold code; the function of each row is fixed here.
constexpr OpVariant kVariants[] = {
    {op<copy_codes<uint8_t>>,
     {"ScoreFilter@fs.fi*2.fB*2.ff", "ScoreFilter.tcm@fs.fi*2.fB.FB.ff", "ScoreFilter.non.tcm@fs.fi*2.fB*2.ff"}},
    {op<filter_codes<uint8_t>>, {"ScoreFilter@Fs.fi*2.fB.FB.ff", "ScoreFilter.non.tcm@Fs.fi*2.fB.FB.ff"}},
    {op<copy_codes<uint16_t>>,
     {"ScoreFilter@fs.fi*2.fH*2.ff", "ScoreFilter.tcm@fs.fi*2.fH.FH.ff", "ScoreFilter.non.tcm@fs.fi*2.fH*2.ff"}},
    {op<filter_codes<uint16_t>>, {"ScoreFilter@Fs.fi*2.fH.FH.ff", "ScoreFilter.non.tcm@Fs.fi*2.fH.FH.ff"}},
    {op<copy_float16>, {"ScoreFilter@fi*3.fe*2.ff", "ScoreFilter.non.tcm@fi*3.fe*2.ff"}},
    {op<filter_float16<EntryOrder::kColumns>>,
     {"ScoreFilter@Fi.fi*2.fe.Fe.ff", "ScoreFilter.tcm@Fi.fi*2.fe.Fe.ff", "ScoreFilter.tcm@Fi.fi*2.fe*2.ff"}},
    {op<filter_float16<EntryOrder::kPairSorted>>, {"ScoreFilter.non.tcm@Fi.fi*2.fe.Fe.ff"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
