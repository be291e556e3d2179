// Gathers the tokens of one expert out of a layer's 16-bit activations into dense tiles, in the order of the expert's
// row of the token map. Slices share the depth blocks; each walks every tile for its own.
#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "kernels/simd.h"
#include "ops/experts/token_map.h"
#include "ops/experts/token_tiles.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra::experts {
namespace {

constexpr const char* kSource = "moe_gather";

// Moves a column's halves of `count` words of one pair into another column of another pair, and clears the
// destination's halves where there is no source.
void merge_column(uint32_t* to, size_t to_lane, const uint32_t* from, size_t from_lane, size_t count) {
  const uint32_t keep = to_lane == 0 ? 0xFFFF0000u : 0x0000FFFFu;
  if (!from) {
    for (size_t i = 0; i < count; ++i) to[i] &= keep;
    return;
  }
  const int shift = (static_cast<int>(to_lane) - static_cast<int>(from_lane)) * 16;
  const uint32_t take = from_lane == 0 ? 0x0000FFFFu : 0xFFFF0000u;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t moved = shift > 0 ? (from[i] & take) << 16 : shift < 0 ? (from[i] & take) >> 16 : from[i] & take;
    to[i] = (to[i] & keep) | moved;
  }
}

// Both columns of a pair from the words of their tokens' pairs, whose lanes are known: shifts by constants, over a
// whole block's words where the count is that, which the compiler turns into a few vector blends.
template <int kEvenShift, int kOddShift>
void pack_both(uint32_t* to, const uint32_t* even, const uint32_t* odd, size_t count) {
  const auto pack = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = (even[i] >> kEvenShift & 0xFFFF) | (odd[i] << kOddShift & 0xFFFF0000);
  };
  count == kPairWords ? pack(kPairWords) : pack(count);
}

// The words of an output pair from the tokens of its two columns; a column without one is zero.
void pack_pair(uint32_t* to, const uint32_t* even, size_t even_lane, const uint32_t* odd, size_t odd_lane,
               size_t count) {
  const int even_shift = static_cast<int>(even_lane) * 16, odd_shift = 16 - static_cast<int>(odd_lane) * 16;
  if (even && odd) {
    if (even_lane == 0 && odd_lane == 0) return pack_both<0, 16>(to, even, odd, count);
    if (even_lane == 0 && odd_lane == 1) return pack_both<0, 0>(to, even, odd, count);
    if (even_lane == 1 && odd_lane == 0) return pack_both<16, 16>(to, even, odd, count);
    return pack_both<16, 0>(to, even, odd, count);
  } else if (even) {
    for (size_t i = 0; i < count; ++i) to[i] = even[i] >> even_shift & 0xFFFF;
  } else if (odd) {
    for (size_t i = 0; i < count; ++i) to[i] = odd[i] << odd_shift & 0xFFFF0000;
  } else {
    std::fill_n(to, count, 0);
  }
}

// An output pair and the pairs of the tokens of its two columns, in every depth block.
struct PairJob {
  Crouton16::PairPlace target;
  std::optional<Crouton16::PairPlace> even, odd;
  size_t even_lane, odd_lane;
};

// A whole block's words of an output pair that lies apart from both tokens' pairs, in vectors.
template <int kEvenShift, int kOddShift>
void pack_apart(uint32_t* to, const uint32_t* even, const uint32_t* odd) {
  const simd::Tag<uint32_t> words;
  const simd::Tag<uint16_t> halves;
  for (size_t i = 0; i < kPairWords; i += simd::Lanes(words)) {
    // The even column's code in the low half of each word and the odd column's in the high half; a blend of the
    // halves then drops whatever the other half holds.
    const auto from_even = simd::ShiftRight<kEvenShift>(simd::LoadU(words, even + i));
    const auto from_odd = simd::ShiftLeft<kOddShift>(simd::LoadU(words, odd + i));
    const auto both = simd::OddEven(simd::BitCast(halves, from_odd), simd::BitCast(halves, from_even));
    simd::StoreU(simd::BitCast(words, both), words, to + i);
  }
}

// Apart from the op's body, whose many live values would leave this loop short of registers. The output and the
// input may share memory here, so each word is read before the one after it is written.
template <int kEvenShift, int kOddShift>
[[gnu::noinline]] void pack_both_blocks(const PairJob& job, IndexRange blocks, size_t channels) {
  // Copies, which the stores cannot change.
  const Crouton16::PairPlace target = job.target, even_pair = *job.even, odd_pair = *job.odd;
  for (const size_t block : blocks) {
    pack_both<kEvenShift, kOddShift>(target.in_block(block), even_pair.in_block(block), odd_pair.in_block(block),
                                     std::min(channels - block * kPairWords, kPairWords));
  }
}

