// The first half of the regular suppression reads a dense table whose words hold score codes, and a threshold that
// is a code of the scores' type: the table's words carry no encoding, so the threshold's tensor holds the one that
// they share, and a score passes where its code reaches the threshold's code. The row runs every variant with the
// threshold under encodings over the codes' range (zeros at both ends, next to them and inside the range; steps from
// 2^-20 to 243 that cannot hold 1) and counts the candidates against that rule.
#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace score_tables {

constexpr char kDenseSelections[] = "ScoreSelect\\.reg@fi\\*2\\.ff\\.[fF]s\\.fi\\*2\\.ff\\.f[BH]\\.t\\*6";
const TableRows kRows{kDenseSelections};

TEST(DenseSelections, TakeTheScoresThatReachTheThresholdsCode) {
  const std::vector<Variant> variants = variants_matching(kDenseSelections);
  ASSERT_EQ(variants.size(), 4u);
  const std::vector<double> boxes = {0, 0, 1, 3, 0, 1, 1, 4, 0, 0, 1, 3};
  for (const Variant& variant : variants) {
    const bool wide = variant.types.at(7).back() == 'H';
    const double top = wide ? 65535 : 255;
    // Two classes of three anchors: scores near both ends, and one at the threshold's code.
    const std::vector<double> scores = {top, 150, 0, 1, 149, 200};
    for (const Quantization& q : drawn_encodings(wide ? 'H' : 'B')) {
      for (const double threshold : {150.0, 0.0, 1.0, 201.0}) {
        const OpRun run = run_op(
            variant.signature, {{"fi", {1, 1, 2, 24}}, {"fi", {1, 1, 1, 1}}},
            {HostTensor::from_values({"ff", {1, 1, 3, 4}}, boxes),
             HostTensor::from_codes({variant.types.at(3), {1, 1, 2, 3}}, scores),
             HostTensor::from_values({"fi", {1, 1, 1, 2}}, {0, 0}), HostTensor::from_values({"fi", {1, 1, 1, 1}}, {1}),
             HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}),
             HostTensor::from_codes({variant.types.at(7), {1, 1, 1, 1}, q}, {threshold}), HostTensor::scalar(-1),
             HostTensor::scalar(-1), HostTensor::scalar(1.0f), HostTensor::scalar(0.0f), HostTensor::scalar(0),
             HostTensor::scalar(-1)});
        const std::string where = describe_case(variant.signature, q) + " threshold " + std::to_string(threshold);
        ASSERT_EQ(run.status, 0) << where;
        double passing = 0;
        for (const double score : scores) passing += score >= threshold && !(score == 0 && threshold == 0);
        EXPECT_EQ(run.outputs.at(1).codes().at(0), passing) << where;
      }
    }
  }
}

}  // namespace score_tables
}  // namespace vrek::testing
