#include <gmock/gmock.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/records/host_records.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

constexpr Quantization kIndexQuant{4, 1};  // code 4 + v stands for v

struct ScatterCase {
  Dims output;
  size_t first, tuple;
  std::vector<uint32_t> row_counts;  // three in 4-D, four in 5-D
  std::vector<int32_t> starts;       // 4-D window
  std::vector<int32_t> tuples;       // row after row
  uint32_t word4 = 0;
};

size_t product(const std::vector<uint32_t>& values, size_t first, size_t end) {
  size_t result = 1;
  for (size_t i = first; i < end; ++i) result *= values[i];
  return result;
}

// The codes of the output: the data's, then each row whose tuple lies in the window writes its slice there.
std::vector<double> scattered(const ScatterCase& test, std::vector<double> out, const std::vector<double>& updates,
                              const std::function<double(double, double)>& combine) {
  const size_t rank = test.output.size(), slice = product(test.output, test.first + test.tuple, rank);
  const size_t rows = product(test.row_counts, 0, test.row_counts.size());
  for (size_t r = 0; r < rows; ++r) {
    size_t offset = 0;
    bool valid = true;
    for (size_t c = 0; c < test.tuple; ++c) {
      const size_t d = test.first + c;
      const int64_t v = test.tuples[r * test.tuple + c] - (test.starts.empty() ? 0 : test.starts[d]);
      valid = valid && v >= 0 && v < int64_t(test.output[d]);
      offset += size_t(v) * product(test.output, d + 1, rank);
    }
    if (!valid) continue;
    for (size_t t = 0; t < slice; ++t) out[offset + t] = combine(out[offset + t], updates[r * slice + t]);
  }
  return out;
}

RecordWords params_of(const ScatterCase& test, uint32_t element_bytes) {
  return ScatterNdParams{test.output, test.first, test.tuple, element_bytes, test.row_counts, test.starts, test.word4}
      .record();
}

Dims index_dims(const ScatterCase& test) {
  Dims dims(test.row_counts.begin(), test.row_counts.end());
  dims.push_back(uint32_t(std::max<size_t>(test.tuple, 1)));
  if (dims.size() > test.output.size()) dims.erase(dims.begin());
  return dims;
}

Dims update_dims(const ScatterCase& test) {
  Dims dims(test.output.size(), 1);
  dims.back() = uint32_t(product(test.row_counts, 0, test.row_counts.size()) *
                         product(test.output, test.first + test.tuple, test.output.size()));
  return dims;
}

HostTensor indices_of(const ScatterCase& test, const std::string& type) {
  std::vector<double> codes;
  for (const int32_t v : test.tuples) codes.push_back(type.back() == 'B' ? kIndexQuant.offset + v : v);
  codes.resize(product(index_dims(test), 0, index_dims(test).size()), type.back() == 'B' ? kIndexQuant.offset : 0);
  return HostTensor::from_codes({type, index_dims(test), type.back() == 'B' ? kIndexQuant : Quantization{}}, codes);
}

std::vector<ScatterCase> cases_of_rank(size_t rank) {
  if (rank == 5) {
    return {
        {{2, 2, 3, 2, 3}, 0, 3, {1, 1, 2, 2}, {}, {1, 0, 2, 0, 1, 1, 2, 0, 0, 1, 0, 2}},  // one bad row among four
        {{2, 2, 3, 2, 3}, 1, 2, {1, 2, 1, 2}, {}, {1, 2, -1, 0, 0, 1, 1, 2}},             // -1 skips; a repeat stays
    };
  }
  std::vector<int32_t> many;
  for (int32_t r = 0; r < 65; ++r) many.push_back((r * 37) % 70);
  return {
      // window starts (0, 1, 0, 0): index 1 is coordinate 0, and 4 = start + D is outside
      {{2, 3, 4, 5}, 1, 2, {1, 2, 3}, {0, 1, 0, 0}, {1, 0, 3, 3, 4, 1, 2, 2, 1, 0, 0, 3}},
      {{2, 3, 4, 5}, 0, 1, {1, 1, 4}, {}, {1, -1, 2, 1}},  // -1 and 2 skip; row 3 rewrites row 0's target
      {{1, 2, 2, 3}, 2, 0, {1, 1, 3}, {}, {}},             // no tuple: the last row lands at offset 0
      {{1, 1, 70, 1}, 2, 1, {1, 1, 31}, {}, {many.begin(), many.begin() + 31}},
      {{1, 1, 70, 1}, 2, 1, {1, 1, 32}, {}, {many.begin(), many.begin() + 32}},
      {{1, 1, 70, 1}, 2, 1, {1, 1, 33}, {}, {many.begin(), many.begin() + 33}},
      {{1, 1, 70, 1}, 2, 1, {1, 1, 63}, {}, {many.begin(), many.begin() + 63}},
      {{1, 1, 70, 1}, 2, 1, {1, 1, 65}, {}, many, 1},                                // word 4 set: the same result
      {{1, 1, 2, 70}, 1, 2, {1, 8, 8}, {0, 0, 1, 0}, std::vector<int32_t>(128, 1)},  // 64 rows, one target
  };
}

