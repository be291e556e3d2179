// A cumulative sum writes, for every element, the sum of the elements before it along one axis: with the element
// itself (inclusive) or without it (exclusive), counted from index 0 or from the last index (reverse).
//
// The running sum lives in the output. Each element is the next input added to the output element before it, so a
// requantized output rounds and saturates at every step, and later elements go on from the rounded or saturated value.
// Every form of the op computes the same values in its own walk; they differ only in the scale of the fixed-point
// forms, which say so.
//
// The axis is element 0 of an int32 tensor. A negative one counts from the end; one beyond the tensor's axes sums
// nothing, so that every element stands alone (and the exclusive forms write zeros). A flag is set, in every form,
// when its real value cut towards zero is 1 or more, or when it is NaN: 2 is set as 1 is, 0.5 and -1 are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "kernels/arithmetic.h"
#include "kernels/fixed_point.h"
#include "kernels/q31_factor.h"
#include "ops_framework/foundation/lines.h"
#include "ops_framework/foundation/parameters.h"
#include "platform/graph_status.h"
#include "platform/log.h"
#include "tensors/tensor.h"

namespace kivra::cumulative {

struct ScanOrder {
  std::optional<size_t> axis;  // none: every element is the first of its line
  bool exclusive = false;
  bool reverse = false;
};

// Nothing when an operand has no element to read.
inline std::optional<ScanOrder> read_scan_order(const Tensor& axis, const Tensor& exclusive, const Tensor& reverse,
                                                size_t rank) {
  const std::optional<int32_t> index = try_scalar<int32_t>(axis);
  const std::optional<float> exclusive_value = try_scalar<float>(exclusive);
  const std::optional<float> reverse_value = try_scalar<float>(reverse);
  if (!index || !exclusive_value || !reverse_value) return std::nullopt;
  const int64_t counted = *index < 0 ? int64_t{*index} + static_cast<int64_t>(rank) : int64_t{*index};
  ScanOrder order{.exclusive = truncate_to<uint32_t>(*exclusive_value) != 0,
                  .reverse = truncate_to<uint32_t>(*reverse_value) != 0};
  if (counted >= 0 && counted < static_cast<int64_t>(rank)) order.axis = static_cast<size_t>(counted);
  return order;
}

inline constexpr size_t kNoElement = std::numeric_limits<size_t>::max();

// Calls visit(k, source, previous) for the positions of a line of `size` in the order of the scan: element k becomes
// the input at `source` added to the output at `previous`; without a source it is zero, and without a previous one
// the input alone.
template <typename Visit>
void for_each_scan_step(size_t size, const ScanOrder& order, Visit visit) {
  const auto position = [&](size_t step) { return order.reverse ? size - 1 - step : step; };
  for (size_t step = 0; step < size; ++step) {
    const size_t k = position(step);
    if (!order.axis) {
      visit(k, order.exclusive ? kNoElement : k, kNoElement);
    } else if (step == 0) {
      visit(k, order.exclusive ? kNoElement : k, kNoElement);
    } else {
      visit(k, order.exclusive ? position(step - 1) : k, position(step - 1));
    }
  }
}

// Elements of typed lines are values of their own type; those of a RealLine are the floats that they stand for.
template <typename T>
T get(const Line<T>& line, size_t k) {
  return line[k];
}
inline float get(const RealLine& line, size_t k) { return line.read(k); }

template <typename T, typename V>
void put(const Line<T>& line, size_t k, V value) {
  line[k] = value;
}
inline void put(const RealLine& line, size_t k, float value) { line.write(k, value); }

// The scan element by element, along lines. `steps` says what zero is, what the first element becomes and how an
// input adds to the output before it: zero(), start(x) and add(x, y).
template <typename Out, typename In, typename Steps>
GraphStatus scan_lines(Out& out, const In& in, const ScanOrder& order, const Steps& steps) {
  const auto scan = [&](auto to, auto from) {
    for_each_scan_step(from.size(), order, [&](size_t k, size_t source, size_t previous) {
      if (source == kNoElement) {
        put(to, k, steps.zero());
      } else if (previous == kNoElement) {
        put(to, k, steps.start(get(from, source)));
      } else {
        put(to, k, steps.add(get(from, source), get(to, previous)));
      }
    });
  };
  return map_lines(out, in, order.axis.value_or(0), scan);
}

// The same a slab at a time: `steps` fills a slab of the output with zero(out), or computes it from a slab of the input
// with start(out, in), or from one of the input and the slab of the output before it with add(out, in, previous).
// Each answers a status; the first that is not Ok ends the scan.
template <typename Steps>
GraphStatus scan_slabs(const Region& out, const Region& in, const ScanOrder& order, const Steps& steps) {
  const size_t axis = *order.axis;
  GraphStatus status = GraphStatus::Ok;
  for_each_scan_step(in.sizes()[axis], order, [&](size_t k, size_t source, size_t previous) {
    if (status != GraphStatus::Ok) return;
    const Region target = out.slab(axis, static_cast<ptrdiff_t>(k), 1);
    if (source == kNoElement) {
      status = steps.zero(target);
    } else if (previous == kNoElement) {
      status = steps.start(target, in.slab(axis, static_cast<ptrdiff_t>(source), 1));
    } else {
      status = steps.add(target, in.slab(axis, static_cast<ptrdiff_t>(source), 1),
                         out.slab(axis, static_cast<ptrdiff_t>(previous), 1));
    }
  });
  return status;
}

// ---- Element rules

// Codes of quantized tensors: the real values are added in float and the sum is requantized.
template <typename OutTensor, typename InTensor>
struct RequantizedSteps {
  const OutTensor& out;
  const InTensor& in;

