// Puts the outputs of one or more experts back into token order. For every entry of an expert's row, its output row,
// times the token's routing weight for the expert, is requantized into the result's codes and added at the token's
// place, clamping after every addition. The integer-product forms weigh with one multiplier for each expert, which
// holds a combined scale (weight step times output step over result step) below 1/8 only: they refuse a larger one.
//
// Each slice owns a range of the result's block rows (four tokens of one row of the image), collects a 32-byte record
// for every contribution to them in its part of the arena, sorts the records by block row, column and expert, and then
// applies them in that order. The arena is an output of its own: the sorted records stay there.
#include <algorithm>
#include <cmath>

#include "kernels/q31_factor.h"
#include "kernels/simd_fixed_point.h"
#include "ops/experts/token_map.h"
#include "ops/experts/token_tiles.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra::experts {
namespace {

constexpr const char* kSource = "moe_scatter";
constexpr size_t kMostExperts = 9;
constexpr size_t kRecordsPerBlockRow = 4;
constexpr size_t kRecordWords = 8;
// The combined scale of the integer product stays below one.
constexpr float kLargestProductScale = 0.999755859375f;

struct Contribution {
  uint32_t first_token;    // of the result's block row
  uint32_t source_block;   // table index of the expert output's block, without its depth block
  uint32_t source_offset;  // bytes into that block
  int32_t multiplier;      // Q31
  uint32_t shift;          // to the left
  uint32_t expert;         // position in the op's list
  uint16_t code;           // the routing weight's code, for the integer product
  uint8_t column;          // of the block row
  uint8_t swaps_lanes;
  uint8_t source_lane;
  uint8_t unused[3];
};
static_assert(sizeof(Contribution) == kRecordWords * sizeof(int32_t));

struct Multiplier {
  int32_t m = 0;
  uint32_t shift = 0;
};

// A real factor as the 31-bit factor of its size, the sign on the multiplier.
Multiplier quantize_multiplier(float factor) {
  const Q31Factor size = Q31Factor::of(std::fabs(factor));
  return {factor < 0 ? -size.multiplier : size.multiplier, static_cast<uint32_t>(size.shift)};
}

// Where one expert's row and count lie: all that an execution reads of an expert without entries.
struct ExpertRow {
  bool listed = false;  // the row is flat-addressable; any other row reads as empty
  std::span<const int32_t> words;
  CountWord count;
};

// What the shapes, types and quantization of one expert's output fix, before any of its entries is read.
struct ExpertSource {
  crouton_desc from{};
  size_t source_width = 0;
  size_t positions = 0;
  float ratio = 0;
  int32_t offset = 0;
  Multiplier unit;  // for unit weights
  // The integer product's constants.
  int32_t product_multiplier = 0;
  int32_t bias = 0;
  int32_t correction = 0;
};

// What the body knows of one expert before it reads its entries. Left without initial values, since the body has
// room for the most experts and sets those that it has.
struct ExpertState {
  const ExpertSource* source;
  const int32_t* entries;
  size_t count;
};

struct ExpertOperands {
  const Tensor* down_out;
  const Tensor* row;
  const Tensor* gather_count;
};

struct ScatterForm {
  const char* label;
  bool integer_product;
  bool has_base;
};

struct ScatterOperands {
  Tensor& out;
  const Tensor* base;
  const Tensor& topk_weights;
  const Tensor& token_layout;
  std::span<const ExpertOperands> experts;
  Tensor& arena;
};

struct Weights {
  std::span<const uint8_t> bytes;
  size_t code_bytes = 0;
  float scale = 0;
  int32_t zero = 0;
  size_t tokens = 0;
  size_t top_k = 0;

  uint32_t code(size_t index) const {
    return code_bytes == 1 ? bytes[index] : load_unaligned<uint16_t>(bytes.data() + 2 * index);
  }
};

// The result's pair of halfwords rows, by block row and depth block.
struct ResultRows {
  crouton_desc desc{};
  size_t width = 0;

