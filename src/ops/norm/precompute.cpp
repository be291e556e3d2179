// Constants of a quantized normalization y = A x - Z that other ops apply, as mantissa-and-shift pairs: a real v is a
// signed 16-bit mantissa m and a shift s with v = m * 2^-(s + 15). The ops turn gamma and beta into such pairs, spread
// a pair tensor over a larger shape, and measure the mean and variance of 8-bit data to form A and Z, all in the pair
// arithmetic below.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

struct MsPair {
  int32_t mantissa;  // held in 16 bits
  int32_t shift;
};

// The significand 1.F in 30 bits, rounded to 16; the leading one is kept even for 0, which gives (16384, 126).
MsPair ms_of(float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  const int32_t exponent = static_cast<int32_t>(bits >> 23 & 0xFF);
  int32_t significand = (1 << 30) + static_cast<int32_t>((bits & 0x7FFFFF) << 7);
  if (bits >> 31) significand = -significand;
  return {wrapping_add(significand, 1 << 15) >> 16, 126 - exponent};  // 32 bits, as the DSP adds
}

// A non-negative count by its 15 leading significant bits: m in [2^14, 2^15) and s = -(bit length).
MsPair ms_of_count(uint64_t value) {
  if (value == 0) return {0, 0};
  const int length = 64 - std::countl_zero(value);
  const uint64_t leading = length > 15 ? value >> (length - 15) : value << (15 - length);
  return {static_cast<int32_t>(leading), -length};
}

int32_t q15_round(int32_t a, int32_t b) { return saturate_cast<int16_t>((2 * int64_t{a} * b + (1 << 15)) >> 16); }

MsPair product(MsPair a, MsPair b) { return {q15_round(a.mantissa, b.mantissa), a.shift + b.shift}; }

// The mantissa shifted up by its redundant sign bits, the shift raised to match.
MsPair normalized(MsPair p) {
  const auto m = static_cast<int16_t>(p.mantissa);
  const int redundant = std::countl_zero(static_cast<uint16_t>(m < 0 ? ~m : m)) - 1;
  return {static_cast<int16_t>(static_cast<uint16_t>(m) << redundant), p.shift + redundant};
}

// Both at the smaller shift; the other mantissa moves right by the difference, at most 15.
std::pair<MsPair, MsPair> aligned(MsPair a, MsPair b) {
  const int32_t shift = std::min(a.shift, b.shift);
  const auto move = [shift](MsPair p) { return MsPair{p.mantissa >> std::min(p.shift - shift, 15), shift}; };
  return {move(a), move(b)};
}

// a - b without overflow: half the difference of the aligned mantissas, the shift one lower.
MsPair difference(MsPair a, MsPair b) {
  const auto [x, y] = aligned(a, b);
  return {(x.mantissa - y.mantissa) >> 1, x.shift - 1};
}

// 1 / sqrt(2 + k / 8) in Q15, for the leading bits of a normalized mantissa.
constexpr int32_t kInverseRoots[16] = {23170, 22479, 21845, 21263, 20724, 20225, 19760, 19325,
                                       18919, 18536, 18176, 17837, 17515, 17211, 16921, 16646};
constexpr int32_t kInverseRootTwo = 23171;

MsPair inverse_sqrt_of(MsPair d) {
  const int32_t m = d.mantissa > 0 ? d.mantissa : 16384;
  const int32_t e = d.mantissa > 0 ? d.shift : 29;
  const int32_t k = (m >> 10) % 16;
  const int32_t f = (2 * m) % 2048;
  const int32_t t = kInverseRoots[k];
  int32_t r = t + q15_round(f, q15_round(f, t));
  if (e % 2 != 0) r = q15_round(r, kInverseRootTwo);
  return {r, floor_div(-e, 2) - 1};
}

struct Statistic {
  uint64_t sum;
  uint64_t squares;
};

struct Constants {
  MsPair a, z;
};

// A = g / sd and Z = mean * A - b, from the sums of n values; a variance below t^2 gives A = 0.
Constants constants_of(const Statistic& s, uint64_t count, MsPair g, MsPair b, MsPair threshold) {
  const auto n = static_cast<float>(count);
  const MsPair count_pair = ms_of(n), inverse_count = ms_of(1.0f / n);
  const MsPair sum = ms_of_count(s.sum), squares = ms_of_count(s.squares);
  const MsPair mean = product(sum, inverse_count);
  const MsPair spread = normalized(difference(product(squares, count_pair), product(sum, sum)));
  MsPair root = normalized(product(inverse_sqrt_of(spread), count_pair));
  const MsPair measured = spread.mantissa == 0 ? MsPair{0, 15} : spread;
  const auto [t, v] = aligned(threshold, measured);
  if (t.mantissa > v.mantissa) root = {0, 0};
  const MsPair a = normalized(product(g, root));
  return {a, normalized(difference(product(mean, a), b))};
}

void store(FlatTensor<uint16_t>& tensor, size_t index, int32_t value) {
  tensor.data()[index] = static_cast<uint16_t>(static_cast<int16_t>(value));
}

MsPair stored_pair(const FlatTensor<uint16_t>& m, const FlatTensor<uint16_t>& s, size_t index) {
  return {static_cast<int16_t>(m.data()[index]), static_cast<int16_t>(s.data()[index])};
}

