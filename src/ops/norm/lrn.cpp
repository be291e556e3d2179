// Local response normalization across channels, in four passes that the host chains (the squares of the centred
// codes, their sums over a window of channels, the factor of each element, and its application), and in one op that
// does it all in floats, across channels or within a channel.

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernels/arithmetic.h"
#include "kernels/float_math.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Scales each element by a power of the summed squares around it. In the staged path, squares
// writes unsigned 32-bit values into int32 storage, the sums pass reads them back as unsigned and
// gives floats, the factors pass turns each sum into a multiplier that already includes the change
// from input to output scale, and apply uses it on the original codes. Each stage has a reference
// form and a faster one, which differ in how they round. The one-op path shares lrn_in_floats,
// whose callers supply only the size checks and the way a result is stored.
constexpr const char* kSource = "lrn_opt";
// At this radius a window spans up to 2 * 31 + 1 = 63 channels.
constexpr uint32_t kWidestVectorRadius = 31;

// Whether every element of `inner`'s four sizes has a place in `outer`.
bool covers(const Tensor& outer, const Tensor& inner) {
  if (outer.rank() > 4 || inner.rank() > 4) return false;
  for (size_t axis = 0; axis < 4; ++axis) {
    // Larger outer tensors pass, so callers address them through window_of or by coordinates and
    // leave the surplus elements alone.
    if (outer.dim(axis) < inner.dim(axis)) return false;
  }
  return true;
}

// The part of `outer` that has `inner`'s sizes, addressed by `outer`'s own.
template <typename T>
View<T> window_of(std::conditional_t<std::is_const_v<T>, const Tensor, Tensor>& outer, const Tensor& inner) {
  // Needs covers(outer, inner) to have passed, since the window starts at the origin and takes
  // inner's sizes as they are.
  return View<T>(Region(outer).window(Index4(0, 0, 0, 0), sizes_of(inner)));
}

// ---- Squares of the centred codes

// Exact in 32 bits, the form that the vector pass stores.
template <typename Code>
GraphStatus squares(FlatTensor<int32_t>& out, const TensorOf<Code>& in) {
  if (!covers(out, in)) return GraphStatus::ShapeMismatch;
  const int32_t zero = in.interface_offset();
  return map_elements(window_of<int32_t>(out, in), std::tie(in), [zero](Code code) {
    // Widening to 64 bits keeps the subtraction from overflowing. With a 16-bit code of 65535 and
    // a zero of 0 the square is 4294836225, which fits 32 bits only as unsigned; it is stored as
    // -131071 and window_sums casts it back.
    const auto centred = static_cast<uint32_t>(std::abs(int64_t{code} - zero));
    return static_cast<int32_t>(centred * centred);
  });
}

// The square through a float, so that squares above 2^24 keep 24 significant bits.
template <typename Code>
GraphStatus squares_reference(FlatTensor<int32_t>& out, const TensorOf<Code>& in) {
  KIVRA_WARNING(kSource, 216, "LRN.SumAndSquares_Tile uses reference codes\n");
  if (!covers(out, in)) return GraphStatus::ShapeMismatch;
  const int32_t zero = in.interface_offset();
  return map_elements(window_of<int32_t>(out, in), std::tie(in), [zero](Code code) {
    const auto centred = static_cast<uint32_t>(std::abs(int64_t{code} - zero));
    // The conversion to float is the step that rounds: a centred value of 4097 has the square
    // 16785409, which becomes 16785408. The exact form above keeps 16785409.
    const auto square = static_cast<float>(centred * centred);
    return static_cast<int32_t>(static_cast<uint32_t>(std::nearbyint(static_cast<double>(square))));
  });
}

// ---- Window sums

// Σ of the squares of channels d - r to d + r that exist, exact in 64 bits, to a float by `convert`.
template <typename Convert>
void window_sums(FlatTensor<float>& out, const FlatTensor<int32_t>& in, int64_t radius, Convert convert) {
  const FlatView<const int32_t> rows(in.data(), sizes_of(in));
  const FlatView<float> sums(out.data(), sizes_of(out));
  const Coord depth = in.dim(3);
  // Depth is set to 1 here so that each pixel comes up once; the loop inside walks its channels.
  for_each_index(sizes_of(in).with(kDepth, 1), [&](Coord b, Coord h, Coord w, Coord) {
    const std::span<const int32_t> squares = rows.pixel(b, h, w);
    for (Coord d = 0; d < depth; ++d) {
      // last is exclusive. With depth 8 and radius 2, channel 0 sums channels 0 to 2 and channel 7
      // sums 5 to 7. A negative radius leaves first at or past last, so the total is 0.
      const int64_t first = std::max<int64_t>(0, d - radius), last = std::min<int64_t>(depth, d + radius + 1);
      uint64_t total = 0;
      // The cast to unsigned must come before the widening, or squares of 2^31 and more would be
      // added as negative numbers.
      for (int64_t k = first; k < last; ++k) total += static_cast<uint32_t>(squares[k]);
      sums(b, h, w, d) = convert(total);
    }
  });
}

