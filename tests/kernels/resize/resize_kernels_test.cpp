// The named resize kernels against their worked values and plain models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <vector>

#include "kernels/float16.h"
#include "kernels/resize/resize_kernels.h"
#include "tests/kernels/windows/blocked.h"

namespace kivra {
namespace {

using namespace vrek::testing;

// The step is 65 / 513 of an input row in units of 2^-32. Eight output rows reach 7 * 65 / 513 =
// 0.89, so the whole first slice blends rows 0 and 1; row 2, full of 255, comes in only with the
// next slice.
TEST(ResizeKernels, SixtyFiveTo513StepsTheRowWeightWithinARun) {
  // Row 0 holds 0 and row 1 the code 224 + c in channel c, so column 0 of output row y is the blend
  // (224 + c) wy / 32768, rounded: across the channels the incremented weights show where the exact ones would not.
  const Blocked in(HostTensor::from_formula({"cB", {1, 3, 65, 32}}, [](const Index& at) {
    return at[1] == 0 ? 0 : at[1] == 1 ? 224 + at[3] : 255;
  }));
  const Blocked out({"cB", {1, 8, 513, 32}});
  constexpr uint32_t kStep = 544196636;
  resizebilin_b_65to513(out, in, 0, 0, kStep, 0);
  // The weighted sum v has 15 fraction bits. The doubled half of v drops only its lowest bit,
  // which the rounding by 2^14 cannot feel, so the result is v / 32768 to the nearest. For c = 31
  // at y = 7: 255 * 29057 = 7409535, and the code is 226.
  const auto blend = [](int64_t upper, int64_t lower, int64_t wy) {
    const int64_t v = upper * (32768 - wy) + lower * wy;
    return (2 * ((v * 32768) >> 16) + (1 << 14)) >> 15;
  };
  int differences = 0;
  for (int y = 0; y < 8; ++y) {
    // The kernel's step in 15-bit weights is kStep >> 17 = 4151, its fraction already cut off, so
    // the error grows with each row; the exact weight is cut once, after the multiplication.
    const int64_t incremented = 4151 * y, exact = (uint64_t{kStep} * y & 0xFFFFFFFF) >> 17;  // 29057, not 29063
    for (int c = 0; c < 32; ++c) {
      EXPECT_EQ(out.tensor.code({0, y, 0, c}), blend(0, 224 + c, incremented)) << y << " " << c;
      differences += blend(0, 224 + c, incremented) != blend(0, 224 + c, exact);
    }
  }
  // Without one position where the two weights give different codes, the comparison above would
  // pass for either way of stepping.
  EXPECT_GT(differences, 0);
  // The next slice starts from its own position: the fraction of 8 steps gives 447 between rows 1 and 2.
  const Blocked next({"cB", {1, 8, 513, 32}});
  const uint64_t eight = uint64_t{8} * kStep;
  // The start is split into its fraction and its whole row: 8 * 544196636 is 1 * 2^32 + 58605792,
  // so the slice begins at row 1, and 58605792 >> 17 = 447 is the weight of row 2.
  resizebilin_b_65to513(next, in, static_cast<uint32_t>(eight), static_cast<int32_t>(eight >> 32), kStep, 0);
  for (int c = 0; c < 32; ++c) EXPECT_EQ(next.tensor.code({0, 0, 0, c}), blend(224 + c, 255, 447)) << c;
}

TEST(ResizeKernels, OneTwentyEightTo513WeighsColumnsByTheirFraction) {
  const Blocked in(
      HostTensor::from_formula({"cH", {1, 2, 128, 32}}, [](const Index& at) { return at[2] == 1 ? 32768 : 0; }));
  const Blocked out({"cH", {1, 1, 513, 32}});
  resizebilin_h_128to513(out, in, 0, 0, 1071648760, 0);
  EXPECT_EQ(out.tensor.code({0, 0, 0, 0}), 0);      // column 0 alone
  // Column 4 lies 4 * 128 / 513 = 512 / 513 of the way from input column 0 to column 1. The weight
  // is 512 * 32768 / 513 = 32704, cut off, and as column 1 holds 32768 the code equals the weight.
  EXPECT_EQ(out.tensor.code({0, 0, 4, 5}), 32704);  // wR = 32704 on column 1

  // A worked value on which the rounded mean decides the last rounding: row 1 (wy = 8176) at column 3 (wR = 24528)
  // over rows (1002, 1008) and (1020, 1002) has t = 287 and v = (32980704 + 287 + 1) >> 1 = 16490496, 1007 exactly.
  const Blocked pair(HostTensor::from_formula({"cH", {1, 2, 128, 32}}, [](const Index& at) {
    return at[2] > 1 ? 1000 : at[1] == 0 ? (at[2] == 0 ? 1002 : 1008) : (at[2] == 0 ? 1020 : 1002);
  }));
  const Blocked worked({"cH", {1, 2, 513, 32}});
  resizebilin_h_128to513(worked, pair, 0, 0, 1071648760, 0);
  // If the mean were not rounded, v would be 16490495, and adding 2^13 and shifting by 14 would
  // give 1006.
  EXPECT_EQ(worked.tensor.code({0, 1, 3, 0}), 1007);
  // Rows by the same step: each row's weight from its own position, a rounded doubling product between the two
  // filtered rows, their rounded mean and a final rounding shift.
  constexpr uint32_t kStep = 1071648760;
  const HostTensor image = HostTensor::random({"cH", {1, 3, 128, 32}}, 4);
  const Blocked rows(image), blended({"cH", {1, 8, 513, 32}});
  resizebilin_h_128to513(blended, rows, 0, 0, kStep, 0);
  for (int y = 0; y < 8; ++y) {
    const uint64_t p = uint64_t{kStep} * y;
    // The last of the eight rows lies at 7 * 128 / 513 = 1.75, between rows 1 and 2, so three
    // input rows are enough.
    const int upper = std::min(int(p >> 32), 2), lower = std::min(upper + 1, 2);
    const int64_t wy = (p & 0xFFFFFFFF) >> 17;
    // Steps of 7 reach column 511, at 127.5 in the input, where the right neighbour is clamped to
    // column 127.
    for (int x = 0; x < 513; x += 7) {
      const int x0 = 128 * x / 513, x1 = std::min(x0 + 1, 127);
      // Column weights come from the remainder of an integer division at each column, with no sum
      // of steps, and the left weight is the rest to 32768. Constant rows therefore stay constant.
      const int64_t w_right = int64_t{128 * x % 513} * 32768 / 513, w_left = 32768 - w_right;
      for (int c = 0; c < 32; c += 5) {
        const auto filtered = [&](int r) {
          return int64_t(image.code({0, r, x0, c})) * w_left + int64_t(image.code({0, r, x1, c})) * w_right;
        };
        const int64_t a = filtered(upper), b = filtered(lower);
        // a and b carry 15 fraction bits. The doubling product gives (b - a) * wy / 32768 rounded,
        // and the mean then halves the sum, which leaves 14 fraction bits; that is why the last
        // shift is 14 with 2^13 as its half.
        const int64_t t = std::clamp<int64_t>((2 * (b - a) * wy + (1 << 15)) >> 16, INT32_MIN, INT32_MAX);
        const int64_t v = (a + t + 1) >> 1;
        ASSERT_EQ(blended.tensor.code({0, y, x, c}), std::clamp<int64_t>((v + (1 << 13)) >> 14, 0, 65535))
            << y << " " << x << " " << c;
      }
    }
  }
}

TEST(ResizeKernels, OneTwentyEightTo513HalfPixelAgreesWhereverTheInputStarts) {
  const HostTensor image = HostTensor::random({"cH", {1, 128, 128, 32}}, 3);
  const Blocked whole(image);
  // The same image without its first row, so row r here is row r + 1 of the whole one.
  const Blocked shifted(HostTensor::from_formula({"cH", {1, 127, 128, 32}}, [&](const Index& at) {
    return image.code({0, at[1] + 1, at[2], at[3]});
  }));
  const Blocked a({"cH", {1, 8, 513, 32}}), b({"cH", {1, 8, 513, 32}});
  // Output row 8 falls between image rows 1 and 2. In both calls the input row and the image row
  // where the input begins add up to 1: 1 + 0 for the whole image, 0 + 1 for the shifted one. A
  // kernel that took its weights from the input row alone would differ between them.
  resizebilin_h_128to513_hpc(a, whole, 0, 1, 0, 8);
  resizebilin_h_128to513_hpc(b, shifted, 0, 0, 1, 8);
  EXPECT_EQ(a.tensor.codes(), b.tensor.codes());
  // Constant rows stay constant; columns 0 and 1 repeat input column 0.
  const Blocked flat(HostTensor::from_formula({"cH", {1, 4, 128, 32}}, [](const Index& at) { return 1000 + at[2]; }));
  const Blocked top({"cH", {1, 8, 513, 32}});
  // The slice at the top starts from input row -1, since the first output rows lie above the
  // centre of row 0.
  resizebilin_h_128to513_hpc(top, flat, 0, -1, 0, 0);
  EXPECT_EQ(top.tensor.code({0, 3, 0, 0}), 1000);
  EXPECT_EQ(top.tensor.code({0, 3, 1, 0}), 1000);
  // Column 300 lies at 74.48 in the input, so about 1074.48 is expected; the tolerance of 1 leaves
  // room for the rounding of the stepped weights.
  EXPECT_NEAR(top.tensor.code({0, 3, 300, 0}), 1000 + (300 + 0.5) * 128 / 513 - 0.5, 1.0);
}

// A slice from image row 8 by the tables' steps: row interval 1 begins at row 6, so the slice's first two rows lie two
// rows into it (k0 = 2) and carry the weight and its increments from there.
TEST(ResizeKernels, OneTwentyEightTo513HalfPixelSlicesContinueTheirInterval) {
  // The tables, from s(y) = (y + 0.5) 128 / 513 - 0.5 in doubles.
  std::vector<int> first(129, 513), fraction(128);
  // Interval i holds the outputs whose position lies from input i up to i + 1, and first[i] is the
  // first of them. Entry 128 keeps its 513, one past the last output, and so closes interval 127.
  for (int i = 0; i < 128; ++i) {
    int y = 0;
    while ((y + 0.5) * 128 / 513 - 0.5 < i) ++y;
    first[i] = y;
    // The offset of the interval's first output from input i, rounded to 15 bits and doubled, so
    // it is even and in units of 2^-16. For i = 0 the first output is 2, at 2.5 * 128 / 513 - 0.5
    // = 0.12378; that is 4056 in 15 bits and 8112 doubled.
    fraction[i] = 2 * int(std::floor(32768 * ((y + 0.5) * 128 / 513 - 0.5 - i) + 0.5));
  }
  EXPECT_EQ(first[1], 6);
  EXPECT_EQ(fraction[0], 8112);
  EXPECT_EQ(fraction[64], 16288);
  // Outputs 0 and 1 lie left of input 0 and get interval -1. Output 8 lies between first[1] = 6
  // and first[2] = 10, so its interval is 1.
  const auto interval = [&](int o) {
    return o < 2 ? -1 : int(std::upper_bound(first.begin(), first.end(), o) - first.begin()) - 1;
  };
  // A rounded, saturating doubling product. With a weight in units of 2^-16 it returns twice the
  // share of the difference, so the callers add it to twice the base value and halve at the end.
  const auto vo = [](int64_t d, int64_t w) {
    return std::clamp<int64_t>((2 * d * w + (1 << 15)) >> 16, INT32_MIN, INT32_MAX);
  };
  const HostTensor image = HostTensor::random({"cH", {1, 6, 128, 32}}, 9);
  const Blocked in(image), out({"cH", {1, 8, 513, 32}});
  resizebilin_h_128to513_hpc(out, in, 0, 1, 0, 8);
  for (int x = 0; x < 513; x += 11) {
    for (int c = 0; c < 32; c += 7) {
      const auto filtered = [&](int r) -> int64_t {
        const int ci = interval(x);
        // Before the first interval there is no left neighbour, and input column 0 is taken as it
        // is.
        if (ci < 0) return image.code({0, r, 0, c});
        const int64_t l = image.code({0, r, ci, c}), right = image.code({0, r, std::min(ci + 1, 127), c});
        // One column's step of 128 / 513 is 16352 in units of 2^-16. Its product with the
        // difference is rounded once and then multiplied by the number of steps, so its rounding
        // error is multiplied too. For a difference of 100 the product is 50, or 25 for each
        // column after the halving, where the exact share is 24.95.
        return std::clamp<int64_t>((2 * l + vo(right - l, fraction[ci]) + (x - first[ci]) * vo(right - l, 16352)) >> 1,
                                   0, 65535);
      };
      for (int y = 0; y < 8; ++y) {
        // k counts rows from the start of the interval, k0 the rows of it that lie before the
        // slice. k0 is 2 for rows 8 and 9 and 0 for the later intervals, which begin inside the
        // slice at rows 10 and 14.
        const int row = 8 + y, ri = interval(row), k = row - first[ri], k0 = ri == interval(8) ? 8 - first[ri] : 0;
        const int64_t upper = filtered(ri), lower = filtered(std::min(ri + 1, 5));
        // The weight at the first row computed in this interval, halved to 15 bits because a step
        // count of 2 takes the sum past 32767. For interval 1 it is (7984 + 2 * 16352) >> 1 =
        // 20344, or 0.621, the fraction of row 8's position 1.621.
        const int64_t w15 = (fraction[ri] + k0 * 16352) >> 1;
        // The first product doubles the difference to make up for the halved weight. The steps
        // count from k0, as the rows before the slice are already in that weight; counting them
        // from k would add them twice.
        const int64_t expected = std::clamp<int64_t>(
            (2 * upper + vo(2 * (lower - upper), w15) + (k - k0) * vo(lower - upper, 16352)) >> 1, 0, 65535);
        ASSERT_EQ(out.tensor.code({0, y, x, c}), expected) << y << " " << x << " " << c;
      }
    }
  }
}

TEST(ResizeKernels, AntialiasedHalfOfAConstantIsTheConstant) {
  const Blocked in(HostTensor::from_formula({"cB", {1, 8, 8, 32}}, [](const Index&) { return 200; }));
  const Blocked out({"cB", {1, 4, 4, 32}});
  std::vector<uint8_t> weights;
  // Each output has four weights that sum to 256, so rows and columns together weigh 65536 and a
  // shift by 16 returns the constant.
  for (int i = 0; i < 4; ++i) weights.insert(weights.end(), {32, 96, 96, 32});
  resizebilin_aa_b_xhalf_hpc(out, in, weights.data(), weights.data(), 0, 0);
  // Windows start at twice the output index and span four inputs, so outputs 0 to 2 stay inside
  // the 8 inputs; output 3 reads 6 to 9.
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out.tensor.code({0, y, x, 7}), 200);
  }
  // The last window reaches two rows and columns past the image, which add nothing: 200 (32 + 96)^2 / 65536.
  EXPECT_EQ(out.tensor.code({0, 3, 3, 0}), 200 * 128 * 128 / 65536);
}

