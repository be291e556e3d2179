// index_copy_: slice k of the source, along one dimension, lands at position index[k] of the output; every other
// element keeps the value of the tensor being updated. Neighbouring indices that name neighbouring positions move as
// one box. Flat tensors and the matrix unit's shuffled and deep weights are served alike, since a region finds the
// elements of either.
#include <cstdint>
#include <optional>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "index_copy.cc";

GraphStatus copy_indexed_slices(Tensor& out, const Tensor& self, const Tensor& source, size_t along,
                                const Tensor& indices) {
  if (out.rank() != 4 || self.rank() != 4 || source.rank() != 4 || indices.rank() != 4 || indices.type().is_shape()) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t count = indices.dim(3);
  for (size_t d = 0; d < 4; ++d) {
    if (self.dim(d) != out.dim(d) || (d != along && source.dim(d) != out.dim(d))) return GraphStatus::ShapeMismatch;
  }
  if (count > source.dim(along) || count > indices.element_count()) return GraphStatus::ShapeMismatch;
  // The output holds the updated tensor's values only where the graph placed it on them.
  if (out.raw_data() != self.raw_data()) copy(Region(out), Region(self));
  const IndexReader listed = IndexReader(indices, IndexReader::Reading::kCodes).first(count);
  const int64_t extent = out.dim(along);
  const auto valid = [&](int64_t index) { return index >= 0 && index < extent; };
  const Region to(out), from(source);
  for (size_t first = 0; first < count;) {
    const int64_t target = listed[first];
    if (!valid(target)) {
      ++first;
      continue;
    }
    size_t length = 1;
    while (first + length < count && listed[first + length] == target + static_cast<int64_t>(length) &&
           valid(target + static_cast<int64_t>(length))) {
      ++length;
    }
    copy(to.slab(along, target, static_cast<ptrdiff_t>(length)),
         from.slab(along, static_cast<ptrdiff_t>(first), static_cast<ptrdiff_t>(length)));
    first += length;
  }
  return GraphStatus::Ok;
}

// The dimension, its first element cut toward zero.
std::optional<int32_t> dimension_of(const Tensor& dimension) {
  const std::optional<float> value = try_scalar<float>(dimension);
  if (!value) return std::nullopt;
  return truncate_to<int32_t>(*value);
}

// Flat tensors: any dimension other than 0, 1 and 2 is the last.
GraphStatus index_copy_flat(Tensor& out, const Tensor& self, const Tensor& source, const Tensor& dimension,
                            const Tensor& indices) {
  const std::optional<int32_t> along = dimension_of(dimension);
  if (!along) return GraphStatus::ShapeMismatch;
  const size_t axis = *along >= 0 && *along <= 2 ? static_cast<size_t>(*along) : 3;
  return copy_indexed_slices(out, self, source, axis, indices);
}

// Weights: a dimension outside 0 .. 3 is refused.
GraphStatus index_copy_weights(Tensor& out, const Tensor& self, const Tensor& source, const Tensor& dimension,
                               const Tensor& indices) {
  const std::optional<int32_t> along = dimension_of(dimension);
  if (!along || *along < 0 || *along > 3) {
    KIVRA_ERROR(kSource, 120, "Unexpected dimension %d for weights\n", along.value_or(-1));
    return GraphStatus::Failed;
  }
  return copy_indexed_slices(out, self, source, static_cast<size_t>(*along), indices);
}

constexpr OpVariant kVariants[] = {
    {op<index_copy_flat>, {"index_copy_@f{i,H,B,f,e,g}*3.t.fi", "index_copy_@f{i,H,B,f,e,g}*2.F$1.t.Fi"}},
    {op<index_copy_weights>,
     {"index_copy_@xsb*3.t.fi", "index_copy_@xsb*2.Xsb.t.Fi", "index_copy_@xdb*3.t.{f,F}i",
      "index_copy_@xdb*2.Xdb.t.Fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