GraphStatus sums_reference(FlatTensor<float>& out, const FlatTensor<int32_t>& in, const FlatTensor<int32_t>& radius) {
  if (!covers(out, in)) return GraphStatus::ShapeMismatch;
  window_sums(out, in, scalar<int32_t>(radius), [](uint64_t total) { return static_cast<float>(total); });
  return GraphStatus::Ok;
}

// The vector form converts by the 32 leading bits, rounding half up; a radius beyond one vector of channels, or a
// negative one, takes the reference.
GraphStatus sums(FlatTensor<float>& out, const FlatTensor<int32_t>& in, const FlatTensor<int32_t>& radius) {
  // The cast lets one comparison catch both cases: a radius of -1 becomes 4294967295 and so
  // exceeds the limit as well.
  const auto r = static_cast<uint32_t>(scalar<int32_t>(radius));
  if (r > kWidestVectorRadius) return sums_reference(out, in, radius);
  if (!covers(out, in)) return GraphStatus::ShapeMismatch;
  window_sums(out, in, r, [](uint64_t total) { return u64_to_float(total); });
  return GraphStatus::Ok;
}

// ---- Factors: F = (s_in / s_out) * (bias + alpha * s_in^2 * (S + 1e-7))^-beta, through logarithms

struct FactorConstants {
  float offset;  // c, added to every sum
  float minus_beta;
  float w;  // -w is log(s_in / s_out) - beta * log(alpha * s_in^2)
};

// Pulling g = alpha * s_in^2 out of the power leaves (S + c)^-beta with c = bias / g + 1e-7, so a
// caller needs one logarithm and one exponential for each sum. `log` must have the same base as
// the caller's own logarithm and exponential. Alpha and both scales must be above zero, as their
// logarithms are taken. In base 2 with alpha 4, bias 1, beta 0.5, s_in 0.5 and s_out 1: g is 1, c
// about 1 and w 1, so S = 3 gives 2^(-0.5 * 2 - 1) = 0.25.
template <typename Log>
FactorConstants factor_constants(const Tensor& alpha, const Tensor& bias, const Tensor& beta, const Tensor& out_scale,
                                 const Tensor& in_scale, Log log) {
  const float a = scalar<float>(alpha), k = scalar<float>(bias), b = scalar<float>(beta);
  const float s_in = scalar<float>(in_scale), inverse_out = 1.0f / scalar<float>(out_scale);
  const float g = s_in * (s_in * a);
  // With a bias of 0 the 1e-7 is all that keeps the logarithm finite for a window whose squares
  // are all 0. It is added in double, so the sum is rounded to float just once.
  const auto offset = static_cast<float>(static_cast<double>(k / g) + 1e-7);
  const float t1 = log(s_in), t2 = log(a), t3 = log(inverse_out);
  const float u = std::fma(2.0f, t1, t2);
  const float v = std::fma(b, u, -t1);
  return {offset, -b, v - t3};
}

bool factors_fit(const FlatTensor<float>& out, const FlatTensor<float>& in) { return covers(out, in); }

GraphStatus factors_reference(FlatTensor<float>& out, const FlatTensor<float>& in, const FlatTensor<float>& alpha,
                              const FlatTensor<float>& bias, const FlatTensor<float>& beta, const Tensor& out_scale,
                              const Tensor& in_scale) {
  if (!factors_fit(out, in)) return GraphStatus::ShapeMismatch;
  const FactorConstants c =
      factor_constants(alpha, bias, beta, out_scale, in_scale, [](float x) { return std::log2(x); });
  return map_elements(window_of<float>(out, in), std::tie(in),
                      [c](float sum) { return std::exp2(std::fma(c.minus_beta, std::log2(sum + c.offset), -c.w)); });
}

// The polynomial logarithm and the exponential from a float's bits, which compute alike on every CPU.
GraphStatus factors(FlatTensor<float>& out, const FlatTensor<float>& in, const FlatTensor<float>& alpha,
                    const FlatTensor<float>& bias, const FlatTensor<float>& beta, const Tensor& out_scale,
                    const Tensor& in_scale) {
  // Elements are paired by their position in storage, not by coordinates as in the reference, and
  // only the total count is compared.
  const size_t count = in.element_count();
  if (out.element_count() < count) return GraphStatus::ShapeMismatch;
  const FactorConstants c =
      factor_constants(alpha, bias, beta, out_scale, in_scale, [](float x) { return std::log(x); });
  const float* sums = in.data();
  float* results = out.data();
  for (size_t i = 0; i < count; ++i)
    results[i] = exp_from_bits(log_polynomial(sums[i] + c.offset) * c.minus_beta - c.w);
  return GraphStatus::Ok;
}

