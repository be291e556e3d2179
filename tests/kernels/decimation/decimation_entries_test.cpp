// Every named decimation entry keeps the elements that its name says, and copies or requantizes them.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "kernels/decimation/decimate.h"
#include "kernels/pooling/pool_scale.h"
#include "kernels/q15_factor.h"
#include "tests/kernels/windows/blocked.h"

namespace kivra {
namespace {

using namespace vrek::testing;

// The zeros differ, so a copy, which keeps codes as they are, can't be mistaken for requantizing
// by a factor of one.
constexpr ZeroPair kZeros{.in = 100, .out = 90};
// A mantissa of zero asks for a copy; expect_kept tests for the same value.
constexpr PackedScale kCopy{};
// 19661 / 2^15 * 2^(6 - 7), about 0.3.
constexpr PackedScale kScale{19661, 7, 6};
constexpr double kFactor = 19661.0 / 32768 / 2;

using Run = std::function<void(const crouton_desc& out, const crouton_desc& in, PackedScale scale)>;

// One kernel call with what it should keep. Here rows and columns are the steps between kept
// elements, not sizes, and must agree with any steps that the run function passes itself. A
// truncating entry rounds down when it requantizes, and a copies_only entry ignores the scale.
struct Entry {
  const char* name;
  uint32_t rows, columns;
  Run run;
  const char* type = "cB";
  bool truncates = false;
  Dims pad = {};
  bool copies_only = false;
};

// Output (y, x) must come from input (y * rows, x * columns). Output sizes round up, because the
// element at 0 is kept even when the last step is partial: 13 rows at a step of 5 keep rows 0, 5
// and 10.
void expect_kept(const Entry& entry, PackedScale scale) {
  const Dims dims{1, 13, 21, 40};
  const Blocked in(HostTensor::random({entry.type, dims, {}, entry.pad}, 1));
  const Blocked out(
      {entry.type, {1, (13 + entry.rows - 1) / entry.rows, (21 + entry.columns - 1) / entry.columns, 40}});
  entry.run(out, in, scale);
  const bool copies = scale.mantissa == 0;
  // Moving the expected value down by half a code turns the tolerance for rounding to nearest into
  // one for rounding down: about one code below the exact value and almost nothing above.
  const double lowest = entry.truncates && !copies ? -0.5 : 0;
  const auto expected = [&](const Index& at) {
    const double code =
        in.tensor.code({0, at[1] * static_cast<int>(entry.rows), at[2] * static_cast<int>(entry.columns), at[3]});
    // Code 200 becomes 90 + 100 * 0.3 = 120. Input codes 0 to 255 map to about 60 to 136.5, so
    // nothing saturates and the formula needs no clamp.
    return copies ? code : kZeros.out + (code - kZeros.in) * kFactor + lowest;
  };
  EXPECT_LE(out.tensor.largest_error(expected), copies ? 0 : 0.51) << (copies ? "copy" : "requantized");
}

TEST(DecimationEntries, KeepTheirRowsAndColumns) {
  // These two adapters give kernels with different parameters the one signature of Run. The inner
  // lambda captures the kernel by value because it outlives the call that makes it.
  const auto with_zeros = [](auto kernel) {
    return [kernel](const crouton_desc& out, const crouton_desc& in, PackedScale scale) {
      kernel(out, in, kZeros, scale);
    };
  };
  const auto copying = [](auto kernel) {
    return [kernel](const crouton_desc& out, const crouton_desc& in, PackedScale) { kernel(out, in); };
  };
  // The general entry for padded input takes its start as one number, row * 8 + column: padding of
  // 3 rows and 6 columns gives 30. The padding in the same entry must change with it.
  const Entry kEntries[] = {
      {"decimate2x2_b_00", 2, 2, with_zeros(decimate2x2_b_00), "cB", true},
      {"decimate2x2_b_withscaling_00", 2, 2, with_zeros(decimate2x2_b_withscaling_00), "cB", true},
      {"decimate1x2_b_00", 1, 2, with_zeros(decimate1x2_b_00)},
      {"decimate2x1_b_00", 2, 1, with_zeros(decimate2x1_b_00)},
      {"decimate_hx2_b_00", 3, 2,
       [](auto& out, auto& in, PackedScale scale) { decimate_hx2_b_00(out, in, kZeros, scale, 3); }},
      {"decimate_general_b", 3, 5,
       [](auto& out, auto& in, PackedScale scale) { decimate_general_b(out, in, kZeros, scale, 3, 5, 0); }},
      {"decimate_general_b at 3, 6",
       2,
       3,
       [](auto& out, auto& in, PackedScale scale) { decimate_general_b(out, in, kZeros, scale, 2, 3, 3 * 8 + 6); },
       "cB",
       false,
       {0, 3, 6, 0}},
      {"decimate_h_stride2x2_00", 2, 2, copying(decimate_h_stride2x2_00), "cH", false, {}, true},
      {"decimate_h_stride2x1_00", 2, 1, copying(decimate_h_stride2x1_00), "cH", false, {}, true},
      {"decimate_h_stride1x2_00", 1, 2, copying(decimate_h_stride1x2_00), "cH", false, {}, true},
      {"decimate_h_stride3x3_00", 3, 3, copying(decimate_h_stride3x3_00), "cH", false, {}, true},
  };
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    expect_kept(entry, kCopy);
    // An entry that only copies drops the scale, so its output would not match requantized values.
    if (!entry.copies_only) expect_kept(entry, kScale);
  }
}

TEST(DecimationEntries, BlocksOfTwoRowsAndOfEight) {
  // Runs the same entries on both block heights. With a step of 5, kept rows 0, 5 and 10 lie in
  // blocks 0, 0 and 1 of eight rows, but in blocks 0, 2 and 5 of two rows.
  for (const auto& [type, block_rows] : {std::pair{"cB", 8u}, {"wB", 2u}}) {
    // The table is built anew for each type because its lambdas refer to block_rows of the current
    // pass.
    const Entry kEntries[] = {
        {"decimate2x2wt_b_00", 2, 2,
         [&](auto& out, auto& in, PackedScale scale) { decimate2x2wt_b_00(out, in, kZeros, scale, block_rows); }, type,
         true},
        {"decimate1x2wt_b_00", 1, 2,
         [&](auto& out, auto& in, PackedScale scale) { decimate1x2wt_b_00(out, in, kZeros, scale, block_rows); }, type},
        {"decimate2x1wt_b_00", 2, 1,
         [&](auto& out, auto& in, PackedScale scale) { decimate2x1wt_b_00(out, in, kZeros, scale, block_rows); }, type},
        {"decimate_hx2wt_b_withscaling_00", 4, 2,
         [&](auto& out, auto& in, PackedScale scale) {
           // The final 4 is the row step and must equal the rows of this entry, from which the
           // expected elements are chosen.
           decimate_hx2wt_b_withscaling_00(out, in, kZeros, scale, block_rows, 4);
         },
         type},
        {"decimate2x1wt_b_withscaling_00", 2, 1,
         [&](auto& out, auto& in, PackedScale scale) {
           decimate2x1wt_b_withscaling_00(out, in, kZeros, scale, block_rows);
         },
         type},
        {"decimate_hx2wt_b_copy_00",
         5,
         2,
         [&](auto& out, auto& in, PackedScale) { decimate_hx2wt_b_copy_00(out, in, block_rows, 5); },
         type,
         false,
         {},
         true},
        {"decimate2x1wt_b_copy_00",
         2,
         1,
         [&](auto& out, auto& in, PackedScale) { decimate2x1wt_b_copy_00(out, in, block_rows); },
         type,
         false,
         {},
         true},
    };
    for (const Entry& entry : kEntries) {
      SCOPED_TRACE(std::string(entry.name) + " " + type);
      expect_kept(entry, kCopy);
      if (!entry.copies_only) expect_kept(entry, kScale);
    }
  }
}

// The words of the ratios that decimation hands its kernels, from 2^-8 up to 64: at both sides of the carry of the
// 15-bit factor into every exponent there, where its shifts change, and at both ends. Every code, at zeros at both ends
// of the codes and between, lands within half a code of the exact value (a code below, where the entry truncates), the
// factor's rounding and a bit of its product's, or at the end of the codes; so the output zero's term, shifted by 7,
// fits its 16 bits.
TEST(DecimationEntries, RequantizeByEveryRatioOfTheirWord) {
  std::vector<float> ratios = {0x1p-8f, std::nextafter(64.0f, 0.0f)};
  for (int exponent = -7; exponent <= 7; ++exponent) {
    const float least = Q15Factor::least_with_exponent(exponent);
    // The least ratio of an exponent and the float just below it fall on the two sides of a change
    // of shifts.
    for (const float ratio : {least, std::nextafter(least, 0.0f)}) {
      // The outer exponents can give ratios beyond the supported range, which are left out here.
      if (pool_shifts_hold(ratio)) ratios.push_back(ratio);
    }
  }
  // The range includes 2^-8 and excludes 64, which is why the list above ends with the float just
  // below 64.
  EXPECT_FALSE(pool_shifts_hold(std::nextafter(0x1p-8f, 0.0f)) || pool_shifts_hold(64));
  constexpr int32_t kZeros[] = {0, 1, 127, 128, 254, 255};
  // Each row of the output keeps every code once: 32 x + c at column x and channel c.
  std::vector<double> codes;
  // Input columns 2k and 2k + 1 both hold 32k + c, so a column step of 2 leaves 32k + c at output
  // column k. Eight columns of 32 channels then give codes 0 to 255 in order.
  for (int i = 0; i < 16 * 16 * 32; ++i) codes.push_back(i / 64 % 8 * 32 + i % 32);
  const Blocked in(HostTensor::from_codes({"cB", {1, 16, 16, 32}}, codes));
  for (const bool truncates : {false, true}) {
    // The truncating entry also halves the rows, so 16 input rows leave 8.
    Blocked out({"cB", {1, truncates ? 8u : 16u, 8, 32}});
    for (const float ratio : ratios) {
      for (const int32_t in_zero : kZeros) {
        for (const int32_t out_zero : kZeros) {
          const ZeroPair zeros{static_cast<uint16_t>(in_zero), static_cast<uint16_t>(out_zero)};
          const PackedScale word = pool_scale_word(ratio);
          (truncates ? decimate2x2_b_00 : decimate1x2_b_00)(out, in, zeros, word);
          // A right shift of 0 leaves nothing to truncate.
          const double below = truncates && word.right_shift > 0 ? 0.5 : 0;
          const std::vector<double> results = out.tensor.codes();
          for (size_t i = 0; i < results.size(); ++i) {
            // Position modulo 256 is the input code itself, as output rows hold 256 codes in
            // order.
            const double distance = static_cast<double>(i % 256) - in_zero;
            const double exact = out_zero + distance * double{ratio};
            // Half a code for rounding, 2^-8 for the product, and a part that grows with the
            // product for the factor: a distance of 255 at ratio 1 allows about 0.512 in total.
            const double error = 0.5 + 0x1p-8 + std::abs(distance * double{ratio}) * 0x1p-15;
            // Clamping both limits makes saturation exact: an exact value of 300 leaves 255 as the
            // one accepted result.
            const double low = std::clamp(exact - error - below, 0.0, 255.0);
            const double high = std::clamp(exact + error - below, 0.0, 255.0);
            ASSERT_TRUE(results[i] >= low && results[i] <= high)
                << results[i] << " for " << exact << ": code " << i % 256 << " at ratio " << ratio << ", zeros "
                << in_zero << ", " << out_zero << (truncates ? ", truncated" : "");
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivra
