// A scatter of depth rows run as a gather: ScatterNdRevTbl builds, from (row, column) tuples, the table that names for
// each output row the tuple that lands on it (or -1), and ScatterNdRev fetches every output row through such a table
// from the update rows, or fills it.
#include <cstdint>
#include <cstring>
#include <optional>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

std::span<std::byte> storage_of(Tensor& tensor) {
  return {static_cast<std::byte*>(tensor.raw_data()), tensor.element_count() * tensor.element_bytes()};
}

bool is_flat_buffer(const Tensor& tensor) {
  return tensor.rank() == 4 && tensor.layout().is_flat() && tensor.blocktab_len() == 1;
}

// table entry (c0 - base) * T2 + c1 = the number of the last tuple (c0, c1) with base <= c0 < base + T1 and
// 0 <= c1 < T2, where T1 and T2 are the table's dimensions 1 and 2 and base is word 1 of the parameters; every other
// entry of the T0 x T1 x T2 is -1.
GraphStatus build_inverse_table(Tensor& table, const Tensor& tuples, const Tensor& parameters) {
  const std::optional<int32_t> base = try_scalar<int32_t>(parameters, 1);
  if (!base || !is_flat_buffer(table) || tuples.type().is_shape()) return GraphStatus::ShapeMismatch;
  const size_t rows = table.dim(1), columns = table.dim(2), entries = table.dim(0) * rows * columns;
  const std::optional<std::span<int32_t>> words = try_writable_span<int32_t>(table, entries);
  if (!words) return GraphStatus::ShapeMismatch;
  std::fill_n(words->begin(), entries, -1);
  if (entries == 0) return GraphStatus::Ok;  // an empty table, whatever its rows and columns say
  const IndexReader pairs(tuples);
  const size_t count = pairs.size() / 2;
  if (count > static_cast<size_t>(INT32_MAX)) return GraphStatus::ShapeMismatch;
  std::array<int64_t, 512> values;
  for (size_t first = 0; first < count; first += values.size() / 2) {
    const size_t block = std::min(values.size() / 2, count - first);
    pairs.read(2 * first, {values.data(), 2 * block});
    for (size_t k = 0; k < block; ++k) {
      const int64_t row = values[2 * k] - *base, column = values[2 * k + 1];
      if (row < 0 || static_cast<uint64_t>(row) >= rows || column < 0 || static_cast<uint64_t>(column) >= columns) {
        continue;
      }
      (*words)[static_cast<size_t>(row) * columns + static_cast<size_t>(column)] = static_cast<int32_t>(first + k);
    }
  }
  return GraphStatus::Ok;
}

// The same element by element, each value requantized into the output's encoding.
void scatter_values_through_table(Tensor& out, const Tensor& fill, const IndexReader& table, const Tensor& source,
                                  size_t source_rows) {
  const size_t depth = out.dim(3);
  const ElementCopy take(out, source), fill_with(out, fill);
  for (size_t row = 0; row < table.size(); ++row) {
    const int64_t named = table[row];
    const bool found = named >= 0 && static_cast<uint64_t>(named) < source_rows;
    for (size_t e = 0; e < depth; ++e) {
      if (found) {
        take(row * depth + e, static_cast<size_t>(named) * depth + e);
      } else {
        fill_with(row * depth + e, 0);
      }
    }
  }
}

// out row r = source row table[r], or the fill's first element throughout where the entry is -1 or names no source
// row; where the fill or the source lies in another encoding than the output's, their values are requantized. The
// table must hold an entry for each output row.
GraphStatus scatter_through_table(Tensor& out, const Tensor& fill, const Tensor& table, const Tensor& source) {
  if (!is_flat_buffer(out) || !is_flat_buffer(source) || fill.element_count() == 0 || table.type().is_shape() ||
      fill.element_bytes() != out.element_bytes() || source.element_bytes() != out.element_bytes()) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t depth = out.dim(3), count = out.dim(0) * out.dim(1) * out.dim(2);
  const size_t row_bytes = depth * out.element_bytes();
  if (table.element_count() < count) return GraphStatus::ShapeMismatch;
  const size_t source_rows = depth == 0 ? 0 : source.element_count() / depth;
  const std::span<const std::byte> pattern(static_cast<const std::byte*>(fill.element_addr(size_t{0})),
                                           fill.element_bytes());
  if (!same_encoding(out, fill) || !same_encoding(out, source)) {
    scatter_values_through_table(out, fill, IndexReader(table).first(count), source, source_rows);
    return GraphStatus::Ok;
  }
  const auto rows = RowTable::in(storage_of(out), 1, count, row_bytes, count * row_bytes);
  const auto updates = RowTable::in(storage_of(const_cast<Tensor&>(source)), 1, source_rows, row_bytes, 0);
  if (!rows || !updates) return GraphStatus::ShapeMismatch;
  return gather_rows(*rows, *updates, IndexReader(table).first(count), {.on_bad = BadIndex::kFill, .fill = pattern})
      .status;
}

constexpr OpVariant kVariants[] = {
    {op<build_inverse_table>, {"ScatterNdRevTbl@Fi*2.fi"}, op_flags::kVector},
    {op<scatter_through_table>,
     {"ScatterNdRev@f{B,H,e}*2.{f,F}i.{f,F}$1"},
     op_flags::kVector,
     // Placements with the output in VTCM, under both names.
     {"ScatterNdRev{@,.tcm@}F{B,H,e}.f$2.{f,F}i.{f,F}$2"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