TEST(ResizeKernels, AntialiasedReductionsTruncateSumsOfTheirRowAndColumnTables) {
  using Kernel = void(const crouton_desc&, const crouton_desc&, const uint8_t*, const uint8_t*, int32_t, int32_t);
  for (const auto& [factor, kernel] :
       {std::pair<int, Kernel*>{2, resizebilin_aa_b_xhalf_hpc}, std::pair<int, Kernel*>{4, resizebilin_aa_b_xqtr_hpc},
        std::pair<int, Kernel*>{8, resizebilin_aa_b_xEighth_hpc}}) {
    // A window spans twice the factor and moves on by the factor, so neighbours overlap by half
    // and the last window of each axis lies half outside the 16 inputs.
    const int taps = 2 * factor, outputs = 16 / factor;
    const HostTensor image = HostTensor::random({"cB", {1, 16, 16, 32}}, factor);
    const Blocked in(image), out({"cB", {1, uint32_t(outputs), uint32_t(outputs), 32}});
    // Tables that differ between rows and columns and from one output to the next.
    std::vector<uint8_t> row_weights, column_weights;
    for (int o = 0; o < outputs; ++o) {
      for (int i = 0; i < taps; ++i) {
        // These weights are not normalized. For the factor 8 the first windows sum to 482 over the
        // rows and 464 over the columns, about 3.4 times 65536, so a weighted mean of 76 or more
        // saturates at 255.
        row_weights.push_back(uint8_t((37 * o + 11 * i) % 61 + 1));
        column_weights.push_back(uint8_t((23 * o + 7 * i) % 53 + 3));
      }
    }
    kernel(out, in, row_weights.data(), column_weights.data(), 0, 0);
    for (int y = 0; y < outputs; ++y) {
      for (int x = 0; x < outputs; ++x) {
        for (int c = 0; c < 32; c += 3) {
          uint64_t sum = 0;  // Taps past the image add nothing.
          for (int i = 0; i < taps && factor * y + i < 16; ++i) {
            for (int j = 0; j < taps && factor * x + j < 16; ++j) {
              sum += uint64_t{row_weights[taps * y + i]} * column_weights[taps * x + j] *
                     image.code({0, factor * y + i, factor * x + j, c});
            }
          }
          // The sum is shifted without a rounding term, then limited to the largest byte.
          ASSERT_EQ(out.tensor.code({0, y, x, c}), std::min<uint64_t>(sum >> 16, 255))
              << factor << ": " << y << " " << x << " " << c;
        }
      }
    }
  }
}

