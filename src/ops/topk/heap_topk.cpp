// TopK and its smallest, 16-bit and DummyOutput forms: the k best elements of every row along depth, best first,
// with their depth indices.
//
// These forms pop a heap of k entries from the back of the row, so a row shorter than k starts with fillers: zero
// entries (the code 0, or the largest code in the smallest forms; 0.0 or -0.0 in the float forms; the output's zero
// in the requantizing form) at index 0, and then the row's own elements. Elements of any type are ranked as floats
// through their interface, and copied as they are stored where the output's encoding is the input's; 8-bit and 16-bit
// codes are ranked as codes and copied unchanged, or requantized, fillers too, where the output's encoding differs.

#include <algorithm>
#include <bit>

#include "kernels/arithmetic.h"
#include "ops/topk/best_keys.h"
#include "ops/topk/rows.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using topk::BestKeys;
using topk::Direction;
using topk::RankKey;
using topk::RowPlace;

constexpr const char* kSource = "topk";

struct HeapRoom {
  WorkArea<RankKey> keys;
};

HeapRoom plan_heap(Tensor& values, const Tensor& in) {
  return {WorkArea<RankKey>(topk::room_for(topk::stored_min(values.dim(3), values), topk::stored_min(in.dim(3), in)))};
}

GraphStatus missing_buffer(int line) {
  return KIVRA_FAIL(GraphStatus::MissingBuffer, kSource, line, "Error: Did not proveded valid buffer pointer\n");
}

GraphStatus rows_refused(int line, size_t k) {
  return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, line, "top-k outputs do not hold %zu entries in every row\n",
                    k);
}

// The shared walk: for every row, the keys of its best k elements, then put(position, key) for the k positions, with
// nothing as the key of a filler. Fillers come first.
template <typename RankAt, typename Put>
void select_rows(const HeapRoom& room, const Tensor& in, size_t k, RankAt rank_at, Put put) {
  const size_t depth = in.dim(3);
  topk::for_each_row(in, [&](RowPlace place, size_t) {
    BestKeys best(room.keys.part(OsS{}), k);
    for (size_t d = 0; d < depth; ++d) best.offer(rank_at(place, d), static_cast<uint32_t>(d));
    const std::span<const RankKey> kept = best.finish();
    const size_t fillers = k - kept.size();
    for (size_t i = 0; i < fillers; ++i) put(place, i, std::optional<uint32_t>{});
    for (size_t i = 0; i < kept.size(); ++i)
      put(place, fillers + i, std::optional<uint32_t>{topk::index_part(kept[i])});
  });
}

// ---- Any type, through floats.

// Tensors of any type must hold their elements: a shape tensor has none to rank or to write.
bool hold_elements(const Tensor& values, const Tensor& in) {
  return values.layout().has_storage() && in.layout().has_storage();
}

template <Direction kDirection>
void select_floats(const HeapRoom& room, Tensor& values, TensorOf<int32_t>& indices, const Tensor& in, size_t k) {
  const float filler = kDirection == Direction::kLargest ? 0.0f : -0.0f;
  const ElementCopy take(values, in);
  const auto value_at = [&](RowPlace p, size_t d) {
    return in.interface().read(in.element_addr(p.b, p.h, p.w, static_cast<Coord>(d)));
  };
  select_rows(
      room, in, k, [&](RowPlace p, size_t d) { return topk::rank_of_float(value_at(p, d), kDirection); },
      [&](RowPlace p, size_t i, std::optional<uint32_t> index) {
        void* value = values.element_addr(p.b, p.h, p.w, static_cast<Coord>(i));
        if (index) {
          take.at(value, in.element_addr(p.b, p.h, p.w, static_cast<Coord>(*index)));
        } else {
          values.interface().write(value, filler);
        }
        indices.data()[topk::row_start(indices, p) + i] = index ? topk::index_through_float(*index) : 0;
      });
}

template <Direction kDirection>
GraphStatus topk_floats(const HeapRoom& room, Tensor& values, TensorOf<int32_t>& indices, const Tensor& in,
                        const TensorOf<int32_t>& k_tensor) {
  const std::optional<int32_t> k = topk::read_count(k_tensor);
  if (!k || *k <= 0) return missing_buffer(__LINE__);
  if (in.dim(0) == 0) return GraphStatus::Ok;
  if (!topk::rows_fit(values, in, *k) || !topk::rows_fit(indices, in, *k) || !hold_elements(values, in)) {
    return rows_refused(__LINE__, *k);
  }
  select_floats<kDirection>(room, values, indices, in, static_cast<size_t>(*k));
  return GraphStatus::Ok;
}

// The scratch output stands in for the heap's memory: k pairs of words.
GraphStatus check_scratch(const Tensor& scratch, int32_t k) {
  if (scratch.raw_data() == nullptr || scratch.element_count() == 0) return missing_buffer(__LINE__);
  const size_t words = 2 * static_cast<size_t>(std::max(k, 0));
  if (scratch.element_count() < words) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, __LINE__, "top-k scratch holds fewer than %zu words\n",
                      words);
  }
  return GraphStatus::Ok;
}

template <Direction kDirection>
GraphStatus topk_floats_given_room(const HeapRoom& room, Tensor& values, TensorOf<int32_t>& indices,
                                   TensorOf<int32_t>& scratch, const Tensor& in, const TensorOf<int32_t>& k_tensor) {
  const std::optional<int32_t> k = topk::read_count(k_tensor);
  if (!k) return missing_buffer(__LINE__);
  if (const GraphStatus status = check_scratch(scratch, *k); failed(status)) return status;
  if (*k <= 0 || in.dim(0) == 0) return GraphStatus::Ok;
  if (!topk::rows_fit(values, in, *k) || !topk::rows_fit(indices, in, *k) || !hold_elements(values, in)) {
    return rows_refused(__LINE__, *k);
  }
  select_floats<kDirection>(room, values, indices, in, static_cast<size_t>(*k));
  return GraphStatus::Ok;
}

