// The weights of a grouped layer spread over a dense tensor: group j fills its own block of input rows and output
// columns, and every other entry holds zero. The weights are moved, not computed: between tensors of one encoding
// their bits come through.

#include <optional>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

GraphStatus zero_group_weights_impl(Tensor& out, const Tensor& in, const Tensor& group_count) {
  if (!have_four_axes({&out, &in}) || !hold_values({&out, &in})) return GraphStatus::ShapeMismatch;
  const std::optional<int64_t> groups = try_scalar<int64_t>(group_count);
  if (!groups || *groups < 0) return GraphStatus::ShapeMismatch;
  const int64_t g = *groups, rows = in.dim(2);
  if (rows == 0 || g == 0) return GraphStatus::BadParameter;
  const int64_t slices = out.dim(2) / rows;
  if (slices == 0) return GraphStatus::BadParameter;
  // With more groups than output columns, no group has a column: everything is zero.
  const int64_t columns = out.dim(3) / g, sets = columns == 0 ? 0 : g / slices;
  // Group j reads input columns j * columns on; the last group read is sets * slices - 1.
  if (out.dim(0) < in.dim(0) || out.dim(1) < in.dim(1) || in.dim(3) < sets * slices * columns) {
    return GraphStatus::ShapeMismatch;
  }

  const GraphStatus status = map_reals(Reals(out), std::tie(), [] { return 0.0f; });
  if (status != GraphStatus::Ok) return status;
  const ElementCopy copy(out, in);
  for (Coord a = 0; a < in.dim(0); ++a) {
    for (Coord b = 0; b < in.dim(1); ++b) {
      for (int64_t j = 0; j < sets * slices; ++j) {
        const int64_t slice = j % slices;
        for (Coord t = j * columns; t < (j + 1) * columns; ++t) {
          for (Coord u = 0; u < rows; ++u)
            copy.at(out.element_addr(a, b, slice * rows + u, t), in.element_addr(a, b, u, t));
        }
      }
    }
  }
  return status;
}

constexpr OpVariant kVariants[] = {
    {op<zero_group_weights_impl>, {"zero_group_weights@t*3"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
