/*
 * Proves that parts joined along one axis fill the output exactly, and copies their values into
 * place. The axis operand becomes a usable axis only once the sizes agree; the joining functions
 * take that axis as given and check nothing themselves. Where the output takes its sizes from the
 * parts, that step belongs before the check, which compares against the output's sizes.
 */
#include "ops/concat/concatenation.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "platform/log.h"

namespace kivra {
namespace {

size_t axis_count(const Tensor& tensor) { return std::max(tensor.rank(), Index4::kAxes); }

// Both memory classes go by the name of the type in main memory. Written into room of its own, since the warning that
// names it comes on every execution.
struct ClassName {
  std::array<char, 96> text;
};

ClassName class_name(const Tensor& tensor) {
  const std::string_view name = tensor.type().name;
  // Without the suffix, find gives npos and substr keeps the whole name.
  const std::string_view main_memory = name.substr(0, name.find("_TCM"));
  ClassName written;
  // The precision bounds the read, since a string_view need not end in a null; a name too long for
  // the array is cut.
  std::snprintf(written.text.data(), written.text.size(), "ConcreteTensor<Tdefs::%.*s>",
                static_cast<int>(main_memory.size()), main_memory.data());
  return written;
}

}  // namespace

// Needs at least one part, as the first sets the sizes that the others must match.
bool parts_fit(const Tensor& out, size_t axis, Inputs parts) {
  const Tensor& first = parts[0];
  const size_t axes = axis_count(out);
  uint64_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (axis_count(parts[i]) != axes) return false;
    for (size_t k = 0; k < axes; ++k) {
      if (k == axis || parts[i].dim(k) == first.dim(k)) continue;
      return KIVRA_FAIL(false, kConcatSource, axes == Index4::kAxes ? 374 : 970,
                        "Oops, tensor %zu has mismatched dim %zu (indim=%u outdim=%u)\n", i, k, parts[i].dim(k),
                        first.dim(k));
    }
    total += parts[i].dim(axis);
  }
  for (size_t k = 0; k < axes; ++k) {
    // Parts of 2 and 3 along the axis need an output of 5 there. A mismatch here is not logged.
    if (out.dim(k) != (k == axis ? total : first.dim(k))) return false;
  }
  return true;
}

std::optional<size_t> checked_axis(const Tensor& out, const Tensor& axis_operand, Inputs parts) {
  // A negative operand wraps to a huge size_t, so the one upper bound refuses it too.
  const auto axis = static_cast<size_t>(scalar<int32_t>(axis_operand));
  // The range test comes first because parts_fit reads dim(axis).
  return axis < axis_count(out) && parts_fit(out, axis, parts) ? std::optional(axis) : std::nullopt;
}

bool take_joined_sizes(Tensor& out, const Tensor& axis_operand, Inputs parts) {
  const auto axis = static_cast<size_t>(scalar<int32_t>(axis_operand));
  if (axis >= Index4::kAxes) return true;
  Index4 sizes = sizes_of(parts[0]);
  // The loop counts the first part again, so without this reset 2 and 3 would give 7.
  sizes[axis] = 0;
  for (const Tensor& part : parts) sizes[axis] += part.dim(axis);
  return take_sizes(out, sizes);
}

bool parts_share_encoding(const Tensor& out, Inputs parts) {
  return std::ranges::all_of(parts, [&](const Tensor& part) { return same_encoding(out, part); });
}

void join_values(Tensor& out, size_t axis, Inputs parts) {
  // Tensors of more than four axes are flat, with an axis of the region for each.
  const auto whole = [](const Tensor& tensor) {
    return tensor.rank() > Index4::kAxes ? Region::all_axes(tensor) : Region(tensor);
  };
  // Parts of 2 and 3 along the axis land at offsets 0 and 2.
  for_each_part(axis, parts, [&](const Tensor& part, uint32_t offset) {
    copy_values({out, whole(out).slab(axis, offset, part.dim(axis))}, {part, whole(part)});
  });
}

void concat_va_reference(Tensor& out, size_t axis, Inputs parts, bool is_generic) {
  KIVRA_WARNING(kConcatSource, 295,
                "Concat using reference.... out: (%u, %u, %u %u) axis: %zu GraphStatus concat_va_reference(TType &, "
                "size_t, const TType &, const Vector<const TType *> &) [TType = %s] \n",
                out.dim(kBatch), out.dim(kHeight), out.dim(kWidth), out.dim(kDepth), axis,
                is_generic ? "Tensor" : class_name(out).text.data());
  join_values(out, axis, parts);
}

}  // namespace kivra
