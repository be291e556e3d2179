#include <gmock/gmock.h>

#include <array>
#include <bit>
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

// The first words of each lane's generator, as the seed sets it up: x0 the seed, x(k + 1) = lane + xorshift(x(k)),
// words x4 to x1, and the step's result rotl(s1 * 5, 7) * 9 mixing the words.
std::vector<std::array<uint32_t, 2>> first_two_results(uint32_t seed) {
  const auto shifted = [](uint32_t v) {
    v ^= v << 13;
    v ^= v >> 17;
    return v ^ (v << 5);
  };
  std::vector<std::array<uint32_t, 2>> results;
  for (uint32_t lane = 0; lane < 32; ++lane) {
    uint32_t x[5] = {seed};
    for (int k = 0; k < 4; ++k) x[k + 1] = lane + shifted(x[k]);
    uint32_t s0 = x[4], s1 = x[3], s2 = x[2], s3 = x[1];
    const uint32_t first = std::rotl(s1 * 5, 7) * 9;
    const uint32_t t = s1 << 9;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = std::rotl(s3, 11);
    // Stored in reverse order, so the next step's s1 is this one's s2.
    results.push_back({first, std::rotl(s2 * 5, 7) * 9});
  }
  return results;
}

// The first 128 values against the Box-Muller transform in double precision of the generator's uniforms: the cosine
// terms of the high and low halves of each lane's words in the first 64, the sine terms in the next. Seed 22 gives
// lane 6 a first word whose high half is 2, a uniform below 2^-14.
TEST(Float16RandomNormal, BoxMullerOfTheUniforms) {
  for (const auto& [first, third] : {std::pair{1234, 4321}, {22, 0}}) {
    const std::vector<double> values = normals(128, seed_words(first, 0, third), 0.5, 2).output().values();
    const auto results = first_two_results(first + third);
    for (size_t lane = 0; lane < 64; ++lane) {
      const auto& [a, b] = results[lane / 2];
      const double u1 = std::max(((lane % 2 == 0 ? a >> 16 : a & 0xFFFF) / 65536.0), 0x1p-14);
      const double u2 = (lane % 2 == 0 ? b >> 16 : b & 0xFFFF) / 65536.0;
      const double rho = std::sqrt(-2 * std::log(u1)), theta = 2 * 3.14159265358979 * u2;
      EXPECT_NEAR(values[lane], 0.5 + 2 * rho * std::cos(theta), 0.03 + 0.01 * rho) << first << " " << lane;
      EXPECT_NEAR(values[64 + lane], 0.5 + 2 * rho * std::sin(theta), 0.03 + 0.01 * rho) << first << " " << lane;
    }
  }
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
    // A tail after an odd number of whole vectors takes a block of its own, the second, as the tail of 129 does.
    if (count == 65) {
      EXPECT_EQ(words[64], longest[128]);
    }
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
