// The exponential, its base-2 twin, ELU, the natural logarithm and the logit of 16-bit codes, in fixed point.
//
// The exponential splits |x| / ln 2 into an integer part, which becomes a shift, and a fraction, whose power of two is
// a cubic; the output's scale is one more 15-bit multiplier. The logarithm normalizes the input's real value by its
// leading zeros and evaluates the logarithm of the mantissa. The logit has a float form, and a fixed-point form for
// inputs in steps of 2^-16 that folds them about one half; where that form's polynomials do not reach (beyond 0.9 and
// below 0.1, or other encodings), the float value is taken.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "kernels/arithmetic.h"
#include "ops/unary/exp_log16.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using unary::Mantissa15;
using unary::OutputScale;
using unary::shifted_within;

constexpr float kLn2 = 0.6931472f;

// 2^(|x| a) times a factor, in output steps, with the sign of x in the exponent, held within [0, most]; products in 64
// bits, so that inputs whose exponent passes 2^15 saturate rather than wrap.
struct Exponential {
  Mantissa15 a;
  Mantissa15 b;
  int32_t zero_in;

  static Exponential of(float input_factor, float output_factor, int32_t zero_in) {
    return {Mantissa15::of(input_factor), Mantissa15::of(output_factor), zero_in};
  }

  int64_t steps(uint16_t code, int64_t most = 65535) const {
    const bool negative = code < zero_in;
    const int64_t product = std::abs(int64_t{code} - zero_in) * a.m;
    const auto fraction = static_cast<uint32_t>(shift_left(product, a.exponent - 125)) & 0xFFFF;
    const int64_t whole = shifted_within(product, a.exponent - 141, 0, 65535);
    const int32_t base = b.exponent - 140;
    const uint16_t g = negative ? static_cast<uint16_t>(std::min<uint32_t>(65536 - fraction, 65535)) : fraction;
    const int64_t k = saturate_cast<int16_t>(negative ? base - 1 - whole : base + whole);
    if (k > 16 && most <= 65535) return most;
    if (k < -16) return 0;
    const int64_t w = (int64_t{unary::power_of_two_q14(g)} * b.m) >> 15;
    return shifted_within(w, static_cast<int>(k), 0, most);
  }
};

struct ExpRule {
  Exponential exponential;
  int32_t zero_out;

  uint16_t operator()(uint16_t code) const { return saturate_cast<uint16_t>(exponential.steps(code) + zero_out); }
};

template <bool kBaseTwo>
GraphStatus exp_codes(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float step = in.interface().scale();
  const ExpRule rule{
      Exponential::of(kBaseTwo ? step : step / kLn2, out.interface().scale_recip(), in.interface().offset()),
      out.interface().offset()};
  return map_elements(out, in, rule, slice);
}

// e^x - 1 for x of at most 0, in double: the series where x is at least -1/2, and below that from x / 2^n, each
// doubling of the argument taking e^2y - 1 = (e^y - 1)(e^y + 1); from -750 on, where e^x is below every double, -1.
double exp_less_one_of_negative(double x) {
  if (x < -750) return -1;
  int halvings = 0;
  for (; x < -0.5; ++halvings) x /= 2;
  double term = x, sum = x;
  for (int n = 2; n <= 18; ++n) {
    term *= x / n;
    sum += term;
  }
  for (; halvings > 0; --halvings) sum *= sum + 2;
  return sum;
}

// Above the zero, x in the output's steps (the mantissa's product dropping its last bit at equal steps, and shifted up
// before it drops it where the input's step is 4 or more output steps, so that each input step keeps its place);
// below it, alpha (e^x - 1): the asymptote z_out - alpha / s_out plus alpha e^x / s_out, the exponential taken for
// |alpha| and given alpha's sign. The exponential part is held not at the output's codes but only within 2^47 steps,
// since the asymptote may lie far outside them (alpha beyond the output's range) and only the sum comes back inside.
// Its cubic's 2 units in 2^14 are as many parts of |alpha| / s_out, which near the zero, where the two nearly cancel,
// would be as many codes off; so where |alpha| / s_out passes unary::kMostFixedExponentialSteps, the part below the
// zero is alpha (e^x - 1) / s_out in double instead, rounded half away.
struct EluRule {
  static constexpr int64_t kMostSteps = int64_t{1} << 47;

  Exponential exponential;
  Mantissa15 ratio;
  int32_t zero_out;
  int64_t asymptote;
  bool negative_alpha;
  // Where the part below the zero goes through double: alpha / s_out, and the input's step.
  bool in_double;
  double alpha_steps;
  double step;

  uint16_t operator()(uint16_t code) const {
    const int32_t zero_in = exponential.zero_in;
    if (code >= zero_in) {
      const int shift = ratio.exponent - 126;
      const int early = std::clamp(shift - 1, 0, 24);
      const int64_t scaled = (int64_t{code - zero_in} * ratio.m << early) >> 15;
      return saturate_cast<uint16_t>(shifted_within(scaled, shift - early, 0, 65535) + zero_out);
    }
    if (in_double) {
      const double y = alpha_steps * exp_less_one_of_negative(static_cast<double>(code - zero_in) * step) + zero_out;
      return saturate_cast<uint16_t>(round_half_away_to<int64_t>(y));
    }
    const int64_t part = exponential.steps(code, kMostSteps);
    return saturate_cast<uint16_t>(asymptote + (negative_alpha ? -part : part));
  }
};