// The pair in each of the blocks, with the columns' lanes picked once for all of them.
void pack_pair_blocks(const PairJob& job, IndexRange blocks, size_t channels) {
  if (job.even && job.odd) {
    if (job.even_lane == 0 && job.odd_lane == 0) return pack_both_blocks<0, 16>(job, blocks, channels);
    if (job.even_lane == 0 && job.odd_lane == 1) return pack_both_blocks<0, 0>(job, blocks, channels);
    if (job.even_lane == 1 && job.odd_lane == 0) return pack_both_blocks<16, 16>(job, blocks, channels);
    return pack_both_blocks<16, 0>(job, blocks, channels);
  }
  for (const size_t block : blocks) {
    pack_pair(job.target.in_block(block), job.even ? job.even->in_block(block) : nullptr, job.even_lane,
              job.odd ? job.odd->in_block(block) : nullptr, job.odd_lane,
              std::min(channels - block * kPairWords, kPairWords));
  }
}

// pack_apart with the lanes picked at run time.
void pack_apart_lanes(uint32_t* to, const uint32_t* even, size_t even_lane, const uint32_t* odd, size_t odd_lane) {
  if (even_lane == 0) return odd_lane == 0 ? pack_apart<0, 16>(to, even, odd) : pack_apart<0, 0>(to, even, odd);
  return odd_lane == 0 ? pack_apart<16, 16>(to, even, odd) : pack_apart<16, 0>(to, even, odd);
}

// The pairs of one output tile, block by block, so that the stores run through each of the tile's blocks in order.
// Only for outputs that lie apart from the input.
[[gnu::noinline]] void pack_tile_apart(const PairJob* jobs, size_t count, IndexRange blocks, size_t channels) {
  for (const size_t block : blocks) {
    const size_t used = std::min(channels - block * kPairWords, kPairWords);
    for (const PairJob& job : std::span(jobs, count)) {
      uint32_t* const to = job.target.in_block(block);
      if (job.even && job.odd && used == kPairWords) {
        const uint32_t *const even = job.even->in_block(block), *const odd = job.odd->in_block(block);
        pack_apart_lanes(to, even, job.even_lane, odd, job.odd_lane);
      } else {
        pack_pair(to, job.even ? job.even->in_block(block) : nullptr, job.even_lane,
                  job.odd ? job.odd->in_block(block) : nullptr, job.odd_lane, used);
      }
    }
  }
}

void copy_channels(const Crouton16& out, TokenPlace to, const Crouton16* in, TokenPlace from, size_t first,
                   size_t end) {
  for (size_t d = first; d < end; ++d) *out.element(to.h, to.w, d) = in ? *in->element(from.h, from.w, d) : 0;
}

