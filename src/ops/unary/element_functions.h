// The element functions of the reference unary ops, on float32 values, with the names that their log lines print.
//
// Each is a stateless type: `name` for the log, and a call operator from float to float. They use the single-precision
// functions of the C library in the default rounding mode; the divisions are correctly rounded IEEE divisions.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace kivra::unary {

struct Exp {
  static constexpr const char* name = "exp";
  float operator()(float x) const { return std::exp(x); }
};

// Only the sign bit changes, so a NaN keeps its payload.
struct Abs {
  static constexpr const char* name = "abs";
  float operator()(float x) const { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu); }
};

struct Neg {
  static constexpr const char* name = "neg";
  float operator()(float x) const { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) ^ 0x80000000u); }
};

// An ordered comparison: both zeros give 1, a NaN gives 0.
struct LogicalNot {
  static constexpr const char* name = "logical_not";
  float operator()(float x) const { return x == 0.0f ? 1.0f : 0.0f; }
};

struct Sqrt {
  static constexpr const char* name = "sqrt";
  float operator()(float x) const { return std::sqrt(x); }
};

struct Ceil {
  static constexpr const char* name = "ceil";
  float operator()(float x) const { return std::ceil(x); }
};

struct Floor {
  static constexpr const char* name = "floor";
  float operator()(float x) const { return std::floor(x); }
};

// Halves away from zero.
struct RoundAwayFromZero {
  static constexpr const char* name = "round_afz";
  float operator()(float x) const { return std::round(x); }
};

// Halves to even, in the default rounding mode.
struct RoundToEven {
  static constexpr const char* name = "round_te";
  float operator()(float x) const { return std::nearbyint(x); }
};

struct Tanh {
  static constexpr const char* name = "tanh";
  float operator()(float x) const { return std::tanh(x); }
};

// The exponential of minus the magnitude never overflows. A NaN fails `x < 0` and takes the numerator 1.
struct Sigmoid {
  static constexpr const char* name = "sigmoid";
  float operator()(float x) const {
    const float e = std::exp(-std::fabs(x));
    return (x < 0.0f ? e : 1.0f) / (1.0f + e);
  }
};

struct Reciprocal {
  static constexpr const char* name = "reciprocal";
  float operator()(float x) const { return 1.0f / x; }
};

struct ReciprocalSqrt {
  static constexpr const char* name = "recip_sqrt";
  float operator()(float x) const { return 1.0f / std::sqrt(x); }
};

// The product is rounded before it is divided by 6.
struct HardSwish {
  static constexpr const char* name = "hardswish";
  float operator()(float x) const {
    const float t = std::fmin(std::fmax(x + 3.0f, 0.0f), 6.0f);
    const float product = x * t;
    return product / 6.0f;
  }
};

// Zero and every negative value give minus infinity, not NaN.
struct Log {
  static constexpr const char* name = "log";
  float operator()(float x) const { return x <= 0.0f ? -INFINITY : std::log(x); }
};

struct Sin {
  static constexpr const char* name = "sin";
  float operator()(float x) const { return std::sin(x); }
};

struct Cos {
  static constexpr const char* name = "cos";
  float operator()(float x) const { return std::cos(x); }
};

}  // namespace kivra::unary
