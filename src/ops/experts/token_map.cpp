// The ops that write and cut rows of the token map: the builder of the whole map from a router's choices, the copy of
// one expert's row, the count of a row and a chunk of it; and the hint that marks where a layer's choices are known.
#include "ops/experts/token_map.h"

#include <algorithm>
#include <cstring>

#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/graph_handle.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra::experts {

// The contiguity test comes first because callers index the result as one row-major run, which a
// tensor split over several buffers can't give. The span is cut to exactly `words`, so its size()
// is the number asked for and not the size of the storage; the row readers rely on that.
std::optional<std::span<const int32_t>> stored_words(const Tensor& tensor, size_t words) {
  if (!tensor.layout().is_contiguous()) return std::nullopt;
  const auto span = try_parameter_span<int32_t>(tensor, words);
  if (!span) return std::nullopt;
  return span->first(words);
}

std::optional<std::span<int32_t>> writable_words(Tensor& tensor, size_t words) {
  if (!tensor.layout().is_contiguous()) return std::nullopt;
  const auto span = try_writable_span<int32_t>(tensor, words);
  if (!span) return std::nullopt;
  return span->first(words);
}

// Counts mostly come from the count op, as a flat word, and are read at every execution of every expert's op.
int32_t scalar_count(const Tensor& tensor) {
  // An Int32 word in a flat tensor is loaded straight from its first bytes, with no alignment
  // needed. Other types and layouts take the general conversion below, and a value that can't be
  // read counts as 0.
  if (tensor.dtype() == DType::Int32 && tensor.is_flat() && tensor.element_count() != 0) {
    return load_unaligned<int32_t>(tensor.raw_data());
  }
  return try_scalar<int32_t>(tensor).value_or(0);
}

// Keeps the address and not the value, so a count that changes between executions is still seen,
// as long as its buffer stays in place. When the test fails the pointer stays null, and `read`
// goes through `scalar_count`.
CountWord::CountWord(const Tensor& count) {
  if (count.dtype() == DType::Int32 && count.is_flat() && count.prepared_shape().element_count() != 0) {
    word_ = count.raw_data();
  }
}