  uint16_t* row(size_t first_token, size_t depth_block) const {
    const size_t h = first_token / width, column_block = first_token % width / kTileColumns;
    return desc.block<uint16_t>(h / kTileRows, column_block, depth_block) + h % kTileRows * 2 * 2 * kPairWords;
  }
};

// The words of a block row that hold a column's channels, each beside those of its neighbour.
uint16_t* column_pair(uint16_t* row, size_t column) { return row + column / 2 * 2 * kPairWords; }

// Everything that follows from the operands' shapes, types, places and quantization alone. The graph's compile step
// works it out once where every check on them passes; otherwise each execution works it out again, and refuses where
// it meets the first check that fails. What an execution without entries reads comes first, in few cache lines.
struct ScatterFrame {
  bool planned = false;  // by the compile step (a flag first, where an optional's would follow the whole frame)
  ScatterForm form{};
  size_t n = 0;
  uint64_t run_time_dims_count = 0;  // when the plan was made
  bool may_be_unit = false;          // the weights are unit ones if every code is 0 or 1
  bool in_place = false;
  uint32_t output_offset = 0;
  size_t tokens = 0, width = 0, depth_blocks = 0, block_rows = 0;
  std::array<ExpertRow, kMostExperts> rows;
  Weights weights;
  float out_scale = 0;
  ResultRows result;
  std::span<const int32_t> layout_words;
  std::span<Contribution> records;  // the whole arena
  std::array<ExpertSource, kMostExperts> sources;
};

// A refusal is logged by the execution that meets it, not by the compile step that looks ahead for it.
#define SCATTER_REFUSE(log, status, line, ...) ((log) ? KIVRA_FAIL(status, kSource, line, __VA_ARGS__) : (status))

// The number of experts and the routing weights. `skip` tells that the op has nothing to do.
GraphStatus frame_weights(bool log, ScatterFrame& f, const Tensor& out, const Tensor& topk_weights, bool& skip) {
  const char* label = f.form.label;
  if (f.n < 1 || f.n > kMostExperts) {
    return SCATTER_REFUSE(log, GraphStatus::Failed, 300, "%s: %zu experts is outside the supported range 1..%zu\n",
                          label, f.n, kMostExperts);
  }
  f.width = out.dim(kWidth);
  f.tokens = out.dim(kHeight) * f.width;
  f.depth_blocks = ceil_div(out.dim(kDepth), kPairWords);
  f.block_rows = f.tokens / kTileColumns;
  Weights& weights = f.weights;
  weights.tokens = topk_weights.rank() >= 3 ? topk_weights.dim(2) : 1;
  weights.top_k = topk_weights.rank() >= 4 ? topk_weights.dim(3) : 1;
  // The result is batch 0 of the output: an output without it has nothing to be written.
  skip = (f.form.has_base && (weights.top_k == 0 || weights.tokens == 0 || f.tokens == 0)) ||
         !topk_weights.layout().is_contiguous() || out.dim(kBatch) == 0;
  if (skip) return GraphStatus::Ok;

  const DType type = topk_weights.dtype();
  if (type != DType::QUInt8 && type != DType::QUInt16) {
    return SCATTER_REFUSE(log, GraphStatus::Unsupported, 320,
                          "%s: unsupported topk_weights dtype %d (expected QUInt16 or QUInt8)\n", label,
                          static_cast<int>(type));
  }
  weights.code_bytes = type == DType::QUInt8 ? 1 : 2;
  weights.scale = topk_weights.interface_scale();
  weights.zero = topk_weights.interface_offset();
  const size_t codes = weights.tokens * weights.top_k;
  const auto stored = try_parameter_span<uint8_t>(topk_weights, codes * weights.code_bytes);
  if (!stored) {
    return SCATTER_REFUSE(log, GraphStatus::Unsupported, 330, "%s: topk_weights holds fewer than %zu codes\n", label,
                          codes);
  }
  weights.bytes = *stored;
  f.may_be_unit = type == DType::QUInt8 && weights.zero == 0 && std::fabs(weights.scale - 1.0f) < 1.0e-6f;
  return GraphStatus::Ok;
}

GraphStatus frame_width(bool log, const ScatterFrame& f) {
  if (f.width % kTileColumns != 0) {
    return SCATTER_REFUSE(log, GraphStatus::Failed, 345,
                          "%s: w_res %zu is not a multiple of TW=%zu; the scatter requires a lane-aligned result W\n",
                          f.form.label, f.width, kTileColumns);
  }
  return GraphStatus::Ok;
}

GraphStatus frame_output(bool log, ScatterFrame& f, const Tensor& out, const Tensor* base) {
  f.in_place = base && base->blocktab_len() > 0 && out.blocktab_len() > 0 && base->blocks()[0] == out.blocks()[0];
  f.output_offset = static_cast<uint32_t>(out.interface_offset());
  if (!f.in_place && f.output_offset > UINT16_MAX) {
    return SCATTER_REFUSE(log, GraphStatus::Failed, 365, "%s: output offset %d is outside QUInt16 range\n",
                          f.form.label, out.interface_offset());
  }
  const auto& block = out.layout().block;
  const bool is_aligned = out.pad(kBatch) % block[kBatch] == 0 && out.pad(kHeight) % block[kHeight] == 0 &&
                          out.pad(kWidth) % block[kWidth] == 0 && out.pad(kDepth) % block[kDepth] == 0;
  if (!is_aligned) {
    return SCATTER_REFUSE(log, GraphStatus::Unsupported, 355, "%s: the result starts inside a block\n", f.form.label);
  }
  f.out_scale = out.interface_scale();
  f.result = {BlockGrid(out).batch(0), f.width};
  return GraphStatus::Ok;
}

GraphStatus frame_rows(bool log, ScatterFrame& f, std::span<const ExpertOperands> experts) {
  for (size_t e = 0; e < f.n; ++e) {
    const Tensor& row = *experts[e].row;
    ExpertRow& kept = f.rows[e];
    kept.listed = row.layout().is_contiguous();
    if (!kept.listed) continue;
    const auto words = row_words(row);
    if (!words) {
      return SCATTER_REFUSE(log, GraphStatus::Unsupported, 390, "%s: expert %zu row holds fewer than %u Int32 words\n",
                            f.form.label, e, row.dim(3));
    }
    kept.words = *words;
  }
  return GraphStatus::Ok;
}

GraphStatus frame_tables(bool log, ScatterFrame& f, const Tensor& token_layout, Tensor& arena) {
  const char* label = f.form.label;
  if (!token_layout.layout().is_contiguous()) {
    return SCATTER_REFUSE(log, GraphStatus::Failed, 405, "%s: token_layout is not flat-addressable\n", label);
  }
  const auto layout_words = stored_words(token_layout, f.tokens);
  if (token_layout.dim(3) < f.tokens || !layout_words) {
    return SCATTER_REFUSE(
        log, GraphStatus::Failed, 410, "%s: token_layout holds %ld entries but the result has %zu tokens\n", label,
        static_cast<long>(std::min<size_t>(token_layout.dim(3), token_layout.total_storage_bytes() / 4)), f.tokens);
  }
  f.layout_words = *layout_words;
  if (!arena.layout().is_contiguous()) {
    return SCATTER_REFUSE(log, GraphStatus::Failed, 415, "%s: contribution arena is not flat-addressable\n", label);
  }
  const size_t need = f.block_rows * f.n * kRecordsPerBlockRow * kRecordWords;
  const auto arena_words = writable_words(arena, need);
  if (arena.dim(3) < need || !arena_words) {
    return SCATTER_REFUSE(log, GraphStatus::Failed, 420, "%s: contribution arena holds %ld Int32 entries, need %zu\n",
                          label, static_cast<long>(arena.dim(3)), need);
  }
  f.records = {reinterpret_cast<Contribution*>(arena_words->data()), f.block_rows * f.n * kRecordsPerBlockRow};
  return GraphStatus::Ok;
}

GraphStatus frame_source(bool log, ScatterFrame& f, size_t e, const Tensor& down_out) {
  const bool is_crouton16 = down_out.layout().kind == LayoutKind::Crouton && down_out.element_bytes() == 2;
  if (!is_crouton16) {
    return SCATTER_REFUSE(log, GraphStatus::Failed, 440, "%s: expert %zu unsupported down_out tensor type: %s\n",
                          f.form.label, e, down_out.true_name());
  }
  const BlockGrid grid(down_out);
  if (!grid.is_aligned() || static_cast<size_t>(grid.counts().depth) != f.depth_blocks) {
    return SCATTER_REFUSE(log, GraphStatus::Failed, 446,
                          "%s: expert %zu down_out has %zu depth blocks, the result %zu\n", f.form.label, e,
                          static_cast<size_t>(grid.counts().depth), f.depth_blocks);
  }
  ExpertSource& source = f.sources[e];
  source.from = grid.batch(0);
  source.source_width = down_out.dim(kWidth);
  const size_t source_height = down_out.dim(kHeight);
  source.positions =
      source.source_width > 1 ? token_capacity(source_height, source.source_width) : round_up(source_height, kTileRows);
  source.ratio = down_out.interface_scale() / f.out_scale;
  source.offset = down_out.interface_offset();
  source.unit = quantize_multiplier(source.ratio);
  if (f.form.integer_product) {
    const float scale = down_out.interface_scale(), out_scale = f.out_scale;
    const Weights& weights = f.weights;
    // The product of codes is rounded by three bits after the multiplier, which holds a scale below one: a larger
    // combined scale has no multiplier, and would be cut to the largest.
    if (weights.scale * scale * 8.0f > out_scale * kLargestProductScale) {
      return SCATTER_REFUSE(log, GraphStatus::Unsupported, 450,
                            "%s: expert %zu needs a combined scale of %g, beyond the integer product's %g\n",
                            f.form.label, e, double(weights.scale * scale * 8.0f / out_scale),
                            double(kLargestProductScale));
    }
    const float m = (weights.scale * (scale * 8.0f)) / out_scale;
    const double scaled = static_cast<double>(m) * 2147483648.0;
    source.product_multiplier = scaled >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(scaled + 0.5);
    // Zeros and offsets outside the 16-bit codes are not refused before here, so the terms wrap as the sums that
    // use them do, instead of overflowing.
    source.bias = wrapping_sub(wrapping_add(wrapping_mul(wrapping_sub(weights.zero, 32768),
                                                         wrapping_sub(65535, wrapping_mul(2, source.offset))),
                                            32768),
                               source.offset);
    source.correction =
        static_cast<int32_t>(-(((int64_t{1} << 30) + int64_t{source.bias} * source.product_multiplier) >> 31));
  }
  return GraphStatus::Ok;
}

#undef SCATTER_REFUSE

// The source and the result both hold the halfwords of two neighbouring tokens in each word, the even token's in
// the low half. A record reads its token's half of the 32 source words and adds into its column's half of the 32
// result words, adding with saturation and clamping the sums to the codes' range.
template <typename Contributions>
HWY_INLINE void add_lanes(const int32_t* from, int32_t* to, const Contribution& record, Contributions contributions) {
  const simd::Tag<int32_t> lanes;
  const int from_shift = 16 * record.source_lane, to_shift = 16 * (record.column % 2);
  const auto low_half = simd::splat<int32_t>(0xFFFF);
  const auto others = simd::splat<int32_t>(static_cast<int32_t>(~(0xFFFFu << to_shift)));
  for (size_t c = 0; c < kPairWords; c += simd::Lanes(lanes)) {
    const auto x = simd::ShiftRightSame(simd::LoadU(lanes, from + c), from_shift) & low_half;
    const auto words = simd::LoadU(lanes, to + c);
    const auto sum = simd::saturating_add(simd::ShiftRightSame(words, to_shift) & low_half, contributions(x));
    simd::StoreU((words & others) | simd::ShiftLeftSame(simd::clamp(sum, 0, 65535), to_shift), lanes, to + c);
  }
}

// The integer product of a code and the routing weight's code, offsets folded in, to the result's scale: the
// product wraps, its fraction is rounded down, the correction is added with saturation, and the sum is rounded by a
// shift of three, saturated at the top. `weight` is the weight's code less its zero, since a code times that
// difference wraps to the difference of the two products.
void add_product(const int32_t* from, int32_t* to, const Contribution& record, const ExpertSource& source,
                 int32_t weight, int32_t code_term) {
  const auto weights = simd::splat<int32_t>(weight), terms = simd::splat<int32_t>(code_term);
  const auto multiplier = simd::splat<int32_t>(source.product_multiplier);
  const auto correction = simd::splat<int32_t>(source.correction);
  const auto four = simd::splat<int32_t>(4);
  add_lanes(from, to, record, [&](simd::Vector<int32_t> x) {
    const auto q = simd::saturating_add(simd::q31_multiply(x * weights + terms, multiplier), correction);
    return simd::ShiftRight<3>(simd::saturating_add(q, four));
  });
}

// A code less its offset, shifted left by the record's shift with saturation, and times its multiplier, rounded half
// up and saturated.
void add_scaled(const int32_t* from, int32_t* to, const Contribution& record, const ExpertSource& source) {
  const auto offset = simd::splat<int32_t>(source.offset), multiplier = simd::splat<int32_t>(record.multiplier);
  const int shift = static_cast<int>(std::min<uint32_t>(record.shift, 32));
  add_lanes(from, to, record, [&](simd::Vector<int32_t> x) {
    return simd::rounding_q31_multiply(simd::saturating_shift_left(x - offset, shift), multiplier);
  });
}

// The records of this slice's contributions, collected, sorted and applied. Apart from `scatter_with`, so that an
// execution without entries does not set up this frame.
[[gnu::noinline]] GraphStatus apply_entries(const ScatterFrame& f, ScatterFrame* unplanned,
                                            const ScatterOperands& operands, std::span<const ExpertState> states,
                                            IndexRange mine, bool unit, OsS slice) {
  const char* label = f.form.label;
  const size_t n = f.n;
  const Weights& weights = f.weights;
  const size_t depth_blocks = f.depth_blocks;
  const auto check = [](GraphStatus status) { return status != GraphStatus::Ok; };
  if (unplanned) {
    const GraphStatus status = frame_tables(true, *unplanned, operands.token_layout, operands.arena);
    if (check(status)) return status;
  }
  const size_t tokens = f.tokens, block_rows = f.block_rows;
  const std::span<Contribution> records =
      f.records.subspan(mine.first * n * kRecordsPerBlockRow, mine.size() * n * kRecordsPerBlockRow);

  size_t collected = 0, read_experts = 0;
  for (size_t e = 0; e < n; ++e) {
    const ExpertState& state = states[e];
    if (state.count == 0) continue;
    if (unplanned) {
      const GraphStatus status = frame_source(true, *unplanned, e, *operands.experts[e].down_out);
      if (check(status)) return status;
    }
    ++read_experts;
    const ExpertSource& source = *state.source;
    const crouton_desc& from = source.from;
    for (size_t i = 0; i < state.count; ++i) {
      const uint32_t token = token_of(state.entries[i]), choice = choice_of(state.entries[i]);
      if (token >= tokens || token >= weights.tokens) continue;
      const auto block_row = static_cast<uint32_t>(f.layout_words[token]);
      if (block_row < block_rows && block_row != token / kTileColumns) {
        return KIVRA_FAIL(GraphStatus::Failed, kSource, 470, "%s: token_layout places token %u in block row %u\n",
                          label, token, block_row);
      }
      if (block_row < mine.first || block_row >= mine.last) continue;
      Multiplier multiplier = source.unit;
      uint32_t code = 0;
      if (!unit) {
        if (choice >= weights.top_k) continue;
        code = weights.code(token * weights.top_k + choice);
        const float factor =
            ((static_cast<float>(code) - static_cast<float>(weights.zero)) * weights.scale) * source.ratio;
        multiplier = quantize_multiplier(factor);
      }
      if (multiplier.m == 0) continue;
      if (i >= source.positions) {
        return KIVRA_FAIL(GraphStatus::Failed, kSource, 485,
                          "%s: expert %zu entry %zu lies beyond the %zu rows of down_out\n", label, e, i,
                          source.positions);
      }
      if (collected == records.size()) {
        return KIVRA_FAIL(GraphStatus::Failed, kSource, 490,
                          "%s: contribution arena overflow at %zu entries for %zu blocks\n", label, collected,
                          mine.size());
      }
      const TokenPlace place = token_place(i, source.source_width);
      const size_t source_lane = place.w % 2, column = token % kTileColumns;
      Contribution& record = records[collected++];
      record = {};
      record.first_token = token & ~uint32_t{kTileColumns - 1};
      record.source_block =
          static_cast<uint32_t>(place.h / kTileRows * from.row_blocks + place.w / kTileColumns * from.depth_blocks);
      record.source_offset = static_cast<uint32_t>(place.h % kTileRows * 256 + place.w % kTileColumns / 2 * 128);
      record.multiplier = multiplier.m;
      record.shift = multiplier.shift;
      record.expert = static_cast<uint32_t>(e);
      if (f.form.integer_product) record.code = static_cast<uint16_t>(code);
      record.column = static_cast<uint8_t>(column);
      record.swaps_lanes = source_lane != column % 2;
      record.source_lane = static_cast<uint8_t>(source_lane);
    }
  }
  if (collected == 0) {
    KIVRA_DEBUG(kSource, 520, "%s[slice %u/%u]: no in-slice contributions across %zu experts\n", label,
                slice.slice_index(), slice.slice_count(), n);
    return GraphStatus::Ok;
  }

  const std::span<Contribution> sorted = records.first(collected);
  const auto key = [](const Contribution& c) {
    return std::tuple(c.first_token, c.column, c.expert, c.source_block, c.source_offset);
  };
  std::ranges::sort(sorted, {}, key);

  size_t buckets = 0;
  for (size_t first = 0; first < sorted.size(); ++buckets) {
    size_t end = first;
    while (end < sorted.size() && sorted[end].first_token == sorted[first].first_token) ++end;
    for (size_t d = 0; d < depth_blocks; ++d) {
      uint16_t* const row = f.result.row(sorted[first].first_token, d);
      for (const Contribution& record : sorted.subspan(first, end - first)) {
        const ExpertSource& source = *states[record.expert].source;
        const int32_t code_term =
            f.form.integer_product ? wrapping_sub(wrapping_add(source.bias, wrapping_mul(weights.zero, source.offset)),
                                                  wrapping_mul(source.offset, int32_t{record.code}))
                                   : 0;
        const auto* from = reinterpret_cast<const int32_t*>(
            static_cast<const std::byte*>(source.from.block_table[record.source_block + d]) + record.source_offset);
        int32_t* const to = reinterpret_cast<int32_t*>(column_pair(row, record.column));
        if (f.form.integer_product) {
          add_product(from, to, record, source, wrapping_sub(int32_t{record.code}, weights.zero), code_term);
        } else {
          add_scaled(from, to, record, source);
        }
      }
    }
    first = end;
  }
  KIVRA_DEBUG(kSource, 600,
              "%s[slice %u/%u]: row-bucket block_rows=[%zu,%zu) contribs=%zu rows=%zu experts=%zu crouton=%zu "
              "d_blocks=%zu topk=%zu w_res=%zu unit_w=%d\n",
              label, slice.slice_index(), slice.slice_count(), mine.first, mine.last, collected, buckets, n,
              read_experts, depth_blocks, weights.top_k, f.width, unit ? 1 : 0);
  return GraphStatus::Ok;
}

// One execution's work on a frame. Where `unplanned` is given, it is `f` itself, still without the parts that come
// after its weights: each is worked out where the execution first needs it, so that refusals come in their order.
GraphStatus scatter_with(const ScatterFrame& f, ScatterFrame* unplanned, const ScatterOperands& operands, OsS slice) {
  const char* label = f.form.label;
  const size_t n = f.n;
  const Weights& weights = f.weights;
  bool unit = f.may_be_unit;
  if (unit) {
    const size_t codes = weights.tokens * weights.top_k;
    for (size_t i = 0; unit && i < codes; ++i) unit = weights.code(i) <= 1;
  }
  if (f.form.integer_product && unit) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 340,
                      "%s: unit topk_weights is unsupported by the refmul variant\n", label);
  }
  const auto check = [](GraphStatus status) { return status != GraphStatus::Ok; };
  if (unplanned) {
    if (const GraphStatus status = frame_width(true, f); check(status)) return status;
  }
  const IndexRange mine = slice_range(f.block_rows, slice);
  if (mine.empty()) return GraphStatus::Ok;

  if (unplanned) {
    if (const GraphStatus status = frame_output(true, *unplanned, operands.out, operands.base); check(status)) {
      return status;
    }
  }
  const size_t depth_blocks = f.depth_blocks;
  if (!f.in_place) {
    for (size_t r = mine.first; r < mine.last; ++r) {
      for (size_t d = 0; d < depth_blocks; ++d) {
        uint16_t* const row = f.result.row(r * kTileColumns, d);
        std::fill_n(row, 4 * kPairWords, static_cast<uint16_t>(f.output_offset));
      }
    }
  }

  if (unplanned) {
    if (const GraphStatus status = frame_rows(true, *unplanned, operands.experts); check(status)) return status;
  }
  std::array<ExpertState, kMostExperts> states;
  size_t total = 0;
  for (size_t e = 0; e < n; ++e) {
    ExpertState& state = states[e];
    state = {.source = &f.sources[e], .entries = nullptr, .count = 0};
    const ExpertRow& row = f.rows[e];
    if (!row.listed) continue;
    const std::span<const int32_t> words = row.words;
    const RowHead head = read_head(words);
    state.count = head.entries_or(row.count.read(*operands.experts[e].gather_count));
    state.entries = words.data() + head.first;
    total += state.count;
  }
  if (total == 0) {
    KIVRA_DEBUG(kSource, 400, "%s[slice %u/%u]: skip empty batch (all %zu experts gather_count=0)\n", label,
                slice.slice_index(), slice.slice_count(), n);
    return GraphStatus::Ok;
  }
  return apply_entries(f, unplanned, operands, std::span(states).first(n), mine, unit, slice);
}

