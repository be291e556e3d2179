// The position of the largest or the smallest float16 element along one axis: Argmax.fp16 and Argmin.fp16.
//
// The minimum is the maximum of the values with their sign flipped. Along a batch, height or width the scan starts
// from -infinity at index 0 and only a strictly greater element replaces it, so ties keep the first and a NaN is never
// chosen. Along the depth each group of 32 channels is decided by a tournament (kernels/float16_argmax.h), where in
// the first version a NaN takes part as it is and wins from the left; the second version, "^010", sees a NaN as
// -infinity there, and its flat depth of two prefers a number to a NaN in channel 0. The first version's short crouton
// form along the height (one batch, at most 8 rows, width a multiple of 4, depth 32) starts its scan from the most
// negative finite value instead, so rows of -infinity are never chosen over row 0.
//
// An axis outside -4 to 3 is refused with the shared axis error line.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "kernels/float16_argmax.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lines.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

enum class Layout : bool { kFlat, kCrouton };

constexpr float kFloat16Lowest = -65504.0f;
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

bool is_nan(Float16 value) { return (value.bits() & 0x7FFF) > 0x7C00; }

int32_t scan(const Line<const Float16>& line, ArgmaxKeys key, float start) {
  float best = start;
  size_t index = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const float candidate = key(line[i]);
    if (candidate > best) {
      best = candidate;
      index = i;
    }
  }
  return static_cast<int32_t>(index);
}

// The implementation's own description in the execution line of the debug log.
std::string signature_text(bool largest, int version, Layout layout) {
  return std::string(
             "GraphStatus argminmax_fp16(OType &, const IType &, const Int32Tensor &) [OType = "
             "ConcreteTensor<Tdefs::Int32>, IType = ConcreteTensor<Tdefs::") +
         (layout == Layout::kFlat ? "PlainFloat16" : "F16Crouton") + ">, IS_MAX = " + (largest ? "true" : "false") +
         ", VERSION = " + std::to_string(version) + "]";
}

// The first version's short crouton form along the height.
bool is_short_height(const Tensor& in) {
  return in.dim(kBatch) == 1 && in.dim(kHeight) <= 8 && in.dim(kWidth) % 4 == 0 && in.dim(kDepth) == 32;
}

template <bool kLargest, int kVersion, Layout kLayout>
GraphStatus argminmax(TensorOf<int32_t>& out, const TensorOf<Float16>& in, const Tensor& axis_tensor, OsS slice) {
  const std::optional<int32_t> axis = try_scalar<int32_t>(axis_tensor);
  if (!axis) return GraphStatus::BadParameter;
  const std::optional<size_t> resolved = resolve_axis(*axis, Index4::kAxes);
  if (!resolved) {
    return KIVRA_FAIL(GraphStatus::BadParameter, "nn_axis", 12,
                      "Axis value %d is out of range. Must be in the range -%d < axis < %d\n\n", *axis, 4, 4);
  }
  if (log_enabled(11)) {
    KIVRA_LOG(11, "fp16_argminmax", 846, "argminmax_fp16 %s execute!\n",
              signature_text(kLargest, kVersion, kLayout).c_str());
  }
  if (in.rank() != Index4::kAxes || !has_dims(out, sizes_of(in).with(*resolved, 1))) return GraphStatus::ShapeMismatch;

  const ArgmaxKeys key{.largest = kLargest, .nan_as_lowest = kVersion == 1};
  if (*resolved != kDepth) {
    const bool short_height =
        kVersion == 0 && kLayout == Layout::kCrouton && *resolved == kHeight && is_short_height(in);
    const float start = short_height ? kFloat16Lowest : kMinusInfinity;
    return map_lines(
        out, in, *resolved, [=](Line<int32_t> result, Line<const Float16> line) { result[0] = scan(line, key, start); },
        slice);
  }
  if (kVersion == 1 && kLayout == Layout::kFlat && in.dim(kDepth) == 2) {
    return map_lines(
        out, in, kDepth,
        [=](Line<int32_t> result, Line<const Float16> line) {
          const bool second = key(line[1]) > key(line[0]) || (is_nan(line[0]) && !is_nan(line[1]));
          result[0] = second ? 1 : 0;
        },
        slice);
  }
  return map_lines(
      out, in, kDepth,
      [=](Line<int32_t> result, Line<const Float16> line) {
        result[0] = static_cast<int32_t>(grouped_winner(line.size(), [&](size_t c) { return key(line[c]); }));
      },
      slice);
}

using op_flags::kVector;

// Every placement of the three operands is served, each name with its own memory class first.
#define KIVRA_ARGMINMAX_ROW(kLargest, kVersion, kLayout, kName, kMain, kTcm, kSuffix)                         \
  {                                                                                                           \
    op<argminmax<kLargest, kVersion, kLayout>>,                                                               \
        {kName ".fp16" kSuffix "@fi." kMain "e.fi", kName ".fp16.tcm" kSuffix "@Fi." kTcm "e.Fi"}, kVector, { \
      kName ".fp16{,.tcm}" kSuffix "@[f,F]i.[" kMain "," kTcm "]e.[f,F]i"                                     \
    }                                                                                                         \
  }

constexpr Layout kFlat = Layout::kFlat;
constexpr Layout kCrouton = Layout::kCrouton;

constexpr OpVariant kVariants[] = {
    KIVRA_ARGMINMAX_ROW(false, 0, kFlat, "Argmin", "f", "F", ""),
    KIVRA_ARGMINMAX_ROW(false, 1, kFlat, "Argmin", "f", "F", "^010"),
    KIVRA_ARGMINMAX_ROW(true, 0, kFlat, "Argmax", "f", "F", ""),
    KIVRA_ARGMINMAX_ROW(true, 1, kFlat, "Argmax", "f", "F", "^010"),
    KIVRA_ARGMINMAX_ROW(false, 0, kCrouton, "Argmin", "c", "C", ""),
    KIVRA_ARGMINMAX_ROW(false, 1, kCrouton, "Argmin", "c", "C", "^010"),
    KIVRA_ARGMINMAX_ROW(true, 0, kCrouton, "Argmax", "c", "C", ""),
    KIVRA_ARGMINMAX_ROW(true, 1, kCrouton, "Argmax", "c", "C", "^010"),
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
