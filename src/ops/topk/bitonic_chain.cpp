// A top-k of float16 values in steps that a graph chains: topk_bitonic_mk reduces a row, or a slice of a long row, to
// its best kp pairs (kp is k rounded up to a power of two), bitonic_topk_2k_to_k keeps the best kp of two such
// results, and topk_bitonic_mk_slice_int32 cuts the first k out as values and 32-bit indices.
//
// The pairs travel in a float16 work tensor of six planes of P elements each, P the product of its last three sizes:
//
//   plane  holds
//   0      the result's values, best first, in positions 0 to kp - 1
//   1, 3   room for intermediate steps (left as they are)
//   2      the result's indices, matching plane 0
//   4, 5   the values and indices that were ranked: the row, padded to P with (-65504, 0)
//
// A pair ranks above another by its value, and of equal values by its 16-bit index; +0 and -0 are equal, and a NaN
// ranks after every number. Of the work length, only whole runs of kp take part, which matters only when kp is above
// 256.

#include <algorithm>
#include <bit>

#include "kernels/arithmetic.h"
#include "ops/topk/best_keys.h"
#include "ops/topk/rows.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "topk_bitonic";
constexpr uint16_t kPaddingValue = 0xFBFF;  // -65504, the lowest finite float16
constexpr size_t kPlanes = 6;

struct RankedPair {
  uint64_t key;  // rank of the value, then the index
  uint32_t position;
};

struct PairRoom {
  WorkArea<RankedPair> pairs;
};

// The planes of a work tensor.
class Planes {
 public:
  explicit Planes(const Tensor& work)
      : bits_(static_cast<const uint16_t*>(work.raw_data())),
        plane_(size_t{work.dim(1)} * work.dim(2) * work.dim(3)),
        planes_(work.dim(0)) {}

  size_t size() const { return plane_; }
  size_t count() const { return planes_; }
  uint16_t* plane(size_t p) const { return const_cast<uint16_t*>(bits_) + p * plane_; }

 private:
  const uint16_t* bits_;
  size_t plane_;
  size_t planes_;
};

PairRoom plan_pairs(Tensor& work) { return {WorkArea<RankedPair>(topk::stored_min(Planes(work).size(), work))}; }

GraphStatus refused(int line, const char* why) {
  return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, line, "bitonic top-k: %s\n", why);
}

std::optional<int32_t> read_k(const Tensor& k) {
  const std::optional<float> value = try_scalar<float>(k);
  if (!value) return std::nullopt;
  return truncate_to<int32_t>(*value);
}

// kp for a k of at least 1.
size_t rounded_k(int32_t k) { return std::bit_ceil(static_cast<size_t>(k)); }

// Ranks the first `count` pairs of planes 4 and 5 and writes the best kp to planes 0 and 2, best first.
void keep_best(const PairRoom& room, const Planes& work, size_t count, size_t kp) {
  const uint16_t* values = work.plane(4);
  const uint16_t* indices = work.plane(5);
  const std::span<RankedPair> pairs = room.pairs.part(OsS{}).first(count);
  for (size_t i = 0; i < count; ++i) {
    pairs[i] = {topk::key_of(topk::rank_of_half(values[i], topk::Direction::kLargest), indices[i]),
                static_cast<uint32_t>(i)};
  }
  const auto better = [](const RankedPair& a, const RankedPair& b) {
    return a.key != b.key ? a.key > b.key : a.position > b.position;
  };
  std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(kp), pairs.end(), better);
  uint16_t* best_values = work.plane(0);
  uint16_t* best_indices = work.plane(2);
  for (size_t i = 0; i < kp; ++i) {
    best_values[i] = values[pairs[i].position];
    best_indices[i] = indices[pairs[i].position];
  }
}

// The checks that both ranking steps share: a work tensor of six planes, each a whole number of 256-element blocks
// that holds the work length, and a kp within it.
GraphStatus check_work(const Planes& work, size_t length, std::optional<int32_t> k, int line) {
  if (!k || *k < 1) return refused(line, "k must be at least 1");
  if (work.count() < kPlanes) return refused(line, "the work tensor needs six planes");
  if (work.size() % 256 != 0 || work.size() < length) return refused(line, "the planes do not fit the work length");
  if (rounded_k(*k) > length) return refused(line, "k rounded up exceeds the work length");
  return GraphStatus::Ok;
}

