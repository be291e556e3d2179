#include <gmock/gmock.h>

#include <cmath>
#include <string>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

HostTensor seed_words(int32_t first, int32_t second, int32_t third) {
  return HostTensor::from_codes({"fi", {1, 1, 1, 3}}, {double(first), double(second), double(third)});
}

OpRun normals(uint32_t count, const HostTensor& words, double mean = 0, double scale = 1,
              const std::string& out = "fe") {
  return run_op(
      "RandomNormalLike.fp16@" + out + ".fi.t*3.fi", {{out, {1, 1, 1, count}}},
      {HostTensor::from_codes({"fi", {1, 1, 1, 4}}, {1, 1, 1, double(count)}),
       HostTensor::from_values({"ff", {1, 1, 1, 1}}, {5.5}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {mean}),
       HostTensor::from_values({"fe", {1, 1, 1, 1}}, {scale}), words});
}

// Equal seeds give equal bytes, in either memory; another seed other bytes; the values are standard normal ones.
TEST(Float16RandomNormal, SeededAndNormal) {
  const HostTensor words = seed_words(12345, 0, 678);
  const OpRun first = normals(4096, words), again = normals(4096, words, 0, 1, "Fe");
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(words_of(first.output()), words_of(again.output()));
  EXPECT_NE(words_of(first.output()), words_of(normals(4096, seed_words(12345, 0, 679)).output()));
  // With w[1] nonzero the seed is the seed value plus w[0], and w[2] plays no part.
  const auto of = [](const HostTensor& w) { return words_of(normals(64, w).output()); };
  EXPECT_NE(of(seed_words(1, 2, 3)), of(seed_words(2, 2, 3)));
  EXPECT_EQ(of(seed_words(1, 2, 3)), of(seed_words(1, 5, 4)));

  const std::vector<double> values = first.output().values();
  double sum = 0, squares = 0, largest = 0;
  for (const double v : values) {
    sum += v;
    squares += v * v;
    largest = std::max(largest, std::abs(v));
  }
  const double mean = sum / values.size(), variance = squares / values.size() - mean * mean;
  EXPECT_NEAR(mean, 0, 0.06);
  EXPECT_NEAR(variance, 1, 0.08);
  EXPECT_LE(largest, 4.42);
}

// Scale 0 gives the mean; counts around whole vectors write exactly their elements.
TEST(Float16RandomNormal, ScaleAndCounts) {
  const OpRun flat = normals(129, seed_words(7, 0, 9), 2.5, 0);
  EXPECT_THAT(flat.output().values(), ::testing::Each(2.5));
  const std::vector<uint16_t> longest = words_of(normals(129, seed_words(7, 0, 9)).output());
  for (const uint32_t count : {1u, 63u, 64u, 65u}) {
    const OpRun run = normals(count, seed_words(7, 0, 9));
    ASSERT_EQ(run.status, 0) << count;
    const std::vector<uint16_t> words = words_of(run.output());
    // The first vector comes from the first block whatever the count.
    EXPECT_TRUE(std::equal(words.begin(), words.begin() + std::min(count, 64u), longest.begin())) << count;
  }
  EXPECT_EQ(
      run_op("RandomNormalLike.fp16@fe.fi.t*3.fi", {{"fe", {1, 1, 1, 4}}},
             {HostTensor::from_codes({"fi", {1, 1, 1, 4}}, {1, 1, 1, 4}),
              HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0}),
              HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1}), HostTensor::from_codes({"fi", {1, 1, 1, 2}}, {1, 2})})
          .status,
      kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
