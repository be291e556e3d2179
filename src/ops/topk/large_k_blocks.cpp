// The pieces from which a host builds a top-k of 8-bit codes with a large k: the k best of one row (TopK.bucket), a
// four-way merge of partial lists, and three operations on lists of indices.
//
// Except where a form says otherwise, these read and write the first row of their tensors: the first elements of the
// data, whatever the batch, height and width. Lists are in the order of every top-k op: best code first, and of equal
// codes the larger index first.

#include <algorithm>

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

constexpr const char* kSource = "topk";

GraphStatus too_small(int line, const char* what, size_t needed) {
  return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, line, "%s holds fewer than %zu entries\n", what, needed);
}

KeyRoom plan_bucket(Tensor& values, Tensor&, Tensor&, const Tensor& in) {
  return {WorkArea<topk::RankKey>(
      topk::room_for(topk::stored_min(values.element_count(), values), topk::stored_min(in.dim(3), in)))};
}

// The k best codes of the first row. A row shorter than k is followed by fillers: code 0 (255 in the smallest form)
// at index 0. The bucket store is the host's room for the counting selection; this one needs none of it, but a store
// that could not hold 256 k words would have been overrun, so it is refused.
template <Direction kDirection>
GraphStatus topk_bucket(const KeyRoom& room, FlatTensor<uint8_t>& values, TensorOf<int32_t>& indices,
                        TensorOf<int32_t>& store, const FlatTensor<uint8_t>& in, const TensorOf<int32_t>& k_tensor) {
  const std::optional<int32_t> k = topk::read_count(k_tensor);
  if (!k) return KIVRA_FAIL(GraphStatus::BadInput, kSource, __LINE__, "top-k has no k\n");
  if (*k <= 0) return GraphStatus::Ok;
  const size_t n = static_cast<size_t>(*k);
  if (values.element_count() < n) return too_small(__LINE__, "bucket top-k values", n);
  if (indices.element_count() < n) return too_small(__LINE__, "bucket top-k indices", n);
  if (store.element_count() < 256 * n) return too_small(__LINE__, "bucket store", 256 * n);
  const size_t depth = topk::first_row_length(in);
  BestKeys best(room.keys.part(OsS{}), n);
  topk::offer_row(best, in.data(), depth, [](uint8_t code) { return topk::rank_of_code(code, kDirection); });
  const uint8_t filler = kDirection == Direction::kLargest ? 0 : 255;
  topk::put_results(best.finish(), n, [&](size_t i, std::optional<uint32_t> index) {
    values.data()[i] = index ? in.data()[*index] : filler;
    indices.data()[i] = index ? static_cast<int32_t>(*index) : 0;
  });
  return GraphStatus::Ok;
}

// Four lists of n (the depth of the first), each in order with indices of its own slice, into one: the best head
// goes first, list 3 before 2 before 1 before 0 on equal codes, its index offset by its number times the stride.
template <Direction kDirection>
GraphStatus topk_merge(FlatTensor<uint8_t>& values, TensorOf<int32_t>& indices, const TensorOf<int32_t>& stride_tensor,
                       const FlatTensor<uint8_t>& values0, const TensorOf<int32_t>& indices0,
                       const FlatTensor<uint8_t>& values1, const TensorOf<int32_t>& indices1,
                       const FlatTensor<uint8_t>& values2, const TensorOf<int32_t>& indices2,
                       const FlatTensor<uint8_t>& values3, const TensorOf<int32_t>& indices3) {
  const std::optional<int32_t> stride = topk::read_count(stride_tensor);
  if (!stride) return KIVRA_FAIL(GraphStatus::BadInput, kSource, __LINE__, "top-k merge has no stride\n");
  const size_t n = values0.dim(3);
  const FlatTensor<uint8_t>* codes[] = {&values0, &values1, &values2, &values3};
  const TensorOf<int32_t>* places[] = {&indices0, &indices1, &indices2, &indices3};
  for (size_t j = 0; j < 4; ++j) {
    if (codes[j]->element_count() < n || places[j]->element_count() < n) return too_small(__LINE__, "a merged list", n);
  }
  if (values.element_count() < n || indices.element_count() < n) return too_small(__LINE__, "the merged list", n);
  size_t heads[4] = {};
  for (size_t i = 0; i < n; ++i) {
    size_t chosen = 3;
    for (size_t j = 3; j-- > 0;) {
      const uint8_t a = codes[j]->data()[heads[j]], b = codes[chosen]->data()[heads[chosen]];
      if (kDirection == Direction::kLargest ? a > b : a < b) chosen = j;
    }
    values.data()[i] = codes[chosen]->data()[heads[chosen]];
    const uint32_t offset = static_cast<uint32_t>(chosen) * static_cast<uint32_t>(*stride);
    indices.data()[i] = static_cast<int32_t>(static_cast<uint32_t>(places[chosen]->data()[heads[chosen]]) + offset);
    ++heads[chosen];
  }
  return GraphStatus::Ok;
}

// Every row's entries that are not -1, followed by zeros in place of the -1 entries.
GraphStatus preprocess_duplicate(TensorOf<int32_t>& out, const TensorOf<int32_t>& in) {
  if (!topk::rows_fit(out, in, in.dim(3))) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__, "index lists do not fit their output\n");
  }
  const size_t depth = in.dim(3);
  topk::for_each_row(in, [&](topk::RowPlace place, size_t row) {
    const int32_t* from = in.data() + row * depth;
    int32_t* to = out.data() + topk::row_start(out, place);
    const size_t kept = static_cast<size_t>(std::count_if(from, from + depth, [](int32_t i) { return i != -1; }));
    std::copy_n(from, kept, to);
    std::fill(to + kept, to + depth, 0);
  });
  return GraphStatus::Ok;
}

