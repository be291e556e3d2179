// The moves of a sparse convolution's features: into the rows of a table's slots, and from those rows into a dense
// grid. Each moved code keeps its value, requantized into the output's encoding (rounded to nearest and saturated),
// at row-to-output step ratios from 2^-20 to 2^20 and zeros at both ends; between equal encodings the codes come
// through as they are. A position of the grid that no row reaches holds the output's zero, a real 0; a slot of the map
// that no point reaches holds code 0, which marks it empty whatever the map's encoding.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "tests/ops/requantizing/encoding_grid.h"
#include "tests/ops/requantizing/table_rows.h"
#include "tests/ops/sparse/sparse_fixture.h"

namespace vrek::testing {
namespace sparse_features {

using encoding_grid::Encodings;

constexpr uint32_t kChannels = 3;

// Codes of rows of three channels, both ends among them.
const std::vector<double> kRowCodes = {0, 255, 1, 254, 128, 77, 200, 13, 99, 31, 250, 5, 170, 64, 222};
constexpr uint32_t kRows = 5;

HostTensor feature_rows(const char* type, const Quantization& quant) {
  return HostTensor::from_codes({type, {1, 1, kRows, kChannels}, quant}, kRowCodes);
}

// The input row that lands on a row of the output, if one does.
using Landing = std::optional<size_t>;

// Lists where the codes of `got` lie further than rounding allows from the exact requantization of the input rows
// that land on their rows, or from `unreached` elsewhere.
std::string requantization_misses(const std::vector<double>& got, const std::vector<Landing>& landed,
                                  const Encodings& e, double unreached) {
  std::vector<double> low, high;
  for (size_t i = 0; i < got.size(); ++i) {
    const Landing& row = landed[i / kChannels];
    double exact = unreached;
    if (row) {
      const double code = kRowCodes[*row * kChannels + i % kChannels];
      exact = e.same() ? code : std::clamp(e.out.offset + (code - e.in.offset) * e.in.step / e.out.step, 0.0, 255.0);
    }
    const double allowed = e.same() || !row ? 0 : 0.5 + exact * 0x1p-20;
    low.push_back(exact - allowed);
    high.push_back(exact + allowed);
  }
  const std::string wrong = encoding_grid::codes_outside(got, low, high);
  return wrong.empty() ? "" : encoding_grid::describe(e) + ": " + wrong;
}

// The features of five points, one without a site, into a table of 16 slots that the chain of the family builds.
void check_scatter(const Variant& variant) {
  using namespace sparse_fixture;
  const LogCapture quiet;
  const std::vector<double> keys = {7, 40, -1, 13, 1000};
  const OpRun hashed =
      run_op("HashFromCoords@Fi.fi.Fi.fi.ni", {{"Fi", {1, 1, 1, 16}}, {"fi", {1, 1, 1, 1}}, {"Fi", {1, 1, 1, 32}}},
             {words({7, 40, 13, 1000}), HostTensor::scalar(int32_t(4))});
  ASSERT_EQ(hashed.status, 0);
  const std::vector<int32_t> table = words_of(hashed.outputs[0]);
  std::vector<Landing> landed(16);
  for (size_t i = 0; i < kRows; ++i) {
    const auto slot = std::ranges::find(table, int32_t(keys[i]));
    if (keys[i] != -1) landed.at(size_t(slot - table.begin())) = i;
  }
  encoding_grid::for_each_encoding(variant, [&](const Encodings& e) {
    const OpRun run =
        run_op(variant.signature, {variant.operand(0, {1, 1, 16, kChannels}, e.out), {"Fi", {1, 1, 1, 32}}},
               {words(keys), feature_rows("FB", e.in), HostTensor::scalar(int32_t(kRows)), hashed.outputs[0],
                hashed.outputs[1]});
    ASSERT_EQ(run.status, 0) << encoding_grid::describe(e);
    EXPECT_EQ(requantization_misses(run.output().codes(), landed, e, 0), "") << variant.signature;
  });
}

// Five rows, one without a site, onto a grid of 2 x 3 x 3 sites (the first batch of 3 x 3 for the 2D form).
void check_densify(const Variant& variant) {
  using namespace sparse_fixture;
  const LogCapture quiet;
  const bool planar = variant.signature.find("2D") != std::string::npos;
  const uint32_t depth = planar ? 1 : 2;
  struct Site {
    uint32_t z, y, x;
  };
  const std::vector<std::optional<Site>> sites = {Site{0, 0, 0}, std::nullopt, Site{depth - 1, 2, 1}, Site{0, 1, 2},
                                                  Site{depth - 1, 1, 0}};
  std::vector<double> keys;
  std::vector<Landing> landed(depth * 3 * 3);
  for (size_t i = 0; i < kRows; ++i) {
    if (!sites[i]) {
      keys.push_back(-1);
      continue;
    }
    keys.push_back(key3(depth, 3, 3, sites[i]->z, sites[i]->y, sites[i]->x));
    landed.at((sites[i]->z * 3 + sites[i]->y) * 3 + sites[i]->x) = i;
  }
  encoding_grid::for_each_encoding(variant, [&](const Encodings& e) {
    const OpRun run = run_op(variant.signature, {variant.operand(0, {depth, 3, 3, kChannels}, e.out)},
                             {words(keys), feature_rows("fB", e.in)});
    ASSERT_EQ(run.status, 0) << encoding_grid::describe(e);
    EXPECT_EQ(requantization_misses(run.output().codes(), landed, e, e.out.offset), "") << variant.signature;
  });
}

const VariantFamily kFamilies[] = {
    {"SlotOrderedFeatures", "SparseData_Scatter@.*", check_scatter},
    {"DenseGrids", "SparseToDense(2D)?@.*", check_densify},
};
const TableRows kTableRows(kFamilies);

class SparseFeatures : public ::testing::TestWithParam<const VariantFamily*> {};

TEST_P(SparseFeatures, KeepTheirValuesInTheOutputsEncoding) { check_every_variant(*GetParam()); }

INSTANTIATE_TEST_SUITE_P(Families, SparseFeatures, ::testing::ValuesIn(each_row(kFamilies)), RowName());

}  // namespace sparse_features
}  // namespace vrek::testing