uint32_t element_bytes(const std::string& type) { return type.back() == 'B' ? 1 : type.back() == 'i' ? 4 : 2; }

TEST(ScatterNd, EveryTypedVariantWritesEachValidRowAndKeepsTheLaterOfTwo) {
  const std::vector<Variant> variants = variants_matching("ScatterNd(\\.tcm)?@[fF].*");
  EXPECT_GT(variants.size(), 100u);
  for (const Variant& variant : variants) {
    const size_t rank = variant.types[0].find('5') != std::string::npos ? 5 : 4;
    // The row counts around blocks of 32 and groups of 64 go to one variant of each path; every variant takes the rest.
    std::vector<ScatterCase> cases = cases_of_rank(rank);
    const bool representative =
        variant.signature == "ScatterNd@fH*2.fi.fH.fi" || variant.signature == "ScatterNd@fH*2.Fi.fH.fi" ||
        variant.signature == "ScatterNd@FH*2.fi.fH.fi" || variant.signature == "ScatterNd@FH*2.Fi.FH.fi" ||
        variant.signature == "ScatterNd@fB*4.fi";
    if (!representative && rank == 4) cases.resize(3);
    for (const ScatterCase& test : cases) {
      const HostTensor data = HostTensor::random(variant.operand(1, test.output, {7, 0.5f}), 1);
      const HostTensor updates = HostTensor::random(variant.operand(3, update_dims(test), {7, 0.5f}), 2);
      const OpRun run =
          run_op(variant.signature, {variant.operand(0, test.output, {7, 0.5f})},
                 {data, indices_of(test, variant.types[2]), updates, params_of(test, element_bytes(variant.types[0]))});
      ASSERT_EQ(run.status, 0) << variant.signature;
      const auto replace = [](double, double update) { return update; };
      ASSERT_EQ(run.output().codes(), scattered(test, data.codes(), updates.codes(), replace))
          << variant.signature << " rows " << test.tuples.size();
    }
  }
}

TEST(ScatterNd, EightBitIndicesConvertThroughTheirEncodingAndSayTheyAreUsed) {
  // Code 130 at offset 128 and step 0.5 is index 1; 133 is 2.5, cut to 2; 127 is -0.5, cut to 0.
  const ScatterCase test{{1, 1, 1, 4}, 3, 1, {1, 1, 3}, {}, {}};
  const HostTensor indices = HostTensor::from_codes({"fB", {1, 1, 3, 1}, {128, 0.5f}}, {130, 133, 127});
  const HostTensor data = HostTensor::from_codes({"fB", {1, 1, 1, 4}}, {1, 2, 3, 4});
  const HostTensor updates = HostTensor::from_codes({"fB", {1, 1, 1, 3}}, {10, 20, 30});
  const LogCapture log;
  const OpRun run = run_op("ScatterNd@fB*4.fi", {{"fB", {1, 1, 1, 4}}}, {data, indices, updates, params_of(test, 1)});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(30, 10, 20, 4));
  EXPECT_TRUE(log.contains("scatternd.cc:535:WARNING:ScatterND using non-Int32 indices, check if this is deliberate"));
}