// The fixed-factor mappings: output o of an axis reads two inputs from `start`, clamped to the axis, with the weight
// of the second out of a unit K.
enum class Mapping { kAsymmetric, kHalfPixel, kBox, kNearest, kCascaded };

// Two inputs of one axis, already clamped, and the weight of the second in parts of `unit`; the
// first has the rest, unit - weight.
struct FixedTaps {
  int first, second, weight, unit;

  static FixedTaps of(Mapping mapping, int factor, int o, int start, int inputs) {
    int base = 0, weight = 0, unit = factor;
    if (mapping == Mapping::kHalfPixel) {
      // The position (o + 0.5) / factor - 0.5, plus one input so that the dividend is never
      // negative; a start of -1 takes that input back. For factor 2 from -1, output 1 has twice =
      // 5, hence base 0 and weight 1 of 4: a quarter of the way from input 0 to input 1.
      const int twice = factor + 1 + 2 * o;
      base = start + twice / (2 * factor), weight = twice % (2 * factor), unit = 2 * factor;
    } else if (mapping == Mapping::kBox) {
      // Each output takes its own pair of inputs in equal parts, and the factor plays no role.
      base = start + 2 * o, weight = 1, unit = 2;
    } else {
      // For factor 4 from start 1, output 6 has base 2 and weight 2 of 4, halfway between inputs 2
      // and 3.
      base = start + o / factor, weight = o % factor;
    }
    // Both inputs are clamped separately and the weight stays. Past an edge they become the same
    // input, so the weight no longer matters there.
    return {std::clamp(base, 0, inputs - 1), std::clamp(base + 1, 0, inputs - 1), weight, unit};
  }
};

