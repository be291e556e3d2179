// The engine that runs a transpose control record: a strategy and up to five nested loops of strided byte moves that
// the host worked out from a permutation and a shape.
//
//   word 0        strategy, 1 to 6
//   word 1        rows in use: row 4 takes part when above 3, row 5 when 5
//   words 2, 4, 5 the outer loop: count, input stride, output stride
//   word 3        bytes of a single copy (strategy 1)
//   words 6 to 20 rows 1 to 5, innermost first: count, input stride, output stride; row 1's count is a byte length
//                 (an element's size in strategies 4 to 6), and its strides are not used
//
// Before anything moves, the bytes that each side touches are worked out; a record that reaches outside either side's
// memory is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/graph_status.h"

namespace kivra {

inline constexpr size_t kTransposeEngineWords = 21;
using TransposeWords = std::array<int32_t, kTransposeEngineWords>;

// Memory that one side of a record may touch, and where the record's first byte lies in it.
struct TransposeSide {
  std::span<std::byte> memory;
  ptrdiff_t start = 0;
};

// Ok; Failed for a bad strategy, an interleave of other than 2, 3 or 4 planes, or bytes outside a side.
GraphStatus execute_transpose(const TransposeWords& record, const TransposeSide& out, const TransposeSide& in);

// The part of a record that slice `index` of `count` runs, and how far it moves each side; `empty` when it has none.
struct TransposeShare {
  TransposeWords record;
  ptrdiff_t out_offset = 0, in_offset = 0;
  bool empty = false;
};

// The largest of rows 2 and above of a strided or blocked record is shared out, slice i taking [m i / k, m (i + 1) / k)
// with k the smaller of the slice count and 10. A record that cannot be shared runs whole in slice 0.
TransposeShare share_of(const TransposeWords& record, uint32_t index, uint32_t count);

}  // namespace kivra
