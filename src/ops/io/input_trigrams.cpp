// The embedding of a sequence of tokens as trigrams: for each token the table rows of the next one, of itself and of
// the one before, side by side. Beyond the ends of the sequence stands a row of padding.
#include <array>
#include <cstring>

#include "ops/io/boundary.h"
#include "ops/io/embedding.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "options/graph_options.h"
#include "platform/dma.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kRowBytes = 128;
// write_trigrams reads tokens 0 and 1 before its loop, so a shorter sequence has no second token
// to read, and embed refuses it.
constexpr size_t kFewestTokens = 2;

struct Trigram {
  static constexpr size_t kBytes = 3 * kRowBytes;

  // The three pointers are borrowed, from the table or from the padding array in write_trigrams,
  // so a trigram must not outlive either.
  const std::byte* next;
  const std::byte* current;
  const std::byte* previous;

  // The trigram of the following token.
  Trigram advanced(const std::byte* new_row) const { return {new_row, next, current}; }

  void write(std::byte* out) const {
    for (const std::byte* row : {next, current, previous}) {
      std::memmove(out, row, kRowBytes);
      out += kRowBytes;
    }
  }
};

// The caller must have checked that count is at least 2 and that out holds 384 bytes for each
// token, as embed does. Each index is checked before its row is looked up, but a bad one past the
// second token is found only after earlier trigrams have been written. For tokens A, B, C, D the
// output is B A pad, C B A, D C B, pad D C.
GraphStatus write_trigrams(std::byte* out, const std::byte* tokens, size_t count, const EmbeddingTable& table,
                           std::byte pad) {
  const int32_t first = read_index<float>(tokens, 0);
  const int32_t second = read_index<float>(tokens, 1);
  if (!table.has_row(first) || !table.has_row(second)) {
    return KIVRA_FAIL(GraphStatus::BadInput, kGatherSource, 624,
                      "bad inputs in BadMobileBertPattern; index pair = %d,%d; range is 0..%d\n", first, second,
                      table.last_index());
  }
  std::array<std::byte, kRowBytes> padding;
  padding.fill(pad);

  Trigram trigram{table.row(second), table.row(first), padding.data()};
  trigram.write(out);
  // Covers the positions with a neighbour on both sides, 1 to count - 2. With two tokens it does
  // not run.
  for (size_t position = 1; position + 1 < count; ++position) {
    const int32_t next = read_index<float>(tokens, position + 1);
    if (!table.has_row(next)) {
      return KIVRA_FAIL(GraphStatus::BadInput, kGatherSource, 636,
                        "bad inputs in BadMobileBertPattern; index = %d; range is 0..%d\n", next, table.last_index());
    }
    // Shifting the pointers means that each further token costs one lookup, not three.
    trigram = trigram.advanced(table.row(next));
    trigram.write(out + position * Trigram::kBytes);
  }
  // The trigram still belongs to position count - 2 here, so one more shift brings in padding as
  // the row after the last token.
  trigram.advanced(padding.data()).write(out + (count - 1) * Trigram::kBytes);
  return GraphStatus::Ok;
}

// With a scratch tensor, the tokens are read from a copy there.
GraphStatus embed(Tensor& out, Tensor* scratch, const Tensor& selector, const Tensor& pad, const Tensor& table,
                  size_t count, GraphHandle& graph) {
  const auto source = BoundaryBuffer::source(graph, selector);
  if (!source) return GraphStatus::BadParameter;
  if (count < kFewestTokens || !source->holds(0, count * kIndexBytes)) return refuse_lookup("indices");
  const auto rows = EmbeddingTable::of(graph, table, kRowBytes);
  if (!rows) return refuse_lookup("table");
  // Ten tokens need 3840 bytes. An output with more room is accepted, and its rest stays
  // unwritten.
  if (count * Trigram::kBytes > out.total_storage_bytes()) return refuse_lookup("output");

  const std::byte* tokens = source->data();
  if (scratch) {
    if (count > scratch->total_storage_elements()) return refuse_lookup("scratch");
    OverlappedDMA(source->dma_flags()).issue_memcpy(scratch->raw_data(), tokens, count * kIndexBytes);
    tokens = static_cast<const std::byte*>(scratch->raw_data());
  }
  return write_trigrams(static_cast<std::byte*>(out.raw_data()), tokens, count, *rows, read_record<std::byte>(pad));
}

GraphStatus trigrams(Tensor& out, const TensorShape<4>& selector, const Tensor& pad, const Tensor& table,
                     const TensorShape<4>& count, GraphHandle& graph) {
  return embed(out, nullptr, selector, pad, table, count.dim(kWidth), graph);
}

GraphStatus trigrams_with_scratch(Tensor& out, Tensor& scratch, const TensorShape<4>& selector, const Tensor& pad,
                                  const Tensor& table, const TensorShape<4>& count, GraphHandle& graph) {
  // Without io_dma_only the scratch tensor goes unused and the tokens are read straight from the
  // source.
  return embed(out, graph.options().io_dma_only ? &scratch : nullptr, selector, pad, table, count.dim(kWidth), graph);
}

constexpr OpVariant kVariants[] = {
    {op<trigrams>, {"{,*}tripleMobileBertPattern.tcm@FB.s4.fi.{f,F}B.s4."}, op_flags::kVector},
    {op<trigrams_with_scratch>, {"*tripleMobileBertPattern.tcm@FB.Ff.s4.fi.{f,F}B.s4."}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