  auto zero() const { return out.quantize(0.0f); }
  auto start(auto x) const { return out.quantize(in.dequantize(x)); }
  auto add(auto x, auto y) const { return out.quantize(in.dequantize(x) + out.dequantize(y)); }
};

// y + v rounded to the nearest integer, a half to even, as if exactly, and saturated to 32 bits; a NaN gives -1, as
// storing one does.
inline int32_t add_rounded(int32_t y, float v) {
  if (v != v) return -1;
  constexpr double kBeyond = 0x1p33;
  if (v >= kBeyond) return std::numeric_limits<int32_t>::max();
  if (v <= -kBeyond) return std::numeric_limits<int32_t>::min();
  const double whole = std::floor(double{v});
  const double fraction = double{v} - whole;  // exact: v has 24 significant bits
  int64_t sum = int64_t{y} + static_cast<int64_t>(whole);
  if (fraction > 0.5 || (fraction == 0.5 && (sum & 1) != 0)) ++sum;
  return saturate_cast<int32_t>(sum);
}

// Int32 outputs hold exact sums, saturated to their range. An int32 input adds exactly, any other its real value.
struct IntegerSteps {
  int32_t zero() const { return 0; }
  int32_t start(int32_t x) const { return x; }
  int32_t add(int32_t x, int32_t y) const { return saturate_cast<int32_t>(int64_t{x} + y); }
  int32_t start(float v) const { return add_rounded(0, v); }
  int32_t add(float v, int32_t y) const { return add_rounded(y, v); }
};

// Int32 outputs of a quantized input: each code adds its real value.
template <typename InTensor>
struct DequantizedSteps {
  const InTensor& in;

  int32_t zero() const { return 0; }
  int32_t start(auto x) const { return add_rounded(0, in.dequantize(x)); }
  int32_t add(auto x, int32_t y) const { return add_rounded(y, in.dequantize(x)); }
};

// ---- The fixed-point scale of the forms that say so

// A ratio as `Q31Factor` holds it, multiplied as its two 16-bit halves give the product.
struct SumScale {
  uint32_t multiplier = 0;
  int shift = 0;

  static SumScale of(float ratio) {
    const Q31Factor factor = Q31Factor::of(ratio);
    return {static_cast<uint32_t>(factor.multiplier), factor.shift};
  }

  // a * m / 2^31, a half rounding up, where the product of m's low 16 bits is cut to whole units of 2^16 first, as
  // two 16-bit halves of the multiplier give it.
  int32_t multiply(int32_t a) const {
    const int64_t high = int64_t{a} * static_cast<int64_t>(multiplier >> 16);
    const int64_t low = (int64_t{a} * static_cast<int64_t>(multiplier & 0xffff)) >> 16;
    return saturate_cast<int32_t>((2 * (high + low) + (1 << 15)) >> 16);
  }

  // The same, of a shifted left first and saturated there, so that a sum beyond the word's range stays at its end.
  int32_t shift_and_multiply(int32_t a) const { return multiply(saturating_shift_left(a, shift)); }
};

}  // namespace kivra::cumulative
