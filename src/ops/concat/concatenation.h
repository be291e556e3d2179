// What every concatenation starts with: its axis, and the proof that the parts add up to the output.
#pragma once

#include <optional>

#include "ops_framework/foundation/region.h"
#include "ops_framework/operands.h"

namespace kivra {

inline constexpr const char* kConcatSource = "concat";

// Whether the parts agree along the other axes, which is logged if they do not, and together have the output's sizes.
bool parts_fit(const Tensor& out, size_t axis, Inputs parts);

// The axis that an operand names, if there is such an axis and the parts fit. Negative numbers name none.
std::optional<size_t> checked_axis(const Tensor& out, const Tensor& axis_operand, Inputs parts);

// Gives the output the sizes of the first part, with the sum of the parts' sizes along the named axis, within the
// storage that the graph gave it. True, changing nothing, for an axis that is none of the four: the check of the axis
// refuses it.
bool take_joined_sizes(Tensor& out, const Tensor& axis_operand, Inputs parts);

// Calls visit(part, offset) for each part that has elements, with the position along the axis where it goes.
template <typename Visitor>
void for_each_part(size_t axis, Inputs parts, Visitor visit) {
  uint32_t offset = 0;
  for (const Tensor& part : parts) {
    if (part.element_count() != 0) visit(part, offset);
    offset += part.dim(axis);
  }
}

// Whether every part's stored elements stand for the values they would in the output, so that moving them is enough.
bool parts_share_encoding(const Tensor& out, Inputs parts);

// Joins the values of tensors in any types: bits where a part's encoding is the output's, otherwise values, requantized
// into the output's. Up to rank 4.
void join_values(Tensor& out, size_t axis, Inputs parts);

// The same, and warns that it does.
void concat_va_reference(Tensor& out, size_t axis, Inputs parts, bool is_generic = false);

}  // namespace kivra
