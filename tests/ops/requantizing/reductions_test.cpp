// Sums, means and running sums of quantized codes, over the whole range of their encodings: every registered 8- and
// 16-bit variant runs at input-to-output step ratios from 2^-20 to 2^20, with the zero points at either end of the
// codes, against a double-precision model. A sum of many codes at a large ratio needs far more than 32 bits on its
// way to the output, and a running sum that scales after its shift loses the ratio above 1.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/records/reduction_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/encoding_grid.h"
#include "tests/ops/requantizing/factor_limits.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace reduction_rows {

using encoding_grid::codes_outside;
using encoding_grid::Encodings;
using encoding_grid::largest_code;

// The case that a row checks: its variant and the encodings.
struct Case {
  const Variant& variant;
  Quantization in, out;
};

// Codes over the whole range: element i of group g is the largest code for every third group, 0 for the next, and
// spread over the codes for the rest, so that sums meet both ends.
double spread_code(size_t i, size_t group, double top) {
  if (group % 3 == 0) return top;
  if (group % 3 == 1) return 0;
  return static_cast<double>((i * 40503 + group * 7919) % (static_cast<size_t>(top) + 1));
}

// ---- Sums and means

struct Reduction {
  Dims dims;               // the input's last four
  uint32_t mask;           // the reduced axes of those: 1 batch, 2 height, 4 width, 8 depth
  uint32_t outermost = 0;  // a fifth, outermost axis, reduced whole
};

// Groups of codes and the sum of each, for the model, in the output's row-major order.
struct Groups {
  Dims in_dims, out_dims;
  std::vector<double> codes;  // of the input
  std::vector<size_t> group;  // of each input element
};

Groups groups_of(const Reduction& r, double top) {
  Groups g;
  g.in_dims = r.dims;
  g.out_dims = r.dims;
  for (size_t axis = 0; axis < 4; ++axis) {
    if (r.mask >> axis & 1) g.out_dims[axis] = 1;
  }
  if (r.outermost != 0) {
    g.in_dims.insert(g.in_dims.begin(), r.outermost);
    g.out_dims.insert(g.out_dims.begin(), 1);
  }
  size_t i = 0;
  for_each_index(g.in_dims, [&](const Index& index) {
    size_t group = 0;
    for (size_t axis = 0; axis < g.in_dims.size(); ++axis) {
      group = group * g.out_dims[axis] + (g.out_dims[axis] == 1 ? 0 : static_cast<size_t>(index[axis]));
    }
    g.group.push_back(group);
    g.codes.push_back(spread_code(i++, group, top));
  });
  return g;
}

// The 15-bit factor, trimmed just below the ratio, keeps the sum to some 2^-13 of its distance from the zero.
std::string sum_misses(const Case& c, const Reduction& reduction, bool mean) {
  const double top = largest_code(c.variant.types.at(0));
  const Groups g = groups_of(reduction, top);
  const TensorSpec in_spec = c.variant.operand(1, g.in_dims, c.in);
  const HostTensor view =
      ReductionView{reduction.dims, reduction.mask,
                    reduction.outermost != 0 ? std::optional<uint32_t>(reduction.outermost) : std::nullopt}
          .record();
  const OpRun run = run_op(c.variant.signature, {c.variant.operand(0, g.out_dims, c.out)},
                           {HostTensor::from_codes(in_spec, g.codes), view, reduction_axes({})});
  if (run.status != 0) return "status " + std::to_string(run.status);
  size_t groups = 1;
  for (const uint32_t size : g.out_dims) groups *= size;
  std::vector<double> sums(groups, 0), counts(groups, 0);
  for (size_t i = 0; i < g.codes.size(); ++i) {
    sums[g.group[i]] += g.codes[i] - c.in.offset;
    ++counts[g.group[i]];
  }
  const double ratio = double{c.in.step} / c.out.step;
  std::vector<double> low, high;
  for (size_t k = 0; k < groups; ++k) {
    const double distance = ratio * sums[k] / (mean ? counts[k] : 1);
    const double allowed = 1 + std::abs(distance) * 0x1p-13;
    low.push_back(std::clamp(c.out.offset + distance - allowed, 0.0, top));
    high.push_back(std::clamp(c.out.offset + distance + allowed, 0.0, top));
  }
  return codes_outside(run.output().codes(), low, high);
}