// One rounding of the weighted sum in units of K^2.
template <typename At>
int64_t fixed_value(const At& at, const FixedTaps& r, const FixedTaps& c) {
  // The four products of weights add up to r.unit * c.unit, so dividing by that once gives the
  // value. Codes are not negative, so adding half the divisor rounds a half upwards.
  const int64_t sum =
      (r.unit - r.weight) * ((c.unit - c.weight) * at(r.first, c.first) + c.weight * at(r.first, c.second)) +
      r.weight * ((c.unit - c.weight) * at(r.second, c.first) + c.weight * at(r.second, c.second));
  return (sum + r.unit * c.unit / 2) / (r.unit * c.unit);
}

// The fixed-factor entries: rows from r0, columns from c0 (or the left edge), nearest copies without clamping.
TEST(ResizeKernels, FactorEntriesReadFromTheirStartsWithOneRounding) {
  // r0 and c0 are the starts that the expected values use, while `run` carries its own arguments
  // to the kernel; a new entry has to keep the two in step.
  struct Entry {
    const char* name;
    std::function<void(const crouton_desc&, const crouton_desc&)> run;
    const char* type;
    Mapping mapping;
    int factor, r0, c0;
    uint32_t out_h, out_w;
  };
  const Entry entries[] = {
      {"b_x2", [](auto& o, auto& i) { resizebilin_b_x2(o, i, 1); }, "cB", Mapping::kAsymmetric, 2, 1, 0, 8, 16},
      // 16-bit two-fold: between four inputs the mean of two rounded means, elsewhere the one rounding.
      {"h_x2", [](auto& o, auto& i) { resizebilin_h_x2(o, i, 1); }, "cH", Mapping::kCascaded, 2, 1, 0, 8, 16},
      {"b_x4", [](auto& o, auto& i) { resizebilin_b_x4(o, i, 1); }, "cB", Mapping::kAsymmetric, 4, 1, 0, 8, 16},
      {"h_x4", [](auto& o, auto& i) { resizebilin_h_x4(o, i, 1); }, "cH", Mapping::kAsymmetric, 4, 1, 0, 8, 16},
      {"b_x8", [](auto& o, auto& i) { resizebilin_b_x8(o, i, 1, 4); }, "cB", Mapping::kAsymmetric, 8, 1, 4, 8, 16},
      {"h_x8", [](auto& o, auto& i) { resizebilin_h_x8(o, i, 1, 2); }, "cH", Mapping::kAsymmetric, 8, 1, 2, 8, 16},
      // The two-fold half-pixel entries start at the left edge, whatever c0 says.
      {"b_hpc_x2", [](auto& o, auto& i) { resizebilin_b_hpc_x2(o, i, -1, 5); }, "cB", Mapping::kHalfPixel, 2, -1, -1, 8,
       16},
      {"h_hpc_x2", [](auto& o, auto& i) { resizebilin_h_hpc_x2(o, i, 1, 5); }, "cH", Mapping::kHalfPixel, 2, 1, -1, 8,
       16},
      {"b_hpc_x4", [](auto& o, auto& i) { resizebilin_b_hpc_x4(o, i, -1, 7); }, "cB", Mapping::kHalfPixel, 4, -1, 7, 8,
       16},
      {"h_hpc_x4", [](auto& o, auto& i) { resizebilin_h_hpc_x4(o, i, 1, 3); }, "cH", Mapping::kHalfPixel, 4, 1, 3, 8,
       16},
      {"h_hpc_x8", [](auto& o, auto& i) { resizebilin_h_hpc_x8(o, i, -1, 3); }, "cH", Mapping::kHalfPixel, 8, -1, 3, 8,
       16},
      {"b_xhalf", [](auto& o, auto& i) { resizebilin_b_xhalf(o, i, 1, 0); }, "cB", Mapping::kBox, 1, 1, 0, 2, 6},
      {"h_xhalf", [](auto& o, auto& i) { resizebilin_h_xhalf(o, i, 1, 0); }, "cH", Mapping::kBox, 1, 1, 0, 2, 6},
      {"near_b_x2", [](auto& o, auto& i) { resizenear_b_x2(o, i, 1); }, "cB", Mapping::kNearest, 2, 1, 0, 8, 16},
      {"near_h_x2", [](auto& o, auto& i) { resizenear_h_x2(o, i, 2); }, "cH", Mapping::kNearest, 2, 2, 0, 8, 16},
      {"near_b_x4", [](auto& o, auto& i) { resizenear_b_x4(o, i, 1); }, "cB", Mapping::kNearest, 4, 1, 0, 8, 16},
      {"near_b_x8", [](auto& o, auto& i) { resizenear_b_x8(o, i, 1, 4); }, "cB", Mapping::kNearest, 8, 1, 4, 8, 16},
  };
  // Small enough for the clamps to act: a start of -1 reads before the first row or column, and
  // b_hpc_x4 from column 7 reaches column 11 at output 15, where its second input is clamped. The
  // nearest entries stay inside, up to row 5 from r0 = 2.
  constexpr int kRows = 6, kColumns = 12;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    const HostTensor image = HostTensor::random({e.type, {1, kRows, kColumns, 32}}, uint32_t(e.factor + e.r0 + 2));
    const Blocked in(image), out({e.type, {1, e.out_h, e.out_w, 32}});
    e.run(out, in);
    for (int y = 0; y < int(e.out_h); ++y) {
      for (int x = 0; x < int(e.out_w); ++x) {
        for (int c = 0; c < 32; c += 3) {
          const auto at = [&](int r, int col) { return int64_t(image.code({0, r, col, c})); };
          // The cascaded form reads the same positions as the asymmetric one; only its rounding
          // differs.
          const Mapping mapping = e.mapping == Mapping::kCascaded ? Mapping::kAsymmetric : e.mapping;
          const FixedTaps rows = FixedTaps::of(mapping, e.factor, y, e.r0, kRows),
                          columns = FixedTaps::of(mapping, e.factor, x, e.c0, kColumns);
          const auto mean = [](int64_t u, int64_t v) { return (u + v + 1) >> 1; };
          int64_t expected = 0;
          if (e.mapping == Mapping::kNearest) {
            // No clamp here, so an entry whose start led past the image would read outside it.
            expected = at(e.r0 + y / e.factor, e.c0 + x / e.factor);
          } else if (e.mapping == Mapping::kCascaded && y % 2 == 1 && x % 2 == 1) {
            expected = mean(mean(at(rows.first, columns.first), at(rows.first, columns.second)),
                            mean(at(rows.second, columns.first), at(rows.second, columns.second)));
          } else {
            expected = fixed_value(at, rows, columns);
          }
          ASSERT_EQ(out.tensor.code({0, y, x, c}), expected) << y << " " << x << " " << c;
        }
      }
    }
  }
}

