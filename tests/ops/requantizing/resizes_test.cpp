// Resizes that requantize, over the whole range of their encodings: every registered 8- and 16-bit bilinear and
// trilinear slice doubles the width of an image of two pixels, at input-to-output step ratios from 2^-20 to 2^20 and
// next to both ends of the range that the fixed-point words hold, with the zero points at either end of the codes,
// against a double-precision bilinear blend of the real values.
//
// The depth holds the codes: every 8-bit code, and for 16 bits the codes next to both ends and a spread between; the
// second pixel holds them in the opposite order, so that the blend mixes codes far apart.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace resizes {

const double kResizeRatios[] = {0x1p-20, 0x1p-12, 0.77 * 0x1p-8, 0x1p-8, 0.1925, 1, 1.37, 63, 64, 0x1p7, 0x1p20};

std::vector<double> depth_codes(bool wide) {
  std::vector<double> codes;
  if (!wide) {
    for (int c = 0; c < 256; ++c) codes.push_back(c);
    return codes;
  }
  for (int c = 0; c < 64; ++c) codes.push_back(c);
  for (int c = 64; c < 65472; c += 509) codes.push_back(c);
  for (int c = 65472; c < 65536; ++c) codes.push_back(c);
  return codes;
}

constexpr uint32_t kInWidth = 2, kOutWidth = 4;

std::string misses(const Variant& variant, double ratio, int32_t zero_in, int32_t zero_out) {
  const bool wide = variant.types.at(0).back() == 'H';
  const double top = wide ? 65535 : 255;
  const std::vector<double> codes = depth_codes(wide);
  const auto depth = static_cast<uint32_t>(codes.size());
  std::vector<double> laid(codes);
  laid.insert(laid.end(), codes.rbegin(), codes.rend());
  const float out_step = 0.5f;
  const TensorSpec in_spec =
      variant.operand(1, {1, 1, kInWidth, depth}, {zero_in, static_cast<float>(ratio * out_step)});
  const HostTensor data = HostTensor::from_codes(in_spec, laid);
  const ResizeAxisRecord height{.input_size = 1, .output_size = 1};
  const ResizeAxisRecord width{.input_size = kInWidth, .output_size = kOutWidth};
  // Trilinear slices take a record of the batch first.
  std::vector<HostTensor> inputs{data, height.record(), width.record()};
  if (variant.types.size() == 5) inputs.insert(inputs.begin() + 1, height.record());
  const OpRun run =
      run_op(variant.signature, {variant.operand(0, {1, 1, kOutWidth, depth}, {zero_out, out_step})}, inputs);
  if (run.status != 0) return "status " + std::to_string(run.status);
  const std::vector<double> got = run.output().codes(), values = data.values();
  std::ostringstream wrong;
  int reported = 0;
  for (uint32_t x = 0; x < kOutWidth; ++x) {
    const double position = std::clamp(std::ldexp(static_cast<double>(width.position(x)), -32), 0.0, kInWidth - 1.0);
    const auto left = static_cast<uint32_t>(position);
    const uint32_t right = std::min(left + 1, kInWidth - 1);
    const double weight = position - left;
    for (uint32_t d = 0; d < depth; ++d) {
      const double value = values[left * depth + d] * (1 - weight) + values[right * depth + d] * weight;
      const double code = std::clamp(zero_out + value / out_step, 0.0, top);
      // A blend between pixels is rounded to the input's codes before the fixed-point words requantize it.
      const double allowed = 1 + (weight != 0 ? ratio / 2 : 0);
      const double found = got[x * depth + d];
      if (std::abs(found - code) > allowed && reported++ < 4) {
        wrong << "column " << x << " code " << codes[d] << ": " << found << " for " << code << "; ";
      }
    }
  }
  if (reported > 4) wrong << reported << " in all";
  return wrong.str();
}

const char* const kResizes =
    "ResizeBilinear_slice(\\.tcm|\\.tcm_special|_special|_flat)?@[fFcC][BH]\\*2\\.fi\\*2|"
    "ResizeTrilinear_slice@[fFcC][BH]\\*2\\.fi\\*3";
const TableRows kTableRows{kResizes};

TEST(Resizes, FollowTheBlendAtEveryStepRatio) {
  const std::vector<Variant> variants = variants_matching(kResizes);
  ASSERT_GE(variants.size(), 16u);
  for (const Variant& variant : variants) {
    const int32_t top = variant.types.at(0).back() == 'H' ? 65535 : 255;
    for (const double ratio : kResizeRatios) {
      for (const int32_t zero_in : {0, top}) {
        for (const int32_t zero_out : {0, top / 2 + 1, top}) {
          EXPECT_EQ(misses(variant, ratio, zero_in, zero_out), "")
              << variant.signature << " ratio " << ratio << " zeros " << zero_in << ", " << zero_out;
        }
      }
    }
  }
}

// The general flat resize blends by the host's tables and then requantizes its codes; at ratios that the words do not
// hold, the codes are requantized in floats. A resize to the same size leaves every code where it was.
TEST(Resizes, TablesRequantizeAtRatiosTheWordsDoNotHold) {
  std::vector<double> codes(256);
  std::iota(codes.begin(), codes.end(), 0.0);
  const ResizeAxisRecord height{.input_size = 1, .output_size = 1, .table_words = true};
  const ResizeAxisRecord width{.input_size = 64, .output_size = 64};
  struct Case {
    double ratio;
    int32_t zero_in, zero_out;
  };
  for (const Case c : {Case{0x1p-12, 0, 128}, Case{0x1p-12, 255, 200}, Case{128, 128, 0}, Case{0x1p20, 100, 255}}) {
    const HostTensor in =
        HostTensor::from_codes({"FB", {1, 1, 64, 4}, {c.zero_in, static_cast<float>(c.ratio / 4)}}, codes);
    const OpRun run =
        run_op("ResizeBilinear_general_slice_flat@FB*2.fi*4", {{"FB", in.dims(), {c.zero_out, 0.25f}}},
               {in, height.record(), width.record(), BilinearTables::rows(height), BilinearTables::columns(width, 4)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> got = run.output().codes();
    for (size_t i = 0; i < codes.size(); ++i) {
      const double exact = std::clamp(std::round((codes[i] - c.zero_in) * c.ratio) + c.zero_out, 0.0, 255.0);
      ASSERT_EQ(got[i], exact) << "ratio " << c.ratio << " code " << codes[i];
    }
  }
}

}  // namespace resizes
}  // namespace vrek::testing