bool any_resized(const ScatterOperands& operands) {
  bool resized = operands.out.has_run_time_dims() || operands.topk_weights.has_run_time_dims() ||
                 operands.token_layout.has_run_time_dims() || operands.arena.has_run_time_dims() ||
                 (operands.base && operands.base->has_run_time_dims());
  for (const ExpertOperands& expert : operands.experts) {
    resized = resized || expert.down_out->has_run_time_dims() || expert.row->has_run_time_dims() ||
              expert.gather_count->has_run_time_dims();
  }
  return resized;
}

// The frame, if every check on shapes, types and places passes; otherwise one not planned, and each execution makes
// its own.
ScatterFrame plan_scatter(ScatterForm form, const ScatterOperands& operands) {
  if (any_resized(operands)) return {};  // the plan is made for the sizes of the load
  ScatterFrame f{.form = form, .n = operands.experts.size(), .run_time_dims_count = Tensor::run_time_dims_count()};
  bool skip = false;
  const bool passes = frame_weights(false, f, operands.out, operands.topk_weights, skip) == GraphStatus::Ok && !skip &&
                      frame_width(false, f) == GraphStatus::Ok &&
                      frame_output(false, f, operands.out, operands.base) == GraphStatus::Ok &&
                      frame_rows(false, f, operands.experts) == GraphStatus::Ok &&
                      frame_tables(false, f, operands.token_layout, operands.arena) == GraphStatus::Ok;
  if (!passes) return {};
  for (size_t e = 0; e < f.n; ++e) {
    if (frame_source(false, f, e, *operands.experts[e].down_out) != GraphStatus::Ok) return {};
    f.rows[e].count = CountWord(*operands.experts[e].gather_count);
  }
  f.planned = true;
  return f;
}

