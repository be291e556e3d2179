// Top-k of 16-bit elements, unsigned codes or float16 values: exactly 64 results a row (topk_16_k64), k of them for k
// up to 128 (topk_16_k64to128), and up to any number from one long row of codes (topk_16_large_k).
//
// A row shorter than its results is completed after its own entries with the form's filler:
//
//   form                     value      index
//   codes, largest           0          0
//   codes, smallest          65535      depth - 65535
//   float16, largest         -infinity  0
//   float16, smallest        +infinity  depth
//
// topk_16_large_k writes its results in whole groups of 64, ceil(k / 64) of them (one for k from -62 to 0, none
// below), the fillers there being (0, 0). Its scratch output is the host's room for a working copy of the row, which
// this selection does not need.

#include <bit>

#include "kernels/float16.h"
#include "ops/topk/best_keys.h"
#include "ops/topk/row_results.h"
#include "ops/topk/rows.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using topk::Direction;
using topk::KeyRoom;
using topk::RowPlace;

constexpr const char* kSource = "topk_16";

template <typename Element, Direction kDirection>
constexpr RankedBits kRanked = std::is_same_v<Element, Float16>
                                   ? (kDirection == Direction::kLargest ? RankedBits::kHalves
                                                                        : RankedBits::kHalvesSmallest)
                                   : (kDirection == Direction::kLargest ? RankedBits::kCodes
                                                                        : RankedBits::kCodesSmallest);

struct Filler {
  uint16_t bits;
  int32_t index;
};

template <typename Element, Direction kDirection>
Filler filler_for(size_t depth) {
  const auto d = static_cast<int32_t>(depth);
  if constexpr (std::is_same_v<Element, Float16>) {
    return kDirection == Direction::kLargest ? Filler{0xFC00, 0} : Filler{0x7C00, d};
  } else {
    return kDirection == Direction::kLargest ? Filler{0, 0} : Filler{0xFFFF, d - 65535};
  }
}

// The n best of the row at `row`, written to `values` and `indices` from their starts.
template <typename Element, Direction kDirection>
void best_of_row(const KeyRoom& room, const Element* row, size_t depth, size_t n, Element* values, int32_t* indices,
                 uint32_t* guess) {
  const auto kept = topk::best_of_row_bits(room.keys.part(OsS{}), reinterpret_cast<const uint16_t*>(row), depth,
                                           kRanked<Element, kDirection>, n, guess);
  const Filler filler = filler_for<Element, kDirection>(depth);
  topk::put_results(kept, n, [&](size_t i, std::optional<uint32_t> index) {
    values[i] = index ? row[*index] : std::bit_cast<Element>(filler.bits);
    indices[i] = index ? static_cast<int32_t>(*index) : filler.index;
  });
}

template <typename Element, Direction kDirection>
GraphStatus best_of_rows(const KeyRoom& room, FlatTensor<Element>& values, TensorOf<int32_t>& indices,
                         const FlatTensor<Element>& in, size_t n) {
  if (!topk::rows_fit(values, in, n) || !topk::rows_fit(indices, in, n)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__,
                      "top-k outputs do not hold %zu entries in every row\n", n);
  }
  const size_t depth = in.dim(3);
  uint32_t guess = 0;
  topk::for_each_row(in, [&](RowPlace place, size_t row) {
    best_of_row<Element, kDirection>(room, in.data() + row * depth, depth, n,
                                     values.data() + topk::row_start(values, place),
                                     indices.data() + topk::row_start(indices, place), &guess);
  });
  return GraphStatus::Ok;
}

template <Direction kDirection, typename Element>
GraphStatus topk_k64(const KeyRoom& room, FlatTensor<Element>& values, TensorOf<int32_t>& indices,
                     const FlatTensor<Element>& in) {
  return best_of_rows<Element, kDirection>(room, values, indices, in, 64);
}