GraphStatus topk_bitonic_mk(const PairRoom& room, FlatTensor<Float16>& work_tensor, const FlatTensor<Float16>& values,
                            const FlatTensor<uint16_t>& indices, const Tensor& k_tensor) {
  const Planes work(work_tensor);
  const std::optional<int32_t> k = read_k(k_tensor);
  const size_t length = work_tensor.dim(3), row = values.dim(3);
  if (const GraphStatus status = check_work(work, length, k, __LINE__); failed(status)) return status;
  if (row > length || values.element_count() < row || indices.element_count() < row) {
    return refused(__LINE__, "the row is longer than the work tensor");
  }
  const size_t kp = rounded_k(*k);
  std::fill_n(work.plane(4), length, kPaddingValue);
  std::fill_n(work.plane(5), length, uint16_t{0});
  std::copy_n(reinterpret_cast<const uint16_t*>(values.data()), row, work.plane(4));
  std::copy_n(indices.data(), row, work.plane(5));
  keep_best(room, work, length / kp * kp, kp);
  return GraphStatus::Ok;
}

GraphStatus bitonic_topk_2k_to_k(const PairRoom& room, FlatTensor<Float16>& work_tensor,
                                 const FlatTensor<Float16>& first, const FlatTensor<Float16>& second,
                                 const Tensor& k_tensor) {
  const Planes work(work_tensor);
  const std::optional<int32_t> k = read_k(k_tensor);
  if (!k || *k < 1) return refused(__LINE__, "k must be at least 1");
  const size_t kp = rounded_k(*k);
  if (const GraphStatus status = check_work(work, 2 * kp, k, __LINE__); failed(status)) return status;
  const Planes parts[] = {Planes(first), Planes(second)};
  for (size_t j = 0; j < 2; ++j) {
    if (parts[j].count() < 3 || parts[j].size() < kp) return refused(__LINE__, "a partial result holds fewer than kp");
    std::copy_n(parts[j].plane(0), kp, work.plane(4) + j * kp);
    std::copy_n(parts[j].plane(2), kp, work.plane(5) + j * kp);
  }
  keep_best(room, work, 2 * kp, kp);
  return GraphStatus::Ok;
}

GraphStatus topk_bitonic_mk_slice_int32(FlatTensor<Float16>& values, TensorOf<int32_t>& indices,
                                        const FlatTensor<Float16>& partial, const Tensor& k_tensor) {
  const std::optional<int32_t> k = read_k(k_tensor);
  if (!k) return refused(__LINE__, "no k");
  if (*k <= 0) return GraphStatus::Ok;
  const size_t n = static_cast<size_t>(*k);
  const Planes result(partial);
  if (result.count() < 3 || result.size() < n) return refused(__LINE__, "the partial result holds fewer than k");
  if (values.element_count() < n || indices.element_count() < n) return refused(__LINE__, "outputs hold fewer than k");
  std::copy_n(result.plane(0), n, reinterpret_cast<uint16_t*>(values.data()));
  std::transform(result.plane(2), result.plane(2) + n, indices.data(), [](uint16_t i) { return int32_t{i}; });
  return GraphStatus::Ok;
}

// The first k elements with the first 64 floor(k / 64) of them in reverse order: the reversal that turns an ascending
// run into a descending one, in whole vectors of 64.
GraphStatus copy_and_reverse(FlatTensor<Float16>& out, const FlatTensor<Float16>& in,
                             const TensorOf<int32_t>& k_tensor) {
  const std::optional<int32_t> k = topk::read_count(k_tensor);
  if (!k) return refused(__LINE__, "no k");
  if (*k <= 0) return GraphStatus::Ok;
  const size_t n = static_cast<size_t>(*k);
  if (in.element_count() < n || out.element_count() < n) return refused(__LINE__, "k exceeds the tensors");
  std::copy_n(in.data(), n, out.data());
  std::reverse(out.data(), out.data() + n / 64 * 64);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<topk_bitonic_mk_slice_int32>, {"topk_bitonic_mk_slice_int32@{f,F}e.{f,F}i.{f,F}e.t"}, op_flags::kVector},
    {compiled_op<topk_bitonic_mk, plan_pairs>, {"topk_bitonic_mk@{fe*2.fH,Fe*2.FH}.t"}, op_flags::kVector},
    {compiled_op<bitonic_topk_2k_to_k, plan_pairs>, {"bitonic_topk_2k_to_k@{fe,Fe}*3.t"}, op_flags::kVector},
    {op<copy_and_reverse>, {"copy_and_reverse_oddkval_test@fe*2.fi"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