// Flat tensors over the channels, blocked ones over rows and columns, the depth form over its few channels, and the
// 5-D forms over the pixels and the outermost axis; odd sizes all.
Reduction reduction_for(const Variant& variant) {
  const std::string& in = variant.types.at(1);
  if (in.find('5') != std::string::npos) return {{1, 3, 5, 7}, 6, 3};
  if (variant.types.at(0) != in) return {{1, 3, 5, 3}, 8};
  if (in.front() == 'c' || in.front() == 'C') return {{2, 3, 5, 7}, 6};
  return {{1, 3, 5, 9}, 8};
}

std::string sum_codes(const Case& c) { return sum_misses(c, reduction_for(c.variant), false); }
std::string mean_codes(const Case& c) { return sum_misses(c, reduction_for(c.variant), true); }

// ---- Running sums

HostTensor flag(double value) { return HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {value}); }
HostTensor axis_of(double axis) { return HostTensor::from_values({"fi", {1, 1, 1, 1}}, {axis}); }

// Lines along `axis` of the row-major elements of `dims`: the positions of each, in order.
std::vector<std::vector<size_t>> lines_of(const Dims& dims, size_t axis) {
  std::vector<std::vector<size_t>> lines;
  size_t inner = 1;
  for (size_t a = axis + 1; a < dims.size(); ++a) inner *= dims[a];
  size_t count = 1;
  for (const uint32_t size : dims) count *= size;
  for (size_t first = 0; first < count; ++first) {
    if (first / inner % dims[axis] != 0) continue;
    std::vector<size_t>& line = lines.emplace_back();
    for (size_t k = 0; k < dims[axis]; ++k) line.push_back(first + k * inner);
  }
  return lines;
}

struct Scan {
  Dims dims;
  size_t axis;
};

// Along the rows of 4-D tensors and the outermost axis of 5-D ones, in lines of 9 with sizes 1 and odd across them.
Scan scan_for(const Variant& variant) {
  if (variant.types.at(1).find('5') != std::string::npos) return {{9, 1, 3, 1, 5}, 0};
  return {{1, 9, 3, 5}, 1};
}

struct ScanRun {
  OpRun run;
  std::vector<double> codes;
  std::vector<std::vector<size_t>> lines;
};

ScanRun run_scan(const Case& c, const Scan& scan, const std::vector<HostTensor>& operands) {
  const double in_top = largest_code(c.variant.types.at(1));
  ScanRun r{{}, {}, lines_of(scan.dims, scan.axis)};
  r.codes.resize(r.lines.size() * r.lines.front().size());
  for (size_t l = 0; l < r.lines.size(); ++l) {
    for (size_t k = 0; k < r.lines[l].size(); ++k) r.codes[r.lines[l][k]] = spread_code(k, l, in_top);
  }
  std::vector<HostTensor> inputs{HostTensor::from_codes(c.variant.operand(1, scan.dims, c.in), r.codes)};
  inputs.insert(inputs.end(), operands.begin(), operands.end());
  r.run = run_op(c.variant.signature, {c.variant.operand(0, scan.dims, c.out)}, inputs);
  return r;
}

// Each element is the input's real value added to that of the output element before it, requantized at every step
// and rounded to the nearest code, so the model follows the op's own earlier codes; floats allow a code.
std::string stepwise_misses(const Case& c) {
  const double top = largest_code(c.variant.types.at(0));
  const Scan scan = scan_for(c.variant);
  const ScanRun r = run_scan(c, scan, {axis_of(double(scan.axis)), flag(0), flag(0)});
  if (r.run.status != 0) return "status " + std::to_string(r.run.status);
  const std::vector<double> got = r.run.output().codes();
  std::vector<double> low(got.size()), high(got.size());
  for (const std::vector<size_t>& line : r.lines) {
    for (size_t k = 0; k < line.size(); ++k) {
      const double before = k == 0 ? 0 : (got[line[k - 1]] - c.out.offset) * c.out.step;
      const double exact = c.out.offset + (before + (r.codes[line[k]] - c.in.offset) * c.in.step) / c.out.step;
      low[line[k]] = std::clamp(exact - 1, 0.0, top);
      high[line[k]] = std::clamp(exact + 1, 0.0, top);
    }
  }
  return codes_outside(got, low, high);
}