TEST(ResizeKernels, PackThreeKeepsTheFirstThreeChannelsOfTheFourFoldResize) {
  const HostTensor image = HostTensor::random({"fB", {2, 3, 32, 4}}, 8);
  std::vector<uint8_t> four(2 * 12 * 128 * 4), three(2 * 12 * 128 * 3);
  resizebilin_b_x4_flat(four.data(), image.storage().data(), 2, 12, 128, 3, 32, 4, 0);
  // The input still has four channels, so the depth argument stays 4; only the output is packed to
  // three bytes a pixel.
  resizebilin_b_x4_flat_pack3(three.data(), image.storage().data(), 2, 12, 128, 3, 32, 4, 0);
  for (size_t pixel = 0; pixel < 2 * 12 * 128; ++pixel) {
    for (size_t c = 0; c < 3; ++c) ASSERT_EQ(three[3 * pixel + c], four[4 * pixel + c]) << pixel;
  }
  // Asymmetric by four at p = q = 2: (4a + 4b + 4c + 4d + 8) >> 4.
  const auto at = [&](int n, int y, int x, int c) { return int(image.code({n, y, x, c})); };
  // Worked by hand for output row 2, column 2 of channel 1, so the four-fold kernel is checked
  // here without the mapping code used below.
  const int expected = (4 * at(0, 0, 0, 1) + 4 * at(0, 0, 1, 1) + 4 * at(0, 1, 0, 1) + 4 * at(0, 1, 1, 1) + 8) >> 4;
  EXPECT_EQ(four[(2 * 128 + 2) * 4 + 1], expected);
  // Every byte of both flat kernels by its mapping: four-fold from row r0 = 1, and two-fold with half-pixel centres
  // from the edges.
  std::vector<uint8_t> from_row(2 * 8 * 128 * 4), centred(2 * 6 * 64 * 4);
  // From row 1 of three, output rows 4 to 7 have base 2 and a second row clamped to 2, so the
  // bottom edge is covered as well.
  resizebilin_b_x4_flat(from_row.data(), image.storage().data(), 2, 8, 128, 3, 32, 4, 1);
  // Starting at -1 clamps at both ends: output row 0 has base -1, and output row 5 has base 2 with
  // its second input past the last row.
  resizebilin_b_hpc_x2_flat(centred.data(), image.storage().data(), 2, 6, 64, 3, 32, 4, -1);
  for (int n = 0; n < 2; ++n) {
    for (int c = 0; c < 4; ++c) {
      const auto plane = [&](int y, int x) { return int64_t(at(n, y, x, c)); };
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 128; ++x) {
          // The batches follow each other without a gap, so batch n starts n * 8 rows into the
          // buffer.
          ASSERT_EQ(from_row[((n * 8 + y) * 128 + x) * 4 + c],
                    fixed_value(plane, FixedTaps::of(Mapping::kAsymmetric, 4, y, 1, 3),
                                FixedTaps::of(Mapping::kAsymmetric, 4, x, 0, 32)))
              << n << " " << y << " " << x;
        }
      }
      for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 64; ++x) {
          ASSERT_EQ(centred[((n * 6 + y) * 64 + x) * 4 + c],
                    fixed_value(plane, FixedTaps::of(Mapping::kHalfPixel, 2, y, -1, 3),
                                FixedTaps::of(Mapping::kHalfPixel, 2, x, -1, 32)))
              << n << " " << y << " " << x;
        }
      }
    }
  }
}