GraphStatus precalc(FlatTensor<uint16_t>& z_mantissa, FlatTensor<uint16_t>& z_shift, FlatTensor<uint16_t>& a_mantissa,
                    FlatTensor<uint16_t>& a_shift, const FlatTensor<uint8_t>& x, const FlatTensor<uint16_t>& g_mantissa,
                    const FlatTensor<uint16_t>& g_shift, const FlatTensor<uint16_t>& b_mantissa,
                    const FlatTensor<uint16_t>& b_shift, const FlatTensor<float>& threshold,
                    const FlatTensor<int32_t>& params) {
  const std::span<const int32_t> p = parameter_span<int32_t>(params, 5);
  const auto extent = [&](size_t i) { return static_cast<uint64_t>(std::max(p[i], 0)); };
  const float t = scalar<float>(threshold);
  const MsPair limit = ms_of(t * t);
  const bool grouped = p[4] == 1;
  const uint64_t p0 = extent(0), p1 = extent(1), p2 = extent(2), p3 = extent(3), p4 = grouped ? 1 : extent(4);
  // Every read and write of the layout lies inside its tensor, sizes in 128 bits against overflow.
  const auto fits = [](const Tensor& tensor, unsigned __int128 needed) { return needed <= tensor.element_count(); };
  const unsigned __int128 values =
      grouped ? static_cast<unsigned __int128>(p0) * p1 * p2 * p3 : static_cast<unsigned __int128>(p1) * p2 * p3 * p4;
  const unsigned __int128 results = grouped ? static_cast<unsigned __int128>(p0) * p2 : p4;
  // A group's pair lies at its first value, which for groups of no values is still one per group.
  const unsigned __int128 last_group_pair =
      results == 0 ? 0 : static_cast<unsigned __int128>(p0 - 1) * p1 * p2 * p3 + (p2 - 1) * p3 + 1;
  const unsigned __int128 pairs = grouped ? std::max(values, last_group_pair)
                                          : (p1 == 0 ? 0 : static_cast<unsigned __int128>(p1 - 1) * p2 * p3 * p4 + p4);
  if (!fits(x, values) ||
      !std::ranges::all_of(std::array<const Tensor*, 4>{&g_mantissa, &g_shift, &b_mantissa, &b_shift},
                           [&](const Tensor* tensor) { return fits(*tensor, pairs); }) ||
      !std::ranges::all_of(std::array<const Tensor*, 4>{&z_mantissa, &z_shift, &a_mantissa, &a_shift},
                           [&](const Tensor* tensor) { return fits(*tensor, results); })) {
    return GraphStatus::ShapeMismatch;
  }
  const uint8_t* codes = x.data();
  const auto finish = [&](const Statistic& s, size_t pair_index, size_t out_index) {
    const Constants c = constants_of(s, p1 * p3, stored_pair(g_mantissa, g_shift, pair_index),
                                     stored_pair(b_mantissa, b_shift, pair_index), limit);
    store(z_mantissa, out_index, c.z.mantissa);
    store(z_shift, out_index, c.z.shift);
    store(a_mantissa, out_index, c.a.mantissa);
    store(a_shift, out_index, c.a.shift);
  };
  if (grouped) {
    for (uint64_t n = 0; n < p0; ++n) {
      for (uint64_t g = 0; g < p2; ++g) {
        Statistic s{0, 0};
        for (uint64_t r = 0; r < p1; ++r) {
          for (uint64_t i = 0; i < p3; ++i) {
            const uint64_t v = codes[n * p1 * p2 * p3 + r * p2 * p3 + g * p3 + i];
            s.sum += v;
            s.squares += v * v;
          }
        }
        finish(s, n * p1 * p2 * p3 + g * p3, n * p2 + g);
      }
    }
  } else if (p1 > 0 && p2 > 0) {
    for (uint64_t c = 0; c < p4; ++c) {
      Statistic s{0, 0};
      for (uint64_t i = 0; i < p1; ++i) {
        for (uint64_t r = 0; r < p3; ++r) {
          const uint64_t v = codes[i * p2 * p3 * p4 + r * p4 + c];
          s.sum += v;
          s.squares += v * v;
        }
      }
      finish(s, (p1 - 1) * p2 * p3 * p4 + c, c);
    }
  }
  return GraphStatus::Ok;
}

GraphStatus preprocess(FlatTensor<uint16_t>& g_mantissa, FlatTensor<uint16_t>& g_shift,
                       FlatTensor<uint16_t>& b_mantissa, FlatTensor<uint16_t>& b_shift, const FlatTensor<float>& g,
                       const FlatTensor<float>& b) {
  const size_t count = g.element_count();
  for (const Tensor* tensor : std::array<const Tensor*, 5>{&b, &g_mantissa, &g_shift, &b_mantissa, &b_shift}) {
    if (tensor->element_count() < count) return GraphStatus::ShapeMismatch;
  }
  for (size_t i = 0; i < count; ++i) {
    const MsPair gamma = ms_of(g.data()[i]), beta = ms_of(b.data()[i]);
    store(g_mantissa, i, gamma.mantissa);
    store(g_shift, i, gamma.shift);
    store(b_mantissa, i, beta.mantissa);
    store(b_shift, i, beta.shift);
  }
  return GraphStatus::Ok;
}

GraphStatus broadcast(FlatTensor<uint16_t>& out, const FlatTensor<uint16_t>& in) {
  const Region target(out), source(in);
  if (!source.broadcasts_to(target.sizes())) return GraphStatus::ShapeMismatch;
  copy(target, source.broadcast_to(target.sizes()));
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<precalc>, {"Normalization.precalc@fH*4.fB.fH*4.ff.fi"}},
    {op<preprocess>, {"Preprocess_bg_for_norm@fH*4.ff*2"}, op_flags::kPreparesConstants},
    {op<broadcast>, {"Broadcast_bg_for_norm@fH*2"}, op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
