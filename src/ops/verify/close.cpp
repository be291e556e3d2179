// The Close family: a tensor under test ("dut") against its reference ("ref"), element by element, within an absolute
// and a relative tolerance, and the mean squared error of the two. A failed check answers its status, which ends the
// graph's execution at this op.
//
// A quantized dut is judged in its own steps: its tolerance becomes a fixed number of steps of its scale, whatever the
// caller asked for.

#include <cmath>
#include <limits>

#include "kernels/arithmetic.h"
#include "ops/verify/element_walk.h"
#include "ops/verify/verify_flags.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_utility.h"

namespace kivra {
namespace {

using verify::Index5;

constexpr const char* kSource = "close";
// close_common compares against these two values exactly to decide whether to warn about defaults,
// so a caller that passes the same two numbers as operands gets the warning too.
constexpr float kDefaultAbsolute = 0.05f;
constexpr float kDefaultRelative = 0.015f;
// Element lines stop here; the count of failures goes on.
constexpr uint32_t kElementLines = 20000;

// What one walk over the elements gathers. The worst_ fields all describe a single element, the
// failing one with the largest difference, while a NaN mismatch is only a flag and adds nothing to
// num_failed.
struct CloseStats {
  uint32_t num_failed = 0;
  float worst_diff = 0;
  float worst_actual = 0;
  float worst_expected = 0;
  float worst_allowed = 0;
  bool nan_mismatch = false;
  bool is_quantized = false;
  float allowed_steps = 0;
  float quant_scale = 0;
};

// The real values a dut's codes can reach, and its tolerance in steps. The defaults stand for a
// type that is not quantized: capping to them leaves finite references alone and turns an infinity
// into the largest finite float.
struct QuantRange {
  bool quantized = false;
  float min = -std::numeric_limits<float>::max();
  float max = std::numeric_limits<float>::max();
  float scale = 0;
  float allowed_steps = 0;
};

QuantRange quant_range(const Tensor& tensor) {
  const float s = tensor.interface_scale();
  const int32_t z = tensor.interface_offset();
  // The codes' ends, read as the tensor reads its codes: the difference from the zero offset wraps in 32 bits.
  const auto range = [&](int32_t qmin, int32_t qmax, float steps) {
    // For QUInt8 with scale 0.1 and offset 128, the ends come out as 0.1 * (0 - 128) = -12.8 and
    // 0.1 * (255 - 128) = 12.7.
    const auto real = [&](int32_t code) { return s * static_cast<float>(wrapping_sub(code, z)); };
    return QuantRange{true, real(qmin), real(qmax), s, steps};
  };

  // The half in each step count keeps the limit between whole steps: when both tensors lie on the
  // same 8-bit grid, codes 2 apart pass and codes 3 apart fail.
  switch (tensor.dtype()) {
    case DType::QUInt8:
      return range(0, 255, 2.5f);
    case DType::QUInt16:
      return range(0, 65535, 64.5f);
    case DType::QInt16:
      // A nonzero offset on a signed type is only reported; the range below still uses it.
      if (z != 0) KIVRA_WARNING(kSource, 78, "QInt16 with offset = %d\n", z);
      return range(-32768, 32767, 64.5f);
    case DType::QInt8:
      if (z != 0) KIVRA_WARNING(kSource, 90, "QInt8 with offset = %d\n", z);
      return range(-128, 127, 2.5f);
    case DType::QInt32: {
      if (z != 0) KIVRA_WARNING(kSource, 84, "QInt32 with offset = %d\n", z);
      // Worked in float instead of through the lambda, so a large offset does not wrap. The upper
      // end is 2^32 steps above the lower one: with offset 0 and scale 1 the range is -2147483648
      // to 2147483648.
      const float low = -2147483648.0f - static_cast<float>(z);
      return QuantRange{true, low * s, (low + 4294967296.0f) * s, s, 256.5f};
    }
    default:
      return {};
  }
}

// Judges one pair and records a failure. The relative part scales with the actual value, not the
// expected one: with the default tolerances an actual of 2.0 is allowed 0.015 * 2.0 + 0.05 = 0.08.
void judge_element(CloseStats& stats, const Index5& index, float actual, float expected, float abs_tol, float rel_tol) {
  const float d = actual - expected;
  const float allowed = std::fma(rel_tol, std::fabs(actual), abs_tol);
  // The difference is NaN when either side is NaN or when both are the same infinity; the latter
  // counts as agreement. The flag has to be set before the next test, which returns for a NaN
  // difference.
  if (std::isnan(d) && !(std::isinf(actual) && std::isinf(expected))) stats.nan_mismatch = true;
  // A difference equal to the allowance fails. Written as a negated >=, the test also returns when
  // either side of it is NaN, so such elements are never counted as failures.
  if (!(std::fabs(d) >= allowed)) return;
  const float diff = std::fabs(d);
  // The strict comparison keeps the first of several equally bad elements.
  if (diff > stats.worst_diff) {
    stats.worst_diff = diff;
    stats.worst_actual = actual;
    stats.worst_expected = expected;
    stats.worst_allowed = allowed;
  }
  // The count before this failure is added doubles as the number of lines already written.
  if (stats.num_failed < kElementLines) {
    // The choice goes by the index and not the rank, so a rank-5 element whose last index is 0 is
    // logged with four indices.
    if (index[4] != 0) {
      KIVRA_WARNING(kSource, 140, "[%zd,%zd,%zd,%zd,%zd])\tActual: %f\tExpected: %f\tDiff: %f\tAllowed diff: %f\n",
                    index[0], index[1], index[2], index[3], index[4], double{actual}, double{expected}, double{diff},
                    double{allowed});
    } else {
      KIVRA_WARNING(kSource, 145, "[%zd,%zd,%zd,%zd])\tActual: %f\tExpected: %f\tDiff: %f\tAllowed diff: %f\n",
                    index[0], index[1], index[2], index[3], double{actual}, double{expected}, double{diff},
                    double{allowed});
    }
  }
  ++stats.num_failed;
}

// Settles the tolerances from the dut's type, then judges each element visited. The reference's
// type has no part in choosing them.
void gather_stats(CloseStats& stats, const Tensor& dut, const Tensor& ref, float abs_tol, float rel_tol, bool cap,
                  bool nan_allowed) {
  const QuantRange range = quant_range(dut);
  if (range.quantized) {
    KIVRA_WARNING(kSource, 110,
                  "Modifying default tolerance values for a quant comparison. Consider using close_steps_quant "
                  "instead.\n");
    stats.quant_scale = range.scale;
    stats.allowed_steps = range.allowed_steps;
    stats.is_quantized = true;
    // For QUInt8 with scale 0.1 this allows 0.1 * 2.5 = 0.25. With the relative part at 0, the
    // allowance is the same for every finite element.
    abs_tol = range.scale * range.allowed_steps;
    rel_tol = 0;
  }
  const size_t rank = ref.rank();
  verify::walk_elements(dut, rank, [&](const Index5& index) {
    const float x = verify::real_at(dut, index, rank);
    // Capping may replace the reference by the nearest value the dut can hold: if the dut's range
    // ends at 25.5, a reference of 30 becomes 25.5, and a saturated output still matches.
    float y = verify::real_at(ref, index, rank);
    // This must come before the capping, which would turn the reference's NaN into a number and
    // leave the pair looking like a mismatch.
    if (nan_allowed && std::isnan(x) && std::isnan(y)) return true;
    // fmin and fmax answer the number when the other is NaN, so a NaN reference becomes the upper bound.
    if (cap) y = std::fmax(range.min, std::fmin(y, range.max));
    judge_element(stats, index, x, y, abs_tol, rel_tol);
    return true;
  });
}

// The shared body of the Close variants other than the mean squared error. Shape, rank and the
// presence of values are checked before any element is read.
GraphStatus close_common(const Tensor& dut, const Tensor& ref, float abs_tol, float rel_tol, bool cap,
                         bool nan_allowed) {
  // Whatever status check_dims gives is replaced by Mismatch.
  if (failed(check_dims(ref, dut))) return GraphStatus::Mismatch;
  // This looks at the tolerances as passed in, so it also warns for a quantized dut, whose
  // tolerances gather_stats replaces later.
  if (abs_tol == kDefaultAbsolute && rel_tol == kDefaultRelative) {
    KIVRA_WARNING(kSource, 180,
                  "Close is using default parameters, which may not be a valid check for your use case. If this was "
                  "intentional, ignore this message.\n");
  }
  const size_t rank = ref.rank();
  if (rank != 4 && rank != 5) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 186, "Close: Unsupported rank %d\n", static_cast<int>(rank));
  }
  if (const GraphStatus held = verify::refuse_without_values(dut, ref, "Close"); failed(held)) return held;
  CloseStats stats;
  gather_stats(stats, dut, ref, abs_tol, rel_tol, cap, nan_allowed);
  if (stats.num_failed != 0) {
    if (stats.is_quantized) {
      KIVRA_DEBUG(kSource, 194,
                  "Close: Data not close. Dut: %f\tRef:\t%f\tDiff: %f\tAllowed Diff: %f\tQuant Scale: %f\t Allowed "
                  "Steps: %f\n",
                  double{stats.worst_actual}, double{stats.worst_expected}, double{stats.worst_diff},
                  double{stats.worst_allowed}, double{stats.quant_scale}, double{stats.allowed_steps});
    } else {
      KIVRA_DEBUG(kSource, 199, "Close: Data not close. Dut: %f\tRef:\t%f\tDiff: %f\tAllowed Diff: %f\n",
                  double{stats.worst_actual}, double{stats.worst_expected}, double{stats.worst_diff},
                  double{stats.worst_allowed});
    }
    return GraphStatus::ValueMismatch;
  }
  // Reached only with no counted failure, so a difference out of tolerance takes precedence over a
  // NaN mismatch when a tensor has both.
  return stats.nan_mismatch ? GraphStatus::NanMismatch : GraphStatus::Ok;
}