TEST(ResizeKernels, FloatSixteenRowRoundsSinglePrecisionOnce) {
  const HostTensor upper = HostTensor::random({"ce", {1, 8, 8, 32}}, 1, -4, 4);
  const HostTensor lower = HostTensor::random({"ce", {1, 8, 8, 32}}, 2, -4, 4);
  const Blocked a(upper), b(lower), out({"ce", {1, 8, 12, 32}});
  const float wy = 0.375f;
  // The positions are fixed point with 32 fraction bits: they start at -0.5 and move by 2 / 3 of
  // an input column. The weight goes in as 1 + wy = 1.375, and the rows used are 3 of the upper
  // tensor, 5 of the lower and 2 of the output.
  const HighPrecisionRow row{8, 3, 5, 1 + wy, -(int64_t{1} << 31), (int64_t{2} << 32) / 3, 2};
  resizeBL_highprecision_row(static_cast<const crouton_desc&>(out).block_table, a.table(), b.table(), 1, 1, 12, row);
  for (int x = 0; x < 12; ++x) {
    // Only x = 0, at -0.5, is clamped to 0. Output 1 lies at 0.167 and output 11 at 6.83, between
    // columns 6 and 7.
    const int64_t p = std::max<int64_t>(row.start + x * row.step, 0);
    const int x0 = std::min(int(p >> 32), 7), x1 = std::min(x0 + 1, 7);
    // The upper 23 bits of the fraction fit a float exactly, so this conversion adds no rounding
    // of its own.
    const float f = float(uint32_t(p) >> 9) / float(1 << 23);
    for (int c = 0; c < 32; c += 7) {
      const float ua = float(upper.value({0, 3, x0, c})), ub = float(upper.value({0, 3, x1, c}));
      const float la = float(lower.value({0, 5, x0, c})), lb = float(lower.value({0, 5, x1, c}));
      // The comparison below is exact, so the order of the operations counts: first along the
      // columns within each row, then between the rows, all in single precision, with the one
      // conversion to 16 bits at the end.
      const float top = ua + f * (ub - ua), bottom = la + f * (lb - la);
      EXPECT_EQ(out.tensor.value({0, 2, x, c}), float(Float16(top * (1 - wy) + bottom * wy))) << x << " " << c;
    }
  }
}

}  // namespace
}  // namespace kivra