namespace {

constexpr const char* kMapSource = "moe_token_map_all";
constexpr const char* kGatherSource = "moe_gather";

// A router's choices: top_k expert numbers for each token, token-major.
struct Choices {
  size_t tokens;
  size_t top_k;
};

// Dimension 2 gives the tokens and dimension 3 the choices of a token. A rank 3 tensor therefore
// has one choice per token, and a lower rank counts as one token with one choice.
Choices choices_of(const Tensor& indices) {
  const size_t rank = indices.rank();
  return {rank >= 3 ? indices.dim(2) : 1, rank >= 4 ? indices.dim(3) : 1};
}

GraphStatus build_token_map(FlatTensor<int32_t>& out, const Tensor& indices, OsS slice) {
  const Choices choices = choices_of(indices);
  const size_t experts = out.dim(2), row_len = out.dim(3);
  if (experts == 0 || row_len == 0) return GraphStatus::Ok;
  // One word has room for the header but not for a single entry.
  if (row_len == 1) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kMapSource, 72,
                      "MoeBuildTokenMapAll: row_len=%zu too small for header+entries\n", row_len);
  }
  // Token numbers and counts have 16 bits in the map; beyond them a header or an entry would name the wrong one.
  if (choices.tokens > kMostTokens || experts > kMostExperts || row_len > kMostRowWords) {
    // At these limits the fullest row has 65534 entries, stored in the header as 65535, the
    // largest value of its low 16 bits, and the largest expert plus one still fits above them
    // without reaching the sign.
    return KIVRA_FAIL(GraphStatus::Unsupported, kMapSource, 78,
                      "MoeBuildTokenMapAll: tokens=%zu experts=%zu row_len=%zu exceed the map's 16-bit fields\n",
                      choices.tokens, experts, row_len);
  }
  // The work is divided by expert. A slice scans all the choices but writes just its own rows, so
  // two slices never touch the same word.
  const IndexRange mine = slice_range(experts, slice);
  if (mine.empty()) return GraphStatus::Ok;
  const auto map = writable_words(out, experts * row_len);
  if (!map) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kMapSource, 86,
                      "MoeBuildTokenMapAll: output must be flat-addressable\n");
  }
  const std::span<int32_t> rows = map->subspan(mine.first * row_len, mine.size() * row_len);
  std::ranges::fill(rows, kEmptyWord);
  // Takes the expert's number in the whole map; one below mine.first would wrap the subtraction.
  const auto row_of = [&](size_t expert) { return rows.subspan((expert - mine.first) * row_len, row_len); };

  const size_t listed = choices.tokens * choices.top_k;
  // Without choices the rows still get headers, so that a reader finds the expert's number with a
  // count of 0. The indices need not be addressable in this case.
  if (listed == 0) {
    for (const size_t expert : mine) row_of(expert)[0] = header_word(static_cast<int64_t>(expert), 0);
    return GraphStatus::Ok;
  }
  const auto words = stored_words(indices, listed);
  if (!words) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kMapSource, 100,
                      "MoeBuildTokenMapAll: topk_indices must be flat-addressable\n");
  }
  // Word 0 of each row counts its entries until the header replaces it. A full row drops later tokens.
  for (const size_t expert : mine) row_of(expert)[0] = 0;
  // Tokens form the outer loop, which gives the entries their ascending token order. With two
  // tokens, top_k 2 and choices 1,0,1,2, row 1 becomes -131075, 0, 1 and row 2 becomes -196610,
  // 65537.
  for (size_t token = 0; token < choices.tokens; ++token) {
    for (size_t k = 0; k < choices.top_k; ++k) {
      const int32_t expert = (*words)[token * choices.top_k + k];
      // The sign is tested before the cast, since a negative number would turn into a huge size.
      // Choices outside this slice's range are passed over.
      if (expert < 0 || static_cast<size_t>(expert) < mine.first || static_cast<size_t>(expert) >= mine.last) continue;
      const std::span<int32_t> row = row_of(expert);
      if (static_cast<size_t>(row[0]) == row_len - 1) continue;
      // The counter is raised first, so the first entry lands in word 1, behind the header.
      row[++row[0]] = entry_word(static_cast<uint32_t>(token), static_cast<uint32_t>(k));
    }
  }
  // This must follow the scan, because the header overwrites the running count that it is made
  // from.
  for (const size_t expert : mine) {
    row_of(expert)[0] = header_word(static_cast<int64_t>(expert), static_cast<uint64_t>(row_of(expert)[0]));
  }
  KIVRA_DEBUG(kMapSource, 131,
              "MoeBuildTokenMapAll: tokens=%zu top_k=%zu experts=[%zu,%zu) of %zu row_len=%zu slices=%u\n",
              choices.tokens, choices.top_k, mine.first, mine.last, experts, row_len, slice.slice_count());
  return GraphStatus::Ok;
}

GraphStatus copy_token_map_row(FlatTensor<int32_t>& out, const Tensor& map, const Tensor& expert_id) {
  const int32_t id = scalar_count(expert_id);
  const size_t experts = map.dim(2), row_len = map.dim(3);
  const size_t out_len = out.dim(3);
  if (out_len == 0) return GraphStatus::Ok;
  const auto rows = stored_words(map, experts * row_len);
  const auto to = writable_words(out, out_len);
  if (!rows || !to) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kMapSource, 160,
                      "MoeTokenMapRow: both tensors must be flat-addressable\n");
  }
  // Filling before the copy leaves empty words behind a row shorter than the output. A negative id
  // leaves nothing else, and a first word of -1 decodes as a header with no entries and no expert.
  std::ranges::fill(*to, kEmptyWord);
  if (id < 0 || static_cast<size_t>(id) >= experts || row_len == 0) {
    if (id >= 0) (*to)[0] = header_word(id, 0);
    return GraphStatus::Ok;
  }
  // A shorter output cuts entries but keeps the header as it was. `read_head` limits the count to
  // the words present: a header stating 5 in a row of 4 words reads as 3.
  const size_t copied = std::min(row_len, out_len);
  std::ranges::copy(rows->subspan(id * row_len, copied), to->begin());
  KIVRA_DEBUG(kMapSource, 189, "MoeTokenMapRow: expert_id=%d row_len=%zu copied=%zu\n", id, row_len, copied);
  return GraphStatus::Ok;
}

GraphStatus refuse_row(const char* op) {
  return KIVRA_FAIL(GraphStatus::Unsupported, kGatherSource, 40, "%s: row must be flat-addressable Int32 words\n", op);
}