// The function text is logged as given and need not match the C++ name of the caller.
void log_shapes(const char* function, const Tensor& dut, const Tensor& ref) {
  KIVRA_DEBUG(kSource, 214, "%s, dut rank=%zd dims=%zdx%zdx%zdx%zd\n", function, dut.rank(), size_t{dut.dim(0)},
              size_t{dut.dim(1)}, size_t{dut.dim(2)}, size_t{dut.dim(3)});
  KIVRA_DEBUG(kSource, 216, "%s, ref rank=%zd dims=%zdx%zdx%zdx%zd\n", function, ref.rank(), size_t{ref.dim(0)},
              size_t{ref.dim(1)}, size_t{ref.dim(2)}, size_t{ref.dim(3)});
}

GraphStatus close_default(const Tensor& dut, const Tensor& ref) {
  KIVRA_DEBUG(kSource, 222, "dut %p\n", static_cast<const void*>(&dut));
  log_shapes("int close_default_epsilon_wrapper(const Tensor &, const Tensor &)", dut, ref);
  return close_common(dut, ref, kDefaultAbsolute, kDefaultRelative, false, false);
}

// The epsilon and fraction operands are accepted and not read.
GraphStatus close_with_epsilon(const Tensor& dut, const Tensor& ref, const Tensor&) {
  return close_common(dut, ref, kDefaultAbsolute, kDefaultRelative, false, false);
}