GraphStatus scatter_experts(const ScatterFrame& plan, ScatterForm form, const ScatterOperands& operands, OsS slice) {
  // Sizes that an op set during this execution are not those that the plan saw. While no tensor anywhere has taken
  // such sizes since the plan was made, none of the operands has.
  const bool as_planned =
      plan.planned && (Tensor::run_time_dims_count() == plan.run_time_dims_count || !any_resized(operands));
  if (as_planned) return scatter_with(plan, nullptr, operands, slice);
  ScatterFrame f{.form = form, .n = operands.experts.size()};
  bool skip = false;
  const GraphStatus status = frame_weights(true, f, operands.out, operands.topk_weights, skip);
  if (status != GraphStatus::Ok || skip) return status;
  return scatter_with(f, &f, operands, slice);
}

template <bool kIntegerProduct, bool kVtcm>
constexpr ScatterForm one_form() {
  constexpr const char* kLabels[2][2] = {{"MoeScatterAll(Sorvik)", "MoeScatterAll.tcm(Sorvik)"},
                                         {"MoeScatterAll.refmul(Sorvik)", "MoeScatterAll.tcm.refmul(Sorvik)"}};
  return {kLabels[kIntegerProduct][kVtcm], kIntegerProduct, true};
}

template <bool kIntegerProduct, bool kVtcm>
constexpr ScatterForm two_form() {
  constexpr const char* kLabels[2][2] = {{"MoeScatterAllTop(Sorvik)", "MoeScatterAllTop.tcm(Sorvik)"},
                                         {"MoeScatterAllTop.refmul(Sorvik)", "MoeScatterAllTop.tcm.refmul(Sorvik)"}};
  return {kLabels[kIntegerProduct][kVtcm], kIntegerProduct, false};
}