// ---- Apply: F * (q - z_in) + z_out

template <typename Code>
GraphStatus apply_reference(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<float>& factors) {
  KIVRA_WARNING(kSource, 752, "LRN.Apply using reference codes\n");
  // The output sets the sizes in this stage: factors and input may both be larger, and only the
  // part that the output covers is read.
  if (!covers(factors, out) || !covers(in, out)) return GraphStatus::ShapeMismatch;
  const int32_t in_zero = in.interface_offset(), out_zero = out.interface_offset();
  const View<const float> f_view = window_of<const float>(factors, out);
  return map_elements(out, std::tie(in, f_view), [=](Code q, float f) {
    // The product of two floats is exact in double, so rounding starts with the addition of the
    // zero.
    const double v = static_cast<double>(static_cast<float>(int64_t{q} - in_zero)) * static_cast<double>(f) + out_zero;
    const auto r = static_cast<float>(v);
    // Adding half with the value's own sign and then truncating rounds ties away from zero: q =
    // 130, in_zero = 128, f = 1.25 and out_zero = 0 give 2.5, then 3. The apply below gives 2 for
    // the same input.
    const float rounded = std::signbit(v) ? r - 0.5f : r + 0.5f;
    return saturate_cast<Code>(truncate_to<int32_t>(rounded));
  });
}

// The vector forms convert to an integer by rounding to the nearest, ties to even.
template <typename Code>
GraphStatus apply(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<float>& factors) {
  if (!covers(factors, out) || !covers(in, out)) return GraphStatus::ShapeMismatch;
  const float minus_zero = static_cast<float>(-int64_t{in.interface_offset()});
  const int32_t out_zero = out.interface_offset();
  const View<const float> f_view = window_of<const float>(factors, out);
  return map_elements(out, std::tie(in, f_view), [=](Code q, float f) {
    if constexpr (sizeof(Code) == 1) {
      // The zero is multiplied by f on its own, and the two products are rounded before they
      // cancel, so y can differ slightly from f * (q - zero).
      const float y = f * static_cast<float>(q) + f * minus_zero;
      // The output's zero is added after rounding, so a tie is settled without it: 2.5 with a zero
      // of 1 gives 2 + 1 = 3. The 16-bit branch adds the zero first and rounds 3.5 to 4.
      return saturate_cast<Code>(saturate_cast<int16_t>(saturating_add(round_to<int32_t>(y), out_zero)));
    } else {
      // Negative results are held at 0 while still in float; the upper end is left to the
      // saturating cast.
      const float y = std::max(f * static_cast<float>(q) + f * minus_zero + static_cast<float>(out_zero), 0.0f);
      return saturate_cast<Code>(round_to<int32_t>(y));
    }
  });
}

// ---- The whole normalization in one op

struct Window {
  int64_t channels;  // radius across channels
  int64_t pixels;    // radius within a channel
};

// `write` gets both the coordinates and the flat input index, as one caller stores by index and
// the other through a view. The output must not share storage with the input when the radius is
// above 0, because later windows would read elements that are already normalized.
template <typename Write>
GraphStatus lrn_in_floats(const Tensor& in, const FlatTensor<int32_t>& radius, const FlatTensor<float>& bias,
                          const FlatTensor<float>& alpha, const FlatTensor<float>& beta, const Tensor& mode_operand,
                          Write write) {
  if (in.rank() > 4) return GraphStatus::ShapeMismatch;
  const Coord batches = in.dim(0), height = in.dim(1), width = in.dim(2), depth = in.dim(3);
  const auto mode = truncate_to<int32_t>(scalar<float>(mode_operand));
  const auto r = truncate_to<int64_t>(static_cast<float>(scalar<int32_t>(radius)));
  // A mode other than 0 or 1 shrinks the window to the element itself, whatever the radius.
  const Window window = mode == 0 ? Window{r, 0} : mode == 1 ? Window{0, r} : Window{0, 0};
  const float k = scalar<float>(bias), a = scalar<float>(alpha), minus_beta = -scalar<float>(beta);
  // Row-major with channels innermost: for height 2, width 3 and depth 4, the element (0, 1, 2, 3)
  // is at ((0 * 2 + 1) * 3 + 2) * 4 + 3 = 23, the last of the first batch.
  const auto at = [&](Coord b, Coord y, Coord x, Coord d) {
    return static_cast<size_t>(((b * height + y) * width + x) * depth + d);
  };
  for_each_index(Index4(batches, height, width, depth), [&](Coord b, Coord y, Coord x, Coord d) {
    float sum = 0;
    // The window is clipped at the edges, so neighbours outside the tensor add nothing. The sum is
    // not divided by the window's size, so alpha applies to the plain sum.
    for (Coord yy = std::max<Coord>(0, y - window.pixels); yy < std::min<Coord>(height, y + window.pixels + 1); ++yy) {
      for (Coord xx = std::max<Coord>(0, x - window.pixels); xx < std::min<Coord>(width, x + window.pixels + 1); ++xx) {
        for (Coord dd = std::max<Coord>(0, d - window.channels); dd < std::min<Coord>(depth, d + window.channels + 1);
             ++dd) {
          const float v = in.get_float(at(b, yy, xx, dd));
          sum = std::fma(v, v, sum);
        }
      }
    }
    // This is (k + a * sum)^-beta by way of logarithms, so the base must be above zero for a
    // finite result. With k = 1, a = 1, beta = 0.5 and a sum of 3 the factor is 4^-0.5 = 0.5.
    const float factor = std::exp(std::log(std::fma(a, sum, k)) * minus_beta);
    write(b, y, x, d, at(b, y, x, d), factor * in.get_float(at(b, y, x, d)));
  });
  return GraphStatus::Ok;
}