GraphStatus count_tokens(FlatTensor<int32_t>& out, const Tensor& row, const Tensor& fallback) {
  const int32_t given = scalar_count(fallback);
  const auto words = row_words(row);
  if (!words) return refuse_row("MoeTokenMapCount");
  const auto to = writable_words(out, 1);
  if (!to) return GraphStatus::ShapeMismatch;
  const RowHead head = read_head(*words);
  // A header's count wins over the fallback operand. For a headerless row of 8 words, a fallback
  // of 5 gives 5, 20 gives 8, and 0 or less gives all 8.
  const size_t count = head.entries_or(given > 0 ? given : static_cast<int64_t>(words->size()));
  (*to)[0] = static_cast<int32_t>(count);
  KIVRA_DEBUG(kGatherSource, 61, "MoeTokenMapCount: count=%d len=%zu header=%d\n", static_cast<int>(count),
              words->size(), head.has_header ? 1 : 0);
  return GraphStatus::Ok;
}

GraphStatus chunk_tokens(FlatTensor<int32_t>& out, const Tensor& row, const Tensor& start, const Tensor& size) {
  const int32_t first = scalar_count(start), wanted = scalar_count(size);
  const size_t out_len = out.dim(3);
  if (out_len == 0) return GraphStatus::Ok;
  const auto words = row_words(row);
  if (!words) return refuse_row("MoeTokenMapChunk");
  // There is no fallback operand here, so a row without a header counts all its words as entries.
  const RowHead head = read_head(*words);
  const size_t skip = static_cast<size_t>(std::max(first, 0));
  // Taking the maximum before subtracting keeps a start beyond the end from wrapping. With 10
  // entries, start 8, size 4 and 6 output words, the minimum of 2, 4 and 5 is 2; start 12 gives 0.
  // One output word is kept for the header.
  const size_t count =
      std::min({std::max(head.count, skip) - skip, static_cast<size_t>(std::max(wanted, 0)), out_len - 1});
  if (const auto to = writable_words(out, out_len)) {
    std::ranges::fill(*to, kEmptyWord);
    (*to)[0] = header_word(head.expert, count);
    // Entries are copied as they are, so they keep their token numbers from the whole list and
    // don't restart at the chunk.
    std::ranges::copy(words->subspan(head.first + skip, count), to->begin() + 1);
  }
  KIVRA_DEBUG(kGatherSource, 98, "MoeTokenMapChunk: start=%d size=%d total=%zu -> n=%zu out_len=%zu\n", first, wanted,
              head.count, count, out_len);
  return GraphStatus::Ok;
}

// The router's choices pass unchanged; the layer number is only for whoever reads the graph.
template <typename Layer>
GraphStatus pass_expert_hint(FlatTensor<int32_t>& out, const FlatTensor<int32_t>& experts, const Layer&, GraphHandle&) {
  // When both share a buffer there is nothing to copy, and memcpy doesn't allow overlapping
  // ranges.
  if (out.data() == experts.data()) return GraphStatus::Ok;
  const size_t bytes = experts.total_storage_bytes();
  if (out.total_storage_bytes() < bytes) return GraphStatus::ShapeMismatch;
  if (bytes != 0) std::memcpy(out.data(), experts.data(), bytes);
  return GraphStatus::Ok;
}

constexpr uint32_t kVector = op_flags::kVector;

// The hint is registered in two forms because its layer operand may be a flat tensor or a typed
// scalar; neither form reads it.
constexpr OpVariant kVariants[] = {
    {op<build_token_map>, {"MoeBuildTokenMapAll@fi.t"}, kVector},
    {op<copy_token_map_row>, {"MoeTokenMapRow@fi.t*2"}, kVector},
    {op<count_tokens>, {"MoeTokenMapCount@fi.t*2"}, kVector},
    {op<chunk_tokens>, {"MoeTokenMapChunk@fi.t*3"}, kVector},
    {op<pass_expert_hint<FlatTensor<int32_t>>>, {"*ExpertHint@fi*3", "*ExpertHint@Fi*2.fi"}, kVector},
    {op<pass_expert_hint<TensorSclrDT<DType::Int32>>>, {"*ExpertHint@fi*2.ni", "*ExpertHint@Fi*2.ni"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::experts