template <Direction kDirection, typename Element>
GraphStatus topk_k64to128(const KeyRoom& room, FlatTensor<Element>& values, TensorOf<int32_t>& indices,
                          const FlatTensor<Element>& in, const TensorOf<int32_t>& k_tensor) {
  const std::optional<int32_t> k = topk::read_count(k_tensor);
  if (!k || *k < 1 || *k > 128) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__, "topk_16_k64to128 serves k from 1 to 128\n");
  }
  return best_of_rows<Element, kDirection>(room, values, indices, in, static_cast<size_t>(*k));
}

KeyRoom plan_large_k(Tensor& values, Tensor&, Tensor&, const Tensor& in) {
  const size_t n = topk::stored_min(values.element_count(), values);
  return {WorkArea<topk::RankKey>(topk::room_for(n, topk::stored_min(in.dim(3), in)))};
}

GraphStatus topk_large_k(const KeyRoom& room, FlatTensor<uint16_t>& values, TensorOf<int32_t>& indices,
                         FlatTensor<uint16_t>&, const FlatTensor<uint16_t>& in, const TensorOf<int32_t>& k_tensor) {
  const std::optional<int32_t> k = topk::read_count(k_tensor);
  if (!k) return KIVRA_FAIL(GraphStatus::BadInput, kSource, __LINE__, "top-k has no k\n");
  const int64_t groups = (int64_t{*k} - 1) / 64 + 1;  // in 64 bits, so that the least k does not wrap
  if (groups <= 0) return GraphStatus::Ok;
  const size_t n = static_cast<size_t>(groups) * 64;
  if (values.element_count() < n || indices.element_count() < n) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__, "top-k outputs hold fewer than %zu entries\n", n);
  }
  const size_t depth = topk::first_row_length(in);
  uint32_t no_guess = 0;
  const auto kept = topk::best_of_row_bits(room.keys.part(OsS{}), in.data(), depth, RankedBits::kCodes, n, &no_guess);
  topk::put_results(kept, n, [&](size_t i, std::optional<uint32_t> index) {
    values.data()[i] = index ? in.data()[*index] : 0;
    indices.data()[i] = index ? static_cast<int32_t>(*index) : 0;
  });
  return GraphStatus::Ok;
}

constexpr Direction kLargest = Direction::kLargest, kSmallest = Direction::kSmallest;

template <auto kFunction>
constexpr const OpFunction& kRows = compiled_op<kFunction, topk::plan_row_room>;

constexpr OpVariant kVariants[] = {
    {kRows<topk_k64<kLargest, uint16_t>>, {"{topk_16_k64,topk_16_k64^010}@{f,F}H.{f,F}i.{f,F}H"}, op_flags::kVector},
    {kRows<topk_k64<kLargest, Float16>>, {"topk_16_k64@{f,F}e.{f,F}i.{f,F}e"}, op_flags::kVector},
    {kRows<topk_k64<kSmallest, uint16_t>>, {"topk_16_k64_smallest@{f,F}H.{f,F}i.{f,F}H"}, op_flags::kVector},
    {kRows<topk_k64<kSmallest, Float16>>, {"topk_16_k64_smallest@{f,F}e.{f,F}i.{f,F}e"}, op_flags::kVector},
    {kRows<topk_k64to128<kLargest, uint16_t>>, {"topk_16_k64to128@{f,F}H.{f,F}i.{f,F}H.fi"}, op_flags::kVector},
    {kRows<topk_k64to128<kLargest, Float16>>, {"topk_16_k64to128@{f,F}e.{f,F}i.{f,F}e.fi"}, op_flags::kVector},
    {kRows<topk_k64to128<kSmallest, uint16_t>>,
     {"topk_16_k64to128_smallest@{f,F}H.{f,F}i.{f,F}H.fi"},
     op_flags::kVector},
    {kRows<topk_k64to128<kSmallest, Float16>>,
     {"topk_16_k64to128_smallest@{f,F}e.{f,F}i.{f,F}e.fi"},
     op_flags::kVector},
    {compiled_op<topk_large_k, plan_large_k>,
     {"{topk_16_large_k,topk_16_large_k.tcm}@{f,F}H.{f,F}i.{f,F}H*2.fi"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
