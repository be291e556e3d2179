// The reference transposes: a permutation read from a tensor, and every element moved through its value. Between
// equal encodings the stored bits move unchanged.

#include <cmath>
#include <cstdint>
#include <limits>

#include "ops/transpose/transpose.h"

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "transpose";

// An entry of the permutation: truncated toward zero, a negative value reading as 0 and a NaN as the largest.
uint32_t permutation_entry(float value) {
  if (std::isnan(value) || value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return value <= 0 ? 0 : static_cast<uint32_t>(value);
}

enum class Reading { kValid, kShort, kBad };

// Entries 0 to rank - 1 along the depth of the permutation tensor, each below the rank and none twice.
Reading read_permutation(const Tensor& permutation, size_t rank, IndexN& order) {
  const Reals entries(permutation);
  const IndexN& sizes = entries.sizes();
  if (sizes[kBatch] == 0 || sizes[kHeight] == 0 || sizes[kWidth] == 0 || sizes[kDepth] < ptrdiff_t(rank)) {
    return Reading::kShort;
  }
  order = IndexN::filled(rank, 0);
  uint32_t seen = 0;
  for (size_t i = 0; i < rank; ++i) {
    const uint32_t axis = permutation_entry(entries.read(Index4(0, 0, 0, i)));
    if (axis >= rank || (seen & (1u << axis)) != 0) return Reading::kBad;
    seen |= 1u << axis;
    order[i] = axis;
  }
  return Reading::kValid;
}

// Whether the output has the permuted sizes, as every form but the generic one needs it to have them already.
bool has_permuted_dims(const Tensor& out, const Region& permuted) {
  if (out.rank() != permuted.rank()) return false;
  for (size_t k = 0; k < permuted.rank(); ++k) {
    if (out.dim(k) != permuted.sizes()[k]) return false;
  }
  return true;
}

enum class Sizes : bool { kPrepared, kTaken };

// With Sizes::kTaken a 4-D output takes the permuted sizes, within the storage that the graph gave it.
GraphStatus transpose(Tensor& out, const Tensor& in, const Tensor& permutation, size_t rank, int error_line,
                      Sizes sizes = Sizes::kPrepared) {
  IndexN order;
  switch (read_permutation(permutation, rank, order)) {
    case Reading::kShort:
      return GraphStatus::BadParameter;
    case Reading::kBad:
      return KIVRA_FAIL(GraphStatus::Failed, kSource, error_line, "bad transpose order in transposeImpl\n");
    case Reading::kValid:
      break;
  }
  const Region source = (rank == Index4::kAxes ? Region(in) : Region::all_axes(in)).transposed(order);
  if (sizes == Sizes::kTaken && !take_sizes(out, Index4(source.sizes()))) return GraphStatus::ShapeMismatch;
  if (!has_permuted_dims(out, source)) return GraphStatus::ShapeMismatch;
  const Region target = rank == Index4::kAxes ? Region(out) : Region::all_axes(out);
  copy_values(Reals(out, target), Reals(in, source));
  return GraphStatus::Ok;
}

GraphStatus reference(Tensor& out, const Tensor& in, const Tensor& permutation, Sizes sizes) {
  KIVRA_WARNING(kSource, 32, "transpose reference execute... dims=%zdx%zdx%zdx%zd\n", ptrdiff_t(in.dim(0)),
                ptrdiff_t(in.dim(1)), ptrdiff_t(in.dim(2)), ptrdiff_t(in.dim(3)));
  KIVRA_DEBUG(kSource, 33, "in=%p out=%p\n", in.raw_data(), out.raw_data());
  if (in.rank() != Index4::kAxes) return GraphStatus::Failed;
  return transpose(out, in, permutation, Index4::kAxes, 44, sizes);
}

// The generic form.
GraphStatus transpose_values(Tensor& out, const Tensor& in, const Tensor& permutation) {
  return reference(out, in, permutation, Sizes::kTaken);
}

}  // namespace

GraphStatus transpose_reference(Tensor& out, const Tensor& in, const Tensor& permutation) {
  return reference(out, in, permutation, Sizes::kPrepared);
}

namespace {

GraphStatus transpose_5d(Tensor& out, const Tensor& in, const Tensor& permutation) {
  KIVRA_WARNING(kSource, 80, "transpose reference execute... dims=%zdx%zdx%zdx%zdx%zd\n", ptrdiff_t(in.dim(0)),
                ptrdiff_t(in.dim(1)), ptrdiff_t(in.dim(2)), ptrdiff_t(in.dim(3)), ptrdiff_t(in.dim(4)));
  KIVRA_DEBUG(kSource, 81, "in=%p out=%p\n", in.raw_data(), out.raw_data());
  return transpose(out, in, permutation, 5, 92);
}

// Exchanging width with depth, or height with width, moves whole blocks where the input starts at one: that case runs
// without the reference's warning. Values are converted alike on every path.
GraphStatus transpose_two_axes(Tensor& out, const Tensor& in, const Tensor& permutation) {
  IndexN order;
  const bool exchange = read_permutation(permutation, Index4::kAxes, order) == Reading::kValid &&
                        (order == IndexN(0, 1, 3, 2) || order == IndexN(0, 2, 1, 3));
  if (!exchange || !starts_at_block(in)) return transpose_reference(out, in, permutation);
  return transpose(out, in, permutation, Index4::kAxes, 44);
}

constexpr OpVariant kVariants[] = {
    {op<transpose_values>, {"Transpose@t*3"}, op_flags::kVector},
    {op<transpose_two_axes>, {"Transpose.2D@{c,C}{B,H,e,g}*2.t"}, op_flags::kVector},
    {op<transpose_5d>, {"Transpose@f5{B,b,H,f,e,g}*2.t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