// Not inlined into the op, so that an expert without tokens does not set up this frame.
[[gnu::noinline]] GraphStatus gather_listed(Tensor& out, const Tensor& in, const Tensor& row, const Tensor& expert_id,
                                            int32_t given, bool apart, OsS slice) {
  const int32_t id = scalar_count(expert_id);
  const auto words = row_words(row);
  if (!words) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 170,
                      "MoeGatherTokens.v2: token-map row holds fewer than %u Int32 words\n", row.dim(3));
  }
  const RowHead head = read_head(*words);
  const size_t listed = head.has_header ? head.count : std::min<size_t>(head.count, given);
  if (listed == 0) return GraphStatus::Ok;

  const Crouton16 to(out), from(in);
  const size_t out_width = to.sizes().width, in_width = from.sizes().width;
  const size_t available = token_capacity(to.sizes().height, out_width);
  if (available == 0 || to.sizes().depth == 0) return GraphStatus::Ok;
  if (to.depth_blocks() != from.depth_blocks() || to.offset().depth != from.offset().depth) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, 186,
                      "MoeGatherTokens.v2: output and input have %zu and %zu depth blocks\n", to.depth_blocks(),
                      from.depth_blocks());
  }
  const size_t channels = std::min(to.sizes().depth, from.sizes().depth);
  const IndexRange blocks = slice_range(ceil_div(channels, kPairWords), slice);
  if (blocks.empty()) return GraphStatus::Ok;

  const size_t tokens = static_cast<size_t>(from.sizes().height) * in_width;
  const size_t gathered = std::min(listed, available);
  const bool by_pairs = to.offset().depth == 0;
  // Every column of a pair that holds a token is written, the one beside it too.
  const size_t slots = out_width <= 1 ? gathered : std::min(round_up(gathered, 2), available);
  const auto source_of = [&](size_t k) -> std::optional<TokenPlace> {
    const uint32_t token = k < gathered ? token_of((*words)[head.first + k]) : UINT32_MAX;
    if (token >= tokens) return std::nullopt;
    // Both below 2^32, and a 32-bit division is much the cheaper.
    const auto width = static_cast<uint32_t>(in_width);
    return TokenPlace{token / width, token % width};
  };
  // Where both columns of each output pair are gathered tokens, a pair is written whole.
  size_t first_slot = 0;
  if (by_pairs && out_width > 1 && to.offset().width % 2 == 0) {
    std::array<PairJob, kTileTokens / 2> tile_jobs;
    size_t tile_pairs = 0;
    for (; first_slot < slots; first_slot += 2) {
      const TokenPlace place = token_place(first_slot, out_width);
      if (place.h < to.row_room() && place.w < to.column_room()) {
        const std::optional<TokenPlace> even = source_of(first_slot), odd = source_of(first_slot + 1);
        // Filled in place: a copy of the whole job costs more here than the fields.
        PairJob& job = tile_jobs[apart ? tile_pairs : 0];
        job.target = to.pair_place(place.h, place.w);
        job.even = even ? std::optional(from.pair_place(even->h, even->w)) : std::nullopt;
        job.odd = odd ? std::optional(from.pair_place(odd->h, odd->w)) : std::nullopt;
        job.even_lane = even ? from.lane(even->w) : 0;
        job.odd_lane = odd ? from.lane(odd->w) : 0;
        if (apart) {
          ++tile_pairs;
        } else {
          pack_pair_blocks(job, blocks, channels);
        }
      }
      // A tile's pairs are packed together once its last slot is seen.
      if (tile_pairs > 0 && ((first_slot + 2) % kTileTokens == 0 || first_slot + 2 >= slots)) {
        pack_tile_apart(tile_jobs.data(), tile_pairs, blocks, channels);
        tile_pairs = 0;
      }
    }
  }
  for (size_t k = first_slot; k < slots; ++k) {
    const TokenPlace place = token_place(k, out_width);
    // Padding before the first element can leave the last tile's places beyond the blocks.
    if (place.h >= to.row_room() || place.w >= to.column_room()) continue;
    const std::optional<TokenPlace> source = source_of(k);
    for (const size_t block : blocks) {
      const size_t used = std::min(channels - block * kPairWords, kPairWords);
      if (by_pairs) {
        merge_column(to.pair(place.h, place.w, block), to.lane(place.w),
                     source ? from.pair(source->h, source->w, block) : nullptr, source ? from.lane(source->w) : 0,
                     used);
      } else {
        copy_channels(to, place, source ? &from : nullptr, source.value_or(TokenPlace{}), block * kPairWords,
                      block * kPairWords + used);
      }
    }
  }
  KIVRA_DEBUG(kSource, 247,
              "MoeGatherTokens.v2(Sorvik)[slice %u/%u]: expert_id=%d gathered %zu/%zu tokens tile_range=[%zu,%zu)\n",
              slice.slice_index(), slice.slice_count(), id, listed, tokens, size_t{0},
              ceil_div(available, out_width <= 1 ? kTileRows : kTileTokens));
  return GraphStatus::Ok;
}

// The bytes from the first block to the end of the last.
std::pair<uintptr_t, uintptr_t> storage_bounds(const Tensor& tensor) {
  uintptr_t first = UINTPTR_MAX, end = 0;
  for (const void* block : tensor.blocks()) {
    const auto at = reinterpret_cast<uintptr_t>(block);
    first = std::min(first, at);
    end = std::max(end, at + tensor.blocktab_blocksize_bytes());
  }
  return {first, end};
}

struct GatherPlan {
  CountWord count;
  bool apart;  // the output's blocks and the input's lie in memory that does not overlap
};

GatherPlan plan_gather(Tensor& out, const Tensor& in, const Tensor&, const Tensor&, const Tensor& count) {
  const auto [out_first, out_end] = storage_bounds(out);
  const auto [in_first, in_end] = storage_bounds(in);
  return {CountWord(count), out_end <= in_first || in_end <= out_first};
}

GraphStatus gather_tokens(const GatherPlan& plan, Tensor& out, const Tensor& in, const Tensor& row,
                          const Tensor& expert_id, const Tensor& count, OsS slice) {
  const int32_t given = plan.count.read(count);
  if (given <= 0 || !row.layout().is_contiguous()) return GraphStatus::Ok;
  return gather_listed(out, in, row, expert_id, given, plan.apart, slice);
}

constexpr OpVariant kVariants[] = {
    {compiled_op<gather_tokens, plan_gather>,
     {"MoeGatherTokens.v2.qu16.tcm@CH*2.t*3", "MoeGatherTokens.v2.qu16@cH*2.t*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::experts