TEST(ScatterNd, TheReferenceFormsCombineInRealValuesAndRequantize) {
  const ScatterCase cases[] = {
      {{2, 3, 2, 2}, 0, 2, {1, 1, 4}, {}, {1, 2, 0, 0, 1, 2, 2, 0}},  // rows 0 and 2 share a tuple
      // A window from 1 along the batch: index 1 is coordinate 0, and 0 and 3 lie outside.
      {{2, 3, 2, 2}, 0, 2, {1, 1, 4}, {1, 0, 0, 0}, {2, 2, 0, 0, 1, 2, 3, 0}},
  };
  for (const ScatterCase& test : cases) {
    const HostTensor data = HostTensor::random({"fH", test.output, {100, 0.5f}}, 3, -10, 10);
    const HostTensor updates = HostTensor::random({"fH", update_dims(test), {50, 0.25f}}, 4, -3, 3);
    const TensorSpec out{"fH", test.output, {300, 0.125f}};
    const std::pair<const char*, std::function<double(double, double)>> forms[] = {
        {"ScatterNd@t*4.fi", [](double, double u) { return u; }},
        {"ScatterNd_add@t*4.fi", [](double a, double u) { return a + u; }},
        {"ScatterNd_mul@t*4.fi", [](double a, double u) { return a * u; }},
    };
    for (const auto& [signature, combine] : forms) {
      std::vector<double> expected;
      for (const double value : scattered(test, data.values(), updates.values(), combine)) {
        expected.push_back(std::clamp(std::nearbyint(300 + value / 0.125), 0.0, 65535.0));
      }
      const OpRun run = run_op(signature, {out}, {data, indices_of(test, "fi"), updates, params_of(test, 2)});
      ASSERT_EQ(run.status, 0) << signature;
      EXPECT_EQ(run.output().codes(), expected) << signature;
    }
  }
}

// Without a tuple every row lands at offset 0, which an output of no elements does not have.
TEST(ScatterNd, NoTupleIntoAnEmptyOutputIsRefused) {
  const ScatterCase test{{0, 1, 2, 3}, 1, 0, {1, 1, 3}, {}, {}};
  for (const char* signature : {"ScatterNd@fB*2.fi.fB.fi", "ScatterNd@t*4.fi", "ScatterNd_add@t*4.fi"}) {
    const OpRun run = run_op(signature, {{"fB", test.output}},
                             {HostTensor({"fB", test.output}), indices_of(test, "fi"),
                              HostTensor::random({"fB", update_dims(test)}, 2), params_of(test, 1).tensor()});
    EXPECT_EQ(run.status, kShapeMismatch) << signature;
  }
}

TEST(ScatterNd, ARecordThatDoesNotFitItsTensorsIsRefused) {
  const ScatterCase test{{1, 2, 3, 4}, 1, 2, {1, 1, 3}, {}, {0, 0, 1, 2, 1, 1}};
  const HostTensor data = HostTensor::random({"fB", test.output}, 1);
  const HostTensor updates = HostTensor::random({"fB", update_dims(test)}, 2);
  // Words: f, K, slice bytes, S, word 4, three row counts, four unread, four window starts.
  const std::vector<std::pair<size_t, uint32_t>> changes[] = {
      {{3, 2}},            // f + K + S is not the rank
      {{2, 8}},            // a slice longer than the trailing dimensions
      {{7, 4}},            // more rows than the indices hold
      {{2, 2}, {3, 0}},    // a slice that is not the trailing dimensions
      {{5, 0xFFFFFFFFu}},  // a negative row count
  };
  for (const auto& change : changes) {
    std::vector<uint32_t> words = params_of(test, 1).values();
    for (const auto& [word, value] : change) words[word] = value;
    const OpRun run = run_op("ScatterNd@fB*2.fi.fB.fi", {{"fB", test.output}},
                             {data, indices_of(test, "fi"), updates, RecordWords().words(words).tensor()});
    EXPECT_EQ(run.status, kShapeMismatch) << change[0].first;
  }
}

}  // namespace
}  // namespace vrek::testing