// 8-bit codes ranked by their real values and written again in the output's own step and zero offset.
GraphStatus topk_requantized(const HeapRoom& room, FlatTensor<uint8_t>& values, TensorOf<int32_t>& indices,
                             TensorOf<int32_t>& scratch, const FlatTensor<uint8_t>& in,
                             const TensorOf<int32_t>& k_tensor) {
  const std::optional<int32_t> k = topk::read_count(k_tensor);
  if (!k) return missing_buffer(__LINE__);
  if (const GraphStatus status = check_scratch(scratch, *k); failed(status)) return status;
  if (*k <= 0 || in.dim(0) == 0) return GraphStatus::Ok;
  if (!topk::rows_fit(values, in, *k) || !topk::rows_fit(indices, in, *k)) return rows_refused(__LINE__, *k);
  const float step = in.interface_scale();
  const int32_t offset = in.interface_offset();
  const float out_recip = values.interface_scale_recip();
  const float out_offset = static_cast<float>(values.interface_offset());
  const auto value_at = [&](RowPlace p, size_t d) {
    return step * static_cast<float>(int64_t{in.data()[topk::row_start(in, p) + d]} - offset);
  };
  select_rows(
      room, in, static_cast<size_t>(*k),
      [&](RowPlace p, size_t d) { return topk::rank_of_float(value_at(p, d), Direction::kLargest); },
      [&](RowPlace p, size_t i, std::optional<uint32_t> index) {
        const float value = index ? value_at(p, *index) : 0.0f;
        values.data()[topk::row_start(values, p) + i] =
            static_cast<uint8_t>(std::clamp(round_to<int32_t>(value * out_recip + out_offset), 0, 255));
        indices.data()[topk::row_start(indices, p) + i] = index ? topk::index_through_float(*index) : 0;
      });
  return GraphStatus::Ok;
}

// ---- Codes of 8 or 16 bits, copied as they are, or requantized into another encoding.

template <Direction kDirection, typename ValueTensor>
GraphStatus topk_codes(const HeapRoom& room, ValueTensor& values, TensorOf<int32_t>& indices, const ValueTensor& in,
                       const TensorOf<int32_t>& k_tensor) {
  using Code = std::remove_cvref_t<decltype(in.at(0, 0, 0, 0))>;
  const std::optional<int32_t> k = topk::read_count(k_tensor);
  if (!k) return missing_buffer(__LINE__);
  if (*k <= 0 || in.dim(0) == 0) return GraphStatus::Ok;
  if (!topk::rows_fit(values, in, *k) || !topk::rows_fit(indices, in, *k)) return rows_refused(__LINE__, *k);
  const Code filler = kDirection == Direction::kLargest ? Code{0} : static_cast<Code>(~Code{0});
  const auto code_at = [&](RowPlace p, size_t d) { return in.at(p.b, p.h, p.w, static_cast<Coord>(d)); };
  const bool requantizes = !same_encoding(values, in);
  select_rows(
      room, in, static_cast<size_t>(*k),
      [&](RowPlace p, size_t d) { return topk::rank_of_code(code_at(p, d), kDirection); },
      [&](RowPlace p, size_t i, std::optional<uint32_t> index) {
        const Code code = index ? code_at(p, *index) : filler;
        Code& value = values.at(p.b, p.h, p.w, static_cast<Coord>(i));
        if (requantizes) {
          values.interface().write(&value, in.interface().read(&code));
        } else {
          value = code;
        }
        indices.data()[topk::row_start(indices, p) + i] = index ? static_cast<int32_t>(*index) : 0;
      });
  return GraphStatus::Ok;
}

using Flat8 = FlatTensor<uint8_t>;
using Flat16 = FlatTensor<uint16_t>;
using Crouton16 = CroutonTensor<uint16_t>;

template <auto kFunction>
constexpr const OpFunction& kHeap = compiled_op<kFunction, plan_heap>;

constexpr OpVariant kVariants[] = {
    {kHeap<topk_floats<Direction::kLargest>>, {"TopK@t.fi.t.fi"}},
    {kHeap<topk_floats<Direction::kSmallest>>, {"TopK_smallest@t.fi.t.fi"}},
    {kHeap<topk_codes<Direction::kLargest, Flat8>>, {"TopK@{f,F}B.fi.{f,F}B.fi"}},
    {kHeap<topk_codes<Direction::kSmallest, Flat8>>, {"TopK_smallest@{f,F}B.fi.{f,F}B.fi"}},
    {kHeap<topk_codes<Direction::kLargest, Crouton16>>, {"TopK_qu16@{c,C}H.fi.{c,C}H.fi"}},
    {kHeap<topk_codes<Direction::kLargest, Flat16>>, {"TopK_qu16@{f,F}H.fi.{f,F}H.fi"}},
    {kHeap<topk_codes<Direction::kSmallest, Flat16>>, {"TopK_qu16_smallest@{f,F}H.fi.{f,F}H.fi"}},
    {kHeap<topk_floats_given_room<Direction::kLargest>>, {"TopKDummyOutput@t.fi*2.t.fi"}},
    {kHeap<topk_floats_given_room<Direction::kSmallest>>, {"TopKDummyOutput_smallest@t.fi*2.t.fi"}},
    {kHeap<topk_requantized>, {"TopKDummyOutput@{f,F}B.fi*2.FB.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