GraphStatus lrn_generic(Tensor& out, const Tensor& in, const FlatTensor<int32_t>& radius, const FlatTensor<float>& bias,
                        const FlatTensor<float>& alpha, const FlatTensor<float>& beta, const Tensor& mode) {
  // Only the element counts have to agree, because results are stored under the same flat index
  // the input was read at.
  if (out.element_count() != in.element_count() || !hold_values({&out, &in})) return GraphStatus::ShapeMismatch;
  return lrn_in_floats(in, radius, bias, alpha, beta, mode,
                       [&](Coord, Coord, Coord, Coord, size_t index, float value) { out.set_float(index, value); });
}

GraphStatus lrn_blocked(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const FlatTensor<int32_t>& radius,
                        const FlatTensor<float>& bias, const FlatTensor<float>& alpha, const FlatTensor<float>& beta,
                        const Tensor& mode) {
  if (!covers(out, in)) return GraphStatus::ShapeMismatch;
  // Results go in by coordinates because the output may be larger than the input, in which case
  // the input's flat index would land on the wrong element.
  const View<uint8_t> codes(out);
  const float zero = static_cast<float>(out.interface_offset()), reciprocal = out.interface_scale_recip();
  return lrn_in_floats(
      in, radius, bias, alpha, beta, mode, [&](Coord b, Coord h, Coord w, Coord d, size_t, float value) {
        // Converts the real value to a code: 0.5 at a scale of 1/100 with a zero of 10 gives 60.
        // Results beyond 0 to 255 are held at the nearer end.
        codes(b, h, w, d) = saturate_cast<uint8_t>(round_to<int32_t>(std::fma(value, reciprocal, zero)));
      });
}

// The reference stages carry a _ref suffix except in the last stage, where plain LRN.Apply is the
// reference and the faster forms are LRN.Apply_q8 and LRN.Apply_q16.
constexpr OpVariant kVariants[] = {
    {op<squares<uint8_t>>, {"LRN.Square@fi.cB", "LRN.Square@{f,F}i.CB"}, op_flags::kVector},
    {op<squares<uint16_t>>, {"LRN.Square@fi.cH", "LRN.Square@{f,F}i.CH"}, op_flags::kVector},
    {op<squares_reference<uint8_t>>, {"LRN.Square_ref@{f,F}i.{fB,FB,cB,CB}"}},
    {op<squares_reference<uint16_t>>, {"LRN.Square_ref@{f,F}i.{fH,FH,cH,CH}"}},
    {op<sums>, {"LRN.Sum@ff.fi*2", "LRN.Sum@Ff.Fi.fi"}, op_flags::kVector},
    {op<sums_reference>, {"LRN.Sum_ref@ff.fi*2", "LRN.Sum_ref@Ff.Fi.fi"}},
    {op<factors_reference>, {"LRN.ReduceParams_ref@ff*5.nf*2"}},
    {op<factors>, {"LRN.ReduceParams@Ff*2.ff*3.nf*2", "LRN.ReduceParams@ff*5.nf*2"}, op_flags::kVector},
    {op<apply_reference<uint8_t>>, {"LRN.Apply@{f,F,c,C}B*2.ff"}},
    {op<apply_reference<uint16_t>>, {"LRN.Apply@{f,F,c,C}H*2.ff"}},
    {op<apply<uint8_t>>, {"LRN.Apply_q8@CB*2.Ff", "LRN.Apply_q8@cB*2.ff"}, op_flags::kVector},
    {op<apply<uint16_t>>, {"LRN.Apply_q16@CH*2.Ff", "LRN.Apply_q16@cH*2.ff"}, op_flags::kVector},
    {op<lrn_generic>, {"LRN@t*2.fi.ff*3.t"}},
    {op<lrn_blocked>, {"LRN@{c,C}B*2.fi.ff*3.t"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
