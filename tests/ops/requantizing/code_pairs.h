// Runs an op of two quantized inputs over every pair of a spread of codes, and checks each element of its output
// against the codes that a model of the op allows for the pair's real values.
//
// Each element pairs a code of the first input with one of the second: codes next to both ends of their type and a
// spread between, every pair of them. The second input either has the first's shape or one element for each pixel,
// which the op repeats along the depth.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing::code_pairs {

using vrek::testing::CodeRange;

// Codes next to both ends of a range and some dozens between them.
inline std::vector<double> spread_codes(CodeRange range, int between = 24) {
  std::vector<double> codes;
  for (int c = 0; c < 4; ++c) codes.push_back(range.lowest + c);
  const double step = std::max(1.0, std::floor((range.highest - range.lowest - 8) / between));
  for (double c = range.lowest + 5; c < range.highest - 4; c += step) codes.push_back(c);
  for (int c = 3; c >= 0; --c) codes.push_back(range.highest - c);
  return codes;
}

// The codes of the output that an element may take, before they are limited to the output's range: a code for a
// value, and how far rounding may move it.
struct Allowed {
  double code;
  double codes;
};

// Of the real values of an element of either input, for the output's quantization.
using PairModel = std::function<Allowed(double x, double y)>;

inline std::string code_text(double code) { return std::to_string(std::llround(code)); }

// The elements whose codes lie outside what a model allows, limited to the output's range: the first few, described,
// and their count.
class Misses {
 public:
  explicit Misses(CodeRange range) : range_(range) {}

  template <typename Describe>
  void check(double got, const Allowed& allowed, Describe describe) {
    const double low = std::clamp(allowed.code - allowed.codes, range_.lowest, range_.highest);
    const double high = std::clamp(allowed.code + allowed.codes, range_.lowest, range_.highest);
    if (got >= low && got <= high) return;
    if (count_++ < kDescribed) {
      text_ << describe() << ": " << got << " for " << std::clamp(allowed.code, range_.lowest, range_.highest) << "; ";
    }
  }

  // Empty where every element was allowed.
  std::string text() const { return text_.str() + (count_ > kDescribed ? std::to_string(count_) + " in all" : ""); }

 private:
  static constexpr int kDescribed = 4;
  CodeRange range_;
  std::ostringstream text_;
  int count_ = 0;
};

struct PairCase {
  Quantization a, b, out;
  bool per_pixel = false;  // the second input has one element for each pixel
};

// The operands that follow the two inputs.
using Trailing =
    std::function<std::vector<HostTensor>(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out)>;

// An empty text, or the first elements whose codes the model does not allow, and their count. A status other than 0
// is reported as such.
inline std::string pair_misses(const Variant& variant, const PairCase& pair, const PairModel& model,
                               const Trailing& trailing = nullptr, const std::vector<double>& a_spread = {},
                               const std::vector<double>& b_spread = {}) {
  const std::vector<double> a_codes = a_spread.empty() ? spread_codes(CodeRange::of(variant.types.at(1))) : a_spread;
  const std::vector<double> b_codes = b_spread.empty() ? spread_codes(CodeRange::of(variant.types.at(2))) : b_spread;
  const auto rows = static_cast<uint32_t>(b_codes.size()), columns = static_cast<uint32_t>(a_codes.size());
  std::vector<double> a_all, b_all;
  for (uint32_t row = 0; row < rows; ++row) {
    a_all.insert(a_all.end(), a_codes.begin(), a_codes.end());
    if (pair.per_pixel) {
      b_all.push_back(b_codes[row]);
    } else {
      b_all.insert(b_all.end(), columns, b_codes[row]);
    }
  }
  const Dims dims{1, 1, rows, columns};
  const HostTensor a = HostTensor::from_codes(variant.operand(1, dims, pair.a), a_all);
  const HostTensor b =
      HostTensor::from_codes(variant.operand(2, pair.per_pixel ? Dims{1, 1, rows, 1} : dims, pair.b), b_all);
  const TensorSpec out_spec = variant.operand(0, dims, pair.out);
  std::vector<HostTensor> inputs{a, b};
  if (trailing) {
    for (HostTensor& more : trailing(a.spec(), b.spec(), out_spec)) inputs.push_back(std::move(more));
  }
  const OpRun run = run_op(variant.signature, {out_spec}, inputs);
  if (run.status != 0) return "status " + std::to_string(run.status);

  const std::vector<double> got = run.output().codes(), x = a.values();
  Misses misses(CodeRange::of(variant.types.at(0)));
  for (size_t i = 0; i < got.size(); ++i) {
    const double b_code = b_all[pair.per_pixel ? i / columns : i];
    misses.check(got[i], model(x[i], (b_code - pair.b.offset) * double{pair.b.step}),
                 [&] { return "codes " + code_text(a_all[i]) + ", " + code_text(b_code); });
  }
  return misses.text();
}

// The text of a case, for a failure's message.
inline std::string case_text(const Variant& variant, const PairCase& pair) {
  std::ostringstream text;
  text << variant.signature << " steps " << pair.a.step << ", " << pair.b.step << ", " << pair.out.step << " zeros "
       << pair.a.offset << ", " << pair.b.offset << ", " << pair.out.offset;
  return text.str();
}

}  // namespace vrek::testing::code_pairs