GraphStatus elu_codes(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& alpha, OsS slice) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float a = scalar<float>(alpha), recip = out.interface().scale_recip(), step = in.interface().scale();
  const float asymptote = std::fma(-a, recip, static_cast<float>(out.interface().offset()));
  const float alpha_steps = std::abs(a) * recip;
  const EluRule rule{Exponential::of(step / kLn2, alpha_steps, in.interface().offset()),
                     Mantissa15::of(step * recip),
                     out.interface().offset(),
                     truncate_to<int64_t>(asymptote),
                     a < 0,
                     !(alpha_steps <= unary::kMostFixedExponentialSteps),
                     double{a} * double{recip},
                     double{step}};
  return map_elements(out, in, rule, slice);
}

// ---- The logarithm

GraphStatus log_reals(Tensor& out, const Tensor& in, OsS slice) {
  if (in.rank() > 4 || !same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_reals(
      out, std::tie(in), [](float x) { return x <= 0.0f ? 0.0f : std::log(x); }, slice);
}

// The input's real value is taken in 32 bits of 2^-15: values below 2^-15, and inputs at or below the zero, count as
// 2^-16, and values of 2^17 or more as 2^17 less a step. So every positive input below 2^-15 gives ln 2^-16, about
// -11.09, and every one from 2^17 on about ln 2^17, 11.78, each in the output's encoding.
struct LogRule {
  Mantissa15 a;
  OutputScale out;
  int32_t zero_in;

  uint16_t operator()(uint16_t code) const {
    const int64_t d = std::max<int64_t>(int64_t{code} - zero_in, 0);
    const auto x = static_cast<uint32_t>(shifted_within(d * a.m, a.exponent - 141, 0, UINT32_MAX));
    const int zeros = std::countl_zero(x);
    const auto u = static_cast<uint16_t>(x == 0 ? 0 : ((uint64_t{x} << zeros << 1) & 0xFFFFFFFF) >> 16);
    const int64_t l = int64_t{17 - zeros} * unary::kLn2Q15 + evaluate(unary::kLogQuartic, u);
    return out.code(l);
  }
};

GraphStatus log_codes(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const LogRule rule{Mantissa15::of(in.interface().scale() * 32768.0f),
                     OutputScale::of(out.interface().scale_recip() * 0x1p-15f, out.interface().offset()),
                     in.interface().offset()};
  return map_elements(out, in, rule);
}

// ---- The logit

float logit(float v, float eps) {
  float p = std::max(v, eps);
  p = static_cast<float>(std::min(static_cast<double>(p), 1.0 - static_cast<double>(eps)));
  const auto q = static_cast<float>(static_cast<double>(p) / (1.0 - static_cast<double>(p)));
  return std::log(q);
}

struct LogitInFloat {
  float step;
  float reciprocal_out;
  float zero_out;
  float eps;
  int32_t zero_in;

  uint16_t operator()(uint16_t code) const {
    const float l = logit(step * static_cast<float>(int64_t{code} - zero_in), eps);
    const float y = std::fma(l, reciprocal_out, zero_out);
    return y == y ? saturate_cast<uint16_t>(round_to<int32_t>(y)) : uint16_t{0};
  }
};

LogitInFloat logit_in_float(const TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, float eps) {
  return {in.interface().scale(), out.interface().scale_recip(), static_cast<float>(out.interface().offset()), eps,
          in.interface().offset()};
}

GraphStatus logit_codes(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& eps) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  KIVRA_DEBUG("logit", 35, "reference logit (%s)\n", "logit_ref_impl");
  return map_elements(out, in, logit_in_float(out, in, scalar<float>(eps)));
}

GraphStatus logit_halves(TensorOf<Float16>& out, const TensorOf<Float16>& in, const Tensor& eps) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  KIVRA_DEBUG("logit", 35, "reference logit (%s)\n", "logit_ref_impl");
  const float e = scalar<float>(eps);
  return map_reals(out, std::tie(in), [e](float v) { return logit(v, e); });
}

// One step of a logit polynomial: the coefficient added or taken off, then a constant added.
struct LogitStep {
  bool subtract;
  int32_t coefficients[4];
  int32_t constant;
};

struct LogitPolynomial {
  int32_t first[4];
  LogitStep steps[6];

  int32_t operator()(uint16_t u) const {
    const size_t segment = u >> 14;
    int32_t sum = first[segment];
    for (const LogitStep& step : steps) {
      const int64_t c = int64_t{step.coefficients[segment]} << 15;
      sum = saturate_cast<int16_t>((int64_t{sum} * u + (step.subtract ? -c : c)) >> 16);
      sum = saturate_cast<int16_t>(sum + step.constant);
    }
    return sum;
  }
};

