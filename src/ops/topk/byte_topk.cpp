// The vector top-k forms of 8-bit codes: Top256 (any long row), Top256_N128 and Top256_N256 (short rows), Top1 and
// Top32 (fixed counts), and Top1 on rows in blocks of 8 x 8 x 32 (the dLE32 forms).
//
// Each writes the n best codes of every row with their depth indices, best first, then fillers where the row is shorter
// than n: the code 0 (255 in the smallest forms) at index 0. The N256 forms write the whole sorted row when it is
// shorter than 256, whatever k is; their "^010" twins write min(k, depth).

#include "ops/topk/best_keys.h"
#include "ops/topk/row_results.h"
#include "ops/topk/rows.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using topk::BestKeys;
using topk::Direction;
using topk::KeyRoom;
using topk::RankKey;
using topk::RowPlace;

constexpr const char* kSource = "topk";

enum class Count { kK, kWholeShortRow, kAtMostDepth };

size_t count_of(Count rule, int32_t k, size_t depth) {
  const size_t kk = static_cast<size_t>(std::max(k, 0));
  switch (rule) {
    case Count::kWholeShortRow:
      return depth <= 255 ? depth : kk;
    case Count::kAtMostDepth:
      return std::min(kk, depth);
    case Count::kK:
      break;
  }
  return kk;
}

// The n best of every row; code_at(place, d) reads element d of a row, and rows of flat tensors go through the fast
// scan.
template <Direction kDirection, typename Input>
GraphStatus select_codes(const KeyRoom& room, FlatTensor<uint8_t>& values, TensorOf<int32_t>& indices, const Input& in,
                         size_t n) {
  if (!topk::rows_fit(values, in, n) || !topk::rows_fit(indices, in, n)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__,
                      "top-k outputs do not hold %zu entries in every row\n", n);
  }
  if (n == 0) return GraphStatus::Ok;
  const size_t depth = in.dim(3);
  const uint8_t filler = kDirection == Direction::kLargest ? 0 : 255;
  const auto rank = [](uint8_t code) { return topk::rank_of_code(code, kDirection); };
  topk::for_each_row(in, [&](RowPlace place, size_t row) {
    BestKeys best(room.keys.part(OsS{}), n);
    const uint8_t* codes = nullptr;
    if constexpr (Input::kLayout.is_flat()) {
      codes = in.data() + row * depth;
      topk::offer_row(best, codes, depth, rank);
    } else {
      for (size_t d = 0; d < depth; ++d) {
        best.offer(rank(in.at(place.b, place.h, place.w, static_cast<Coord>(d))), static_cast<uint32_t>(d));
      }
    }
    uint8_t* out = values.data() + topk::row_start(values, place);
    int32_t* at = indices.data() + topk::row_start(indices, place);
    topk::put_results(best.finish(), n, [&](size_t i, std::optional<uint32_t> index) {
      if (!index) {
        out[i] = filler, at[i] = 0;
        return;
      }
      if constexpr (Input::kLayout.is_flat()) {
        out[i] = codes[*index];
      } else {
        out[i] = in.at(place.b, place.h, place.w, static_cast<Coord>(*index));
      }
      at[i] = static_cast<int32_t>(*index);
    });
  });
  return GraphStatus::Ok;
}

template <Direction kDirection, Count kRule>
GraphStatus top_codes(const KeyRoom& room, FlatTensor<uint8_t>& values, TensorOf<int32_t>& indices,
                      const FlatTensor<uint8_t>& in, const TensorOf<int32_t>& k_tensor) {
  const std::optional<int32_t> k = topk::read_count(k_tensor);
  if (!k) return KIVRA_FAIL(GraphStatus::BadInput, kSource, __LINE__, "top-k has no k\n");
  return select_codes<kDirection>(room, values, indices, in, count_of(kRule, *k, in.dim(3)));
}

template <Direction kDirection, size_t kCount>
GraphStatus top_fixed(const KeyRoom& room, FlatTensor<uint8_t>& values, TensorOf<int32_t>& indices,
                      const FlatTensor<uint8_t>& in) {
  if constexpr (kCount == 32) {
    KIVRA_DEBUG(kSource, __LINE__, "HWD : [%d,%d,%d] -> [%zd,%zd,%zd]\n", int(in.dim(1)), int(in.dim(2)),
                int(in.dim(3)), ssize_t(values.dim(1)), ssize_t(values.dim(2)), ssize_t(values.dim(3)));
  }
  return select_codes<kDirection>(room, values, indices, in, kCount);
}

template <Direction kDirection>
GraphStatus top1_blocks(const KeyRoom& room, FlatTensor<uint8_t>& values, TensorOf<int32_t>& indices,
                        const CroutonTensor<uint8_t>& in) {
  return select_codes<kDirection>(room, values, indices, in, 1);
}

constexpr Direction kLargest = Direction::kLargest, kSmallest = Direction::kSmallest;

template <auto kFunction>
constexpr const OpFunction& kRows = compiled_op<kFunction, topk::plan_row_room>;

constexpr OpVariant kVariants[] = {
    {kRows<top_codes<kLargest, Count::kK>>,
     {"{Top256,Top256.tcm,Top256_N128,Top256_N128.tcm}@{f,F}B.{f,F}i.{f,F}B.fi"},
     op_flags::kVector},
    {kRows<top_codes<kSmallest, Count::kK>>,
     {"{Top256_smallest,Top256_N128_smallest}@{f,F}B.{f,F}i.{f,F}B.fi"},
     op_flags::kVector},
    {kRows<top_codes<kLargest, Count::kWholeShortRow>>,
     {"{Top256_N256,Top256_N256.tcm}@{f,F}B.{f,F}i.{f,F}B.fi"},
     op_flags::kVector},
    {kRows<top_codes<kSmallest, Count::kWholeShortRow>>,
     {"Top256_N256_smallest@{f,F}B.{f,F}i.{f,F}B.fi"},
     op_flags::kVector},
    {kRows<top_codes<kLargest, Count::kAtMostDepth>>,
     {"{Top256_N256^010,Top256_N256.tcm^010}@{f,F}B.{f,F}i.{f,F}B.fi"},
     op_flags::kVector},
    {kRows<top_codes<kSmallest, Count::kAtMostDepth>>,
     {"Top256_N256_smallest^010@{f,F}B.{f,F}i.{f,F}B.fi"},
     op_flags::kVector},
    {kRows<top_fixed<kLargest, 1>>, {"Top1@{f,F}B.{f,F}i.{f,F}B"}, op_flags::kVector},
    {kRows<top_fixed<kSmallest, 1>>, {"Top1_smallest@{f,F}B.{f,F}i.{f,F}B"}, op_flags::kVector},
    {kRows<top_fixed<kLargest, 32>>, {"Top32@{f,F}B.{f,F}i.{f,F}B"}, op_flags::kVector},
    {kRows<top_fixed<kSmallest, 32>>, {"Top32_smallest@{f,F}B.{f,F}i.{f,F}B"}, op_flags::kVector},
    {kRows<top1_blocks<kLargest>>, {"{Top1_dLE32.crt,Top1_dLE32.crt.tcm}@{f,F}B.{f,F}i.{c,C}B"}, op_flags::kVector},
    {kRows<top1_blocks<kSmallest>>,
     {"{Top1_small_dLE32.crt,Top1_small_dLE32.crt.tcm}@{f,F}B.{f,F}i.{c,C}B"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
