// Binary arithmetic in floats, on tensors of any type and one element at a time.

#include <cmath>

#include "kernels/elementwise/float_order.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Computes binary operations on real values, one pair of elements at a time. Each operation pairs
// a log name with a function of two floats, and on_any or on_floats takes it as a template
// argument, so every registered row is a function of its own. Both log their operands, return
// early on an empty output and use matched_to to fit the inputs to it. Elements go through Reals
// in on_any, while on_floats reads float storage directly.
struct Operation {
  const char* name;
  float (*apply)(float a, float b);
};

// Yields 255 for the one element and lets the rest of the tensor proceed, so the operation's
// status does not show it. The line number tells the three callers apart in the log.
float refuse_zero_divisor(int line) {
  return KIVRA_FAIL(255.0f, "elementwise", line, "You shouldn't be dividing by 0... returning 255\n");
}

// Negative zero also compares equal to 0, so it takes the same branch, as does 0 / 0.
float divide(float a, float b) { return b == 0 ? refuse_zero_divisor(195) : a / b; }

float floor_divide(float a, float b) { return b == 0 ? refuse_zero_divisor(208) : std::floor(a / b); }

// Has the sign of the divisor, and is always a whole number.
float modulo(float a, float b) {
  const auto whole = [](float value) { return static_cast<float>(truncate_to<int32_t>(value)); };
  // For a = -7 and b = 3, the floored quotient is -3 and the result -7 + 9 = 2. For a = 7.5 and b
  // = 2, the remainder 1.5 is cut to 1.
  return b == 0 ? refuse_zero_divisor(59) : whole(a - whole(b * std::floor(a / b)));
}

// These constants must stay at namespace scope: they are passed as reference template arguments,
// which need static storage.
constexpr Operation kAdd = {"add", [](float a, float b) { return a + b; }};
constexpr Operation kSubtract = {"sub", [](float a, float b) { return a - b; }};
constexpr Operation kMultiply = {"mul", [](float a, float b) { return a * b; }};
constexpr Operation kDivide = {"div", divide};
constexpr Operation kFloorDivide = {"floordiv", floor_divide};
constexpr Operation kMinimum = {"minimum", min_number};
constexpr Operation kMaximum = {"maximum", max_number};
constexpr Operation kModulo = {"modulo", modulo};
constexpr Operation kSquaredDifference = {"squared_difference", [](float a, float b) { return (a - b) * (a - b); }};

void trace(const char* name, const Tensor& out, const Tensor& a, const Tensor& b) {
  KIVRA_DEBUG("elementwise", 131, "%s execute... dims=%s, %s \n", name, dims_text(a).c_str(), dims_text(b).c_str());
  KIVRA_DEBUG("elementwise", 133, "ins=%p,%p out=%p\n", address_of(a), address_of(b), address_of(out));
}

// Along an axis where an input's size is not the output's, whatever it is, only its first element is read.
Region matched_to(const Tensor& out, const Tensor& in) {
  Index4 sizes = sizes_of(in);
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    // Against an output axis of 4, an input axis of 1 stays 1 and one of 3 is cut to 1. An empty
    // axis stays 0.
    if (sizes[axis] != sizes_of(out)[axis]) sizes[axis] = std::min<ptrdiff_t>(sizes[axis], 1);
  }
  return Region(in).window({}, sizes);
}

template <const Operation& kOperation>
GraphStatus on_any(Tensor& out, const Tensor& a, const Tensor& b, OsS slice) {
  trace(kOperation.name, out, a, b);
  if (out.element_count() == 0) return GraphStatus::Ok;
  const Reals x(a, matched_to(out, a)), y(b, matched_to(out, b));
  return map_reals(out, std::tie(x, y), kOperation.apply, slice);
}

template <const Operation& kOperation>
GraphStatus on_floats(FlatTensor<float>& out, const FlatTensor<float>& a, const FlatTensor<float>& b, OsS slice) {
  trace(kOperation.name, out, a, b);
  if (out.element_count() == 0) return GraphStatus::Ok;
  const View<const float> x = matched_to(out, a), y = matched_to(out, b);
  // Names the operation at compile time instead of passing its pointer as a value, which lets the
  // call be inlined in the element loop.
  const auto apply = [](float first, float second) { return kOperation.apply(first, second); };
  return map_elements(out, std::tie(x, y), apply, slice);
}

using op_flags::kVector;

// Modulo is registered for flat floats alone; the other eight operations have both forms.
constexpr OpVariant kVariants[] = {
    {op<on_any<kAdd>>, {"Add@{t,fH,FH}*3"}, kVector},
    {op<on_any<kSubtract>>, {"Sub@t*3"}, kVector},
    {op<on_any<kMultiply>>, {"Mul@{t*3,CH*3,FH*3,FH*2.fH}"}, kVector},
    {op<on_any<kDivide>>, {"Div@t*3"}, kVector},
    {op<on_any<kFloorDivide>>, {"FloorDiv@t*3"}, kVector},
    {op<on_any<kMinimum>>, {"Minimum@t*3"}, kVector},
    {op<on_any<kMaximum>>, {"Maximum@t*3"}, kVector},
    {op<on_any<kSquaredDifference>>, {"SquaredDifference@t*3"}, kVector},
    {op<on_floats<kAdd>>, {"Add@{f,F}f*3"}, kVector},
    {op<on_floats<kSubtract>>, {"Sub@ff*3"}, kVector},
    {op<on_floats<kMultiply>>, {"Mul@ff*3"}, kVector},
    {op<on_floats<kDivide>>, {"Div@ff*3"}, kVector},
    {op<on_floats<kFloorDivide>>, {"FloorDiv@ff*3"}, kVector},
    {op<on_floats<kMinimum>>, {"Minimum@ff*3"}, kVector},
    {op<on_floats<kMaximum>>, {"Maximum@ff*3"}, kVector},
    {op<on_floats<kModulo>>, {"Modulo@ff*3"}, kVector},
    {op<on_floats<kSquaredDifference>>, {"SquaredDifference@ff*3"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