template <bool kIntegerProduct, bool kVtcm>
ScatterFrame plan_one(Tensor& out, Tensor& arena, const Tensor& base, const Tensor& topk_weights,
                      const Tensor& token_layout, const Tensor& down_out, const Tensor& row,
                      const Tensor& gather_count) {
  const ExpertOperands expert[] = {{&down_out, &row, &gather_count}};
  return plan_scatter(one_form<kIntegerProduct, kVtcm>(), {out, &base, topk_weights, token_layout, expert, arena});
}

template <bool kIntegerProduct, bool kVtcm>
GraphStatus scatter_one(const ScatterFrame& plan, Tensor& out, Tensor& arena, const Tensor& base,
                        const Tensor& topk_weights, const Tensor& token_layout, const Tensor& down_out,
                        const Tensor& row, const Tensor& gather_count, OsS slice) {
  const ExpertOperands expert[] = {{&down_out, &row, &gather_count}};
  return scatter_experts(plan, one_form<kIntegerProduct, kVtcm>(),
                         {out, &base, topk_weights, token_layout, expert, arena}, slice);
}

template <bool kIntegerProduct, bool kVtcm>
ScatterFrame plan_two(Tensor& out, Tensor& arena, const Tensor& topk_weights, const Tensor& token_layout,
                      const Tensor& down_out0, const Tensor& row0, const Tensor& gather_count0, const Tensor& down_out1,
                      const Tensor& row1, const Tensor& gather_count1) {
  const ExpertOperands experts[] = {{&down_out0, &row0, &gather_count0}, {&down_out1, &row1, &gather_count1}};
  return plan_scatter(two_form<kIntegerProduct, kVtcm>(), {out, nullptr, topk_weights, token_layout, experts, arena});
}