// The selected indices, up to the first position whose mask code is 0; from there on the tie candidates, largest
// index first. A position with no tie candidate left gets -1.
GraphStatus largek_postprocess(TensorOf<int32_t>& out, const TensorOf<int32_t>& ties, const FlatTensor<uint8_t>& mask,
                               const TensorOf<int32_t>& selected) {
  const size_t depth = topk::first_row_length(mask);
  if (depth == 0) return GraphStatus::Ok;
  if (selected.element_count() < depth) return too_small(__LINE__, "the selected indices", depth);
  if (out.element_count() < depth) return too_small(__LINE__, "the output", depth);
  const uint8_t* codes = mask.data();
  const size_t open = codes[depth - 1] != 0 ? depth : static_cast<size_t>(std::find(codes, codes + depth, 0) - codes);
  std::copy_n(selected.data(), open, out.data());
  const int32_t* tie = ties.data();
  const size_t tie_count = topk::first_row_length(ties);
  size_t remaining = static_cast<size_t>(std::count_if(tie, tie + tie_count, [](int32_t i) { return i != -1; }));
  for (size_t i = open; i < depth; ++i) out.data()[i] = remaining > 0 ? tie[--remaining] : -1;
  return GraphStatus::Ok;
}

std::optional<size_t> position(int32_t stored, size_t size) {
  const int32_t index = truncate_to<int32_t>(static_cast<float>(stored));
  if (index < 0 || static_cast<size_t>(index) >= size) return std::nullopt;
  return static_cast<size_t>(index);
}

GraphStatus bad_position(int line, int32_t stored) {
  return KIVRA_FAIL(GraphStatus::BadInput, kSource, line, "index %d lies outside the table's row\n", stored);
}

// output[i] = table[positions[i]] over the first row; the "^010" form does so in every row, each tensor with its own
// sizes.
template <bool kEveryRow>
GraphStatus indices_indirection(TensorOf<int32_t>& out, const TensorOf<int32_t>& positions,
                                const TensorOf<int32_t>& table) {
  const size_t depth = positions.dim(3);
  if (!kEveryRow) {
    const size_t row_size = topk::first_row_length(table);
    if (out.element_count() < depth || positions.element_count() < depth) {
      return too_small(__LINE__, "the output of an indirection", depth);
    }
    for (size_t i = 0; i < depth; ++i) {
      if (!position(positions.data()[i], row_size)) return bad_position(__LINE__, positions.data()[i]);
    }
    // The positions are read again as they are used: where the output lies over them, an earlier write may have
    // changed one since it was checked.
    for (size_t i = 0; i < depth; ++i) {
      const std::optional<size_t> at = position(positions.data()[i], row_size);
      if (!at) return bad_position(__LINE__, positions.data()[i]);
      out.data()[i] = table.data()[*at];
    }
    return GraphStatus::Ok;
  }
  const size_t row_size = table.dim(3);
  if (!topk::rows_fit(out, positions, depth) || !topk::rows_fit(table, positions, 0)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__, "an indirection's tensors lack rows\n");
  }
  for (size_t i = 0; i < positions.element_count(); ++i) {
    if (!position(positions.data()[i], row_size)) return bad_position(__LINE__, positions.data()[i]);
  }
  std::optional<int32_t> changed;
  topk::for_each_row(positions, [&](topk::RowPlace place, size_t row) {
    const int32_t* from = positions.data() + row * depth;
    const int32_t* source = table.data() + topk::row_start(table, place);
    int32_t* to = out.data() + topk::row_start(out, place);
    for (size_t d = 0; d < depth && !changed; ++d) {
      if (const std::optional<size_t> at = position(from[d], row_size)) {
        to[d] = source[*at];
      } else {
        changed = from[d];
      }
    }
  });
  return changed ? bad_position(__LINE__, *changed) : GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<topk_bucket<Direction::kLargest>, plan_bucket>, {"TopK.bucket@{f,F}B.{fi,Fi}*2.fB.fi"}},
    {compiled_op<topk_bucket<Direction::kSmallest>, plan_bucket>, {"TopK_smallest.bucket@{f,F}B.{fi,Fi}*2.fB.fi"}},
    {op<topk_merge<Direction::kLargest>>, {"TopK_merge@{f,F}B.fi*2.fB.fi.fB.fi.fB.fi.fB.fi"}},
    {op<topk_merge<Direction::kSmallest>>, {"TopK_merge_smallest@{f,F}B.fi*2.fB.fi.fB.fi.fB.fi.fB.fi"}},
    {op<preprocess_duplicate>, {"TopK_preprocess_duplicate@{fi,Fi}*2"}},
    {op<largek_postprocess>, {"TopK_postprocess@{fi*2.fB.fi,Fi*2.fB.Fi,fi*2.FB.fi,Fi*2.FB.Fi}"}},
    {op<indices_indirection<false>>, {"TopK_indices_indirection@{fi,Fi}*3"}},
    {op<indices_indirection<true>>, {"TopK_indices_indirection^010@{fi,Fi}*3"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