GraphStatus close_with_epsilon_fraction(const Tensor& dut, const Tensor& ref, const Tensor&, const Tensor&) {
  return close_common(dut, ref, kDefaultAbsolute, kDefaultRelative, false, false);
}

// The one variant that reads its tolerances from operands. They hold only for a dut that is not
// quantized; any nonzero cap turns capping on.
GraphStatus close_with_tolerances(const Tensor& dut, const Tensor& ref, const Tensor& absolute, const Tensor& relative,
                                  const Tensor& cap) {
  return close_common(dut, ref, scalar<float>(absolute), scalar<float>(relative), scalar<int32_t>(cap) != 0, false);
}

// Excuses only pairs where both sides are NaN; a NaN on one side still ends in NanMismatch.
GraphStatus close_nan_allowed(const Tensor& dut, const Tensor& ref) {
  return close_common(dut, ref, kDefaultAbsolute, kDefaultRelative, false, true);
}

// The third operand is not read: capping is on whatever it holds.
GraphStatus close_capped(const Tensor& dut, const Tensor& ref, const Tensor&) {
  return close_common(dut, ref, kDefaultAbsolute, kDefaultRelative, true, false);
}

// The mean squared error of two tensors of one shape, over every element. An infinity must meet the same infinity,
// and NaN must meet NaN.
GraphStatus close_mse(const Tensor& dut, const Tensor& ref) {
  log_shapes("int close_mse_imp(const Tensor &, const Tensor &)", dut, ref);
  if (failed(check_dims(ref, dut))) return GraphStatus::Mismatch;
  if (const GraphStatus held = verify::refuse_without_values(dut, ref, "Close_mse"); failed(held)) return held;
  const uint32_t count = static_cast<uint32_t>(ref.element_count());
  float sum = 0;
  GraphStatus status = GraphStatus::Ok;
  // The status in the loop condition ends the walk at the first mismatched NaN or infinity.
  for (size_t i = 0; i < ref.element_count() && status == GraphStatus::Ok; ++i) {
    const float x = dut.get_float(i), y = ref.get_float(i);
    // Skipped pairs add nothing to the sum but stay in the count that divides it, as do matching
    // infinities below.
    if (std::isnan(x) && std::isnan(y)) continue;
    // Both being NaN is already ruled out here, so one NaN is enough for a mismatch. For
    // infinities, x != y catches opposite signs as well as an infinity against a finite value.
    if (std::isnan(x) || std::isnan(y) || ((std::isinf(x) || std::isinf(y)) && x != y)) {
      const auto where = dut.shape().coordinates_of(i);
      const bool nan = std::isnan(x) || std::isnan(y);
      KIVRA_DEBUG(kSource, nan ? 262 : 268, "Mismatched %s at (%zd,%zd,%zd,%zd): dut=%f, ref=%f\n",
                  nan ? "NaN" : "infinity", where[0], where[1], where[2], where[3], double{x}, double{y});
      status = nan ? GraphStatus::NanMismatch : GraphStatus::ValueMismatch;
      continue;
    }
    // Subtracting equal infinities would give NaN and spoil the whole sum.
    if (std::isinf(x)) continue;  // the same infinity in both
    sum = std::fma(x - y, x - y, sum);
  }
  if (failed(status)) return status;
  const float mse = sum / static_cast<float>(count);
  // The limit itself passes: two differences of 1 among four elements give 2 / 4 = 0.5. A count of
  // 0 gives 0 / 0, NaN, which is not above the limit either.
  if (mse > 0.5f)
    return KIVRA_FAIL(GraphStatus::ValueMismatch, kSource, 281, "mse %f, expected no more than %f\n", double{mse}, 0.5);
  return GraphStatus::Ok;
}

// The number after the star matches the count of tensor operands the function takes, which is what
// tells apart the four variants named Close.
constexpr OpVariant kVariants[] = {
    {op<close_default>, {"Close@t*2"}, verify::kFlags},
    {op<close_with_epsilon>, {"Close@t*3"}, verify::kFlags},
    {op<close_with_epsilon_fraction>, {"Close@t*4"}, verify::kFlags},
    {op<close_with_tolerances>, {"Close@t*5"}, verify::kFlags},
    {op<close_nan_allowed>, {"Close_NaN@t*2"}, verify::kFlags},
    {op<close_capped>, {"Close_cap@t*3"}, verify::kFlags},
    {op<close_mse>, {"Close_mse@t*2"}, verify::kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