template <bool kIntegerProduct, bool kVtcm>
GraphStatus scatter_two(const ScatterFrame& plan, Tensor& out, Tensor& arena, const Tensor& topk_weights,
                        const Tensor& token_layout, const Tensor& down_out0, const Tensor& row0,
                        const Tensor& gather_count0, const Tensor& down_out1, const Tensor& row1,
                        const Tensor& gather_count1, OsS slice) {
  const ExpertOperands experts[] = {{&down_out0, &row0, &gather_count0}, {&down_out1, &row1, &gather_count1}};
  return scatter_experts(plan, two_form<kIntegerProduct, kVtcm>(),
                         {out, nullptr, topk_weights, token_layout, experts, arena}, slice);
}

constexpr uint32_t kScatterFlags = op_flags::kExtra | op_flags::kVector;

template <bool kIntegerProduct, bool kVtcm>
constexpr OpFunction kScatterOne = compiled_op<scatter_one<kIntegerProduct, kVtcm>, plan_one<kIntegerProduct, kVtcm>>;
template <bool kIntegerProduct, bool kVtcm>
constexpr OpFunction kScatterTwo = compiled_op<scatter_two<kIntegerProduct, kVtcm>, plan_two<kIntegerProduct, kVtcm>>;

constexpr OpVariant kVariants[] = {
    {kScatterOne<false, false>, {"MoeScatterAll.qu16@cH.fi.cH.t*5"}, kScatterFlags},
    {kScatterOne<false, true>, {"MoeScatterAll.qu16.tcm@CH.fi.CH.t*5"}, kScatterFlags},
    {kScatterOne<true, false>, {"MoeScatterAll.qu16.refmul@cH.fi.cH.t*5"}, kScatterFlags},
    {kScatterOne<true, true>, {"MoeScatterAll.qu16.tcm.refmul@CH.fi.CH.t*5"}, kScatterFlags},
    {kScatterTwo<false, false>, {"MoeScatterAllTop.qu16@cH.fi.t*8"}, op_flags::kVector},
    {kScatterTwo<false, true>, {"MoeScatterAllTop.qu16.tcm@CH.fi.t*8"}, op_flags::kVector},
    {kScatterTwo<true, false>, {"MoeScatterAllTop.qu16.refmul@cH.fi.t*8"}, op_flags::kVector},
    {kScatterTwo<true, true>, {"MoeScatterAllTop.qu16.tcm.refmul@CH.fi.t*8"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::experts