// One line of 16-bit blocked codes whose exact sum, less the input's zero for each code, scales by the ratio once.
// The multiplier keeps 31 bits, and a code is allowed for the rounding.
std::string line_misses(const Case& c) {
  const bool columns = c.variant.signature.starts_with("cumsum_1x1x128x1");
  const bool any_depth = c.variant.signature.starts_with("cumsum_1x1x1xd");
  const Scan scan{columns ? Dims{1, 1, 128, 1} : Dims{1, 1, 1, any_depth ? 45u : 128u}, columns ? 2u : 3u};
  const ScanRun r = run_scan(c, scan, {HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {0}), flag(1), flag(1)});
  if (r.run.status != 0) return "status " + std::to_string(r.run.status);
  const std::vector<size_t>& line = r.lines.front();
  std::vector<double> low(line.size()), high(line.size()), got;
  const std::vector<double> all = r.run.output().codes();
  double sum = 0;
  for (size_t k = 0; k < line.size(); ++k) {
    got.push_back(all[line[k]]);
    sum += r.codes[line[k]] - c.in.offset;
    const double exact = c.out.offset + sum * c.in.step / c.out.step;
    const double allowed = 1 + std::abs(exact - c.out.offset) * 0x1p-28;
    low[k] = std::clamp(exact - allowed, 0.0, 65535.0);
    high[k] = std::clamp(exact + allowed, 0.0, 65535.0);
  }
  return codes_outside(got, low, high);
}

// ---- The table

struct ReductionRow {
  const char* name;
  const char* pattern;
  std::string (*misses)(const Case& c);
};

const ReductionRow kReductionRows[] = {
    {"Sum", "Sum@([fFcC]5?B\\*2|[fFcC]5?H\\*2|[fF]B\\.[cC]B)\\.fi\\.t", sum_codes},
    {"Mean", "Mean@([fFcC]5?B\\*2|[fFcC]5?H\\*2|[fF]B\\.[cC]B)\\.fi\\.t", mean_codes},
    {"RunningSum",
     "CumSum(\\.tcm|_5d)?@([fFcC]5?[BH]\\*2|f5H\\.f5B)\\.fi\\.fB\\*2|CumSum_5d_batch_opt@f5B\\*2\\.fi\\.fB\\*2",
     stepwise_misses},
    {"LineSum", "cumsum_1x1x(1x128|128x1|1xd)_crouton(\\^010)?@.*", line_misses},
};
const TableRows kReductionTableRows(kReductionRows);

class Reductions : public ::testing::TestWithParam<const ReductionRow*> {};

TEST_P(Reductions, FollowTheModelAtEveryStepRatio) {
  const ReductionRow& row = *GetParam();
  const std::vector<Variant> variants = variants_matching(row.pattern);
  ASSERT_FALSE(variants.empty()) << row.pattern << " matches nothing";
  for (const Variant& variant : variants) {
    encoding_grid::for_each_encoding(variant, [&](const Encodings& e) {
      EXPECT_EQ(row.misses({variant, e.in, e.out}), "") << variant.signature << " " << encoding_grid::describe(e);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Reductions, ::testing::ValuesIn(each_row(kReductionRows)), RowName{});

// The sum's 15-bit factor is the step ratio: ratios at its carry into every third exponent from -40 to 40, across the
// shifts that its scale chooses.
TEST(Reductions, SumFollowsTheModelAtTheFactorsLimits) {
  const std::vector<Variant> variants = variants_matching(kReductionRows[0].pattern);
  ASSERT_FALSE(variants.empty());
  for (const Variant& variant : variants) {
    const auto in_top = static_cast<int32_t>(largest_code(variant.types.at(1)));
    const auto out_top = static_cast<int32_t>(largest_code(variant.types.at(0)));
    for (const float ratio : carries_of_exponents(-40, 40, 3)) {
      for (const int32_t zero_in : {0, in_top}) {
        for (const int32_t zero_out : {0, out_top}) {
          const Encodings e{{zero_in, ratio * 0.5f}, {zero_out, 0.5f}};
          EXPECT_EQ(sum_codes({variant, e.in, e.out}), "") << variant.signature << " " << encoding_grid::describe(e);
        }
      }
    }
  }
}

}  // namespace reduction_rows
}  // namespace vrek::testing