// 2^14 logit(1/2 + u / 2^18): folded inputs from 0.5 to 0.75.
constexpr LogitPolynomial kInnerLogit = {
    {70, 421, 1320, -871},
    {{false, {8906, 7369, 1, 20918}, -4285},
     {true, {13361, 11995, 0, 42507}, 6690},
     {false, {10785, 10144, 0, 46882}, -4028},
     {true, {4919, 4751, 1, 29478}, 2460},
     {false, {32769, 32746, 31571, 41552}, 0},
     {true, {121, 120, 0, 1417}, 61}},
};
// 2^13 logit((u / 2^16 + 5) / 6.667): folded inputs from 0.75 to 0.9.
constexpr LogitPolynomial kOuterLogit = {
    {144, 664, 2344, 376},
    {{true, {5950, 8151, 21088, 0}, 3060},
     {true, {22169, 20253, 1, 47702}, 11357},
     {false, {17561, 16675, 1, 57847}, -8170},
     {true, {7888, 7659, 1, 39462}, 5255},
     {false, {13106, 13075, 11209, 25524}, 0},
     {false, {17997, 17999, 18188, 16034}, 0}},
};

// The fixed-point logit, for an input step of 2^-16 and an output zero at one half's code.
struct FastLogit {
  LogitInFloat reference;
  int32_t lowest, highest;  // the codes of eps and 1 - eps
  int32_t half, three_quarters, two, five;
  uint32_t two_thirds;
  OutputScale inner, outer;

  uint16_t operator()(uint16_t code) const {
    const int32_t clamped = std::clamp<int32_t>(code, lowest, highest);
    const int32_t distance = std::max(clamped - reference.zero_in, 0);
    const bool low = distance < half;
    const int32_t r = low ? std::max(2 * half - distance, 0) : distance;
    const bool inner_region = r < three_quarters;
    int32_t position;
    if (inner_region) {
      position = 4 * r - two;
    } else {
      const auto part = static_cast<uint32_t>(static_cast<uint32_t>(r) * two_thirds) >> 16;
      position = 6 * r + static_cast<int32_t>(part & 0xFFFF) - five;
    }
    // Near 0.9 the outer position passes 16 bits, where the polynomial would start again from 0.
    if (position < 0 || position > UINT16_MAX) return reference(code);
    const auto u = static_cast<uint16_t>(position);
    const auto p = static_cast<uint16_t>(inner_region ? kInnerLogit(u) : kOuterLogit(u));
    const uint16_t y1 = inner.code(2 * int64_t{inner_region ? p : uint16_t{0}});
    const uint16_t y2 = outer.code(2 * int64_t{inner_region ? uint16_t{0} : p});
    int32_t y = y1 | y2;
    if (low) y = std::max(half - std::max(y - half, 0), 0);
    return static_cast<uint16_t>(y);
  }
};

uint32_t threshold_code(double value, float step) {
  return truncate_to<uint32_t>(value / static_cast<double>(step) + 0.5);
}

GraphStatus logit_fast(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const Tensor& eps) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  KIVRA_DEBUG("logit", 112, "optimized qu16 logit impl (%s)\n", "logit_opt_qu16_impl");
  const float e = scalar<float>(eps), step = in.interface().scale();
  const LogitInFloat reference = logit_in_float(out, in, e);
  const auto half = static_cast<int32_t>(threshold_code(0.5, step));
  if (step != 0x1p-16f || out.interface().offset() != half) return map_elements(out, in, reference);
  const float zero_in = static_cast<float>(in.interface().offset());
  const float recip = out.interface().scale_recip();
  const FastLogit rule{reference,
                       truncate_to<int32_t>(zero_in + e / step + 0.5f),
                       truncate_to<int32_t>(zero_in + (1 - e) / step + 0.5f),
                       half,
                       static_cast<int32_t>(threshold_code(0.75, step)),
                       static_cast<int32_t>(threshold_code(2.0, step)),
                       static_cast<int32_t>(threshold_code(5.0, step)),
                       threshold_code(0.667, step),
                       OutputScale::of(recip * 0x1p-15f, out.interface().offset()),
                       OutputScale::of(recip * 0x1p-14f, out.interface().offset())};
  return map_elements(out, in, rule);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<exp_codes<false>>, {"Exp@{f,F,c,C,w1,W1}H*2", "Exp^010@{c,C}H*2"}, kVector},
    {op<exp_codes<true>>, {"Exp2@{f,F,c,C}H*2"}, kVector},
    {op<elu_codes>, {"Elu_16@{f,F,c,C}H*2.t"}, kVector},
    {op<log_reals>, {"Log_16@t*2"}, kVector},
    {op<log_codes>, {"Log_16@{f,F,c,C}H*2"}, kVector},
    {op<logit_codes>, {"Logit@fH*2.t"}, kVector},
    {op<logit_halves>, {"Logit@fe*2.t"}, kVector},
    {op<logit_fast>, {"Logit_qu16_opt@fH*2.t"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
