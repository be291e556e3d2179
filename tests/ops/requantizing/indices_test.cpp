// Ops that read codes into indices, positions or plain integers: the positions of the largest and the smallest
// element along an axis, the coordinates of the elements that are not zero, the rows that a scatter of 32-bit words
// takes from indices held in 8-bit codes, and the sums of stored bytes. Each is right when it agrees with a model in
// double precision on the dequantized values: an index matches the one that the real values give, the coordinates are
// those of the elements whose value is not 0, an index held in codes is the integer part of its value, and a byte sum
// is the sum of the codes whatever their encoding (the consumer applies the zero and the step). Every variant runs at
// encodings drawn over the codes' range: zeros at both ends, next to them and inside the range (1, 127, 129, 254,
// 32,767, 32,769, 65,534), steps from 2^-20 to 243 that cannot hold 1 (0.6, 0.77), besides the plain (0, 1).
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/records/host_records.h"
#include "testing/records/reduction_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace indices {

constexpr char kPositions[] = "Argm(ax|in)@fi\\.[fc][BH]\\.fi";
constexpr char kNonZeros[] = "NonZero(\\.fast|\\.non\\.tcm(\\.fast)?|\\.bitonic(\\.tcm)?)?@[fF][is]\\.[fF][BH]";
constexpr char kByteIndexedScatters[] =
    "ScatterNd(\\.tcm)?@[fF]5?i\\.([fF]5?i\\.[fF]5?B|[fF]5?B\\.[fF]5?i)\\..*|"
    "ScatterNd(\\.tcm)?@[fF]5?i\\*2\\.[fF]5?B\\..*";
constexpr char kByteSums[] = "Sum\\.qu8\\.to\\.i32@[fF]i\\.[fF]B\\.fi";
constexpr char kWordCasts[] =
    "Cast(_flat)?@[fFcC]([BH]\\.[fFcC]i|i\\.[fFcC]B)|Cast\\.scale1\\.off0(_flat)?@[fF]i\\.[fF][BHh]";
const TableRows kRows{kPositions, kNonZeros, kByteIndexedScatters, kByteSums, kWordCasts};

// Codes over the range with many ties, the zero's code among them, and both ends.
std::vector<double> tied_codes(size_t count, CodeRange range, int32_t zero, uint32_t seed) {
  std::vector<double> codes(count);
  const double span = range.highest - range.lowest;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t h = (static_cast<uint32_t>(i) * 2654435761u) ^ (seed * 40503u);
    switch (h % 7) {
      case 0:
        codes[i] = zero;
        break;
      case 1:
        codes[i] = range.highest;
        break;
      case 2:
        codes[i] = range.lowest;
        break;
      default:
        codes[i] = range.lowest + std::floor(std::fmod(h / 7.0, 5.0) / 4 * span);
    }
  }
  return codes;
}

// ---- The first position of the largest (or smallest) real value along the axis.
TEST(Positions, AreThoseOfTheExtremeRealValue) {
  const Dims dims{2, 3, 5, 37};
  const std::vector<Variant> variants = variants_matching(kPositions);
  ASSERT_EQ(variants.size(), 8u);
  for (const Variant& variant : variants) {
    const bool largest = variant.signature.starts_with("Argmax");
    const std::string& type = variant.types.at(1);
    for (const Quantization& q : drawn_encodings(type.back())) {
      const std::vector<double> codes = tied_codes(2 * 3 * 5 * 37, CodeRange::of(type), q.offset, 3);
      const HostTensor in = HostTensor::from_codes(variant.operand(1, dims, q), codes);
      const std::vector<double> values = in.values();
      for (const int32_t axis : {0, 1, 2, 3, -1, -3}) {
        const size_t a = static_cast<size_t>((axis + 4) % 4);
        Dims out_dims = dims;
        out_dims[a] = 1;
        const OpRun run = run_op(variant.signature, {variant.operand(0, out_dims)},
                                 {in, HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(axis)})});
        ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
        const std::vector<double> got = run.output().codes();
        size_t stride = 1;
        for (size_t k = a + 1; k < 4; ++k) stride *= dims[k];
        size_t o = 0;
        for (size_t outer = 0; outer < values.size() / (stride * dims[a]); ++outer) {
          for (size_t inner = 0; inner < stride; ++inner, ++o) {
            const size_t first = outer * stride * dims[a] + inner;
            size_t best = 0;
            for (size_t j = 1; j < dims[a]; ++j) {
              const double v = values[first + j * stride], b = values[first + best * stride];
              if (largest ? v > b : v < b) best = j;
            }
            ASSERT_EQ(got[o], double(best)) << describe_case(variant.signature, q) << " axis " << axis << " at " << o;
          }
        }
      }
    }
  }
}

// ---- The coordinates of every element whose real value is not 0, in row-major order, then -1.
TEST(NonZeros, ListTheElementsWhoseValueIsNotZero) {
  const Dims dims{1, 2, 3, 7};
  constexpr uint32_t kColumns = 4, kCapacity = 48;
  const std::vector<Variant> variants = variants_matching(kNonZeros);
  ASSERT_EQ(variants.size(), 25u);
  for (const Variant& variant : variants) {
    const std::string& type = variant.types.at(1);
    // The transposed layout holds coordinate k of every element in row k.
    const bool transposed = variant.signature.find("non.tcm") != std::string::npos && type.back() == 'H';
    for (const Quantization& q : drawn_encodings(type.back())) {
      const HostTensor in =
          HostTensor::from_codes(variant.operand(1, dims, q), tied_codes(42, CodeRange::of(type), q.offset, 5));
      const std::vector<double> values = in.values();
      std::vector<double> expected(kColumns * kCapacity, -1);
      size_t count = 0;
      for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == 0) continue;
        const std::array<double, 4> at = {0, double(i / 21), double(i / 7 % 3), double(i % 7)};
        for (size_t c = 0; c < kColumns; ++c)
          expected[transposed ? c * kCapacity + count : count * kColumns + c] = at[c];
        ++count;
      }
      const Dims out = transposed ? Dims{1, 1, kColumns, kCapacity} : Dims{1, 1, kCapacity, kColumns};
      const OpRun run = run_op(variant.signature, {variant.operand(0, out)}, {in});
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      EXPECT_EQ(run.output().codes(), expected) << describe_case(variant.signature, q);
    }
  }
}

// ---- 32-bit words scattered by rows whose indices are 8-bit codes: each index is the integer part of its value, so
// the codes that stand for 2, 7 (outside), 0 and 2 under each encoding send rows 3 and 2 to rows 2 and 0.
TEST(ByteIndexedScatters, TakeTheIndexThatEachCodeStandsFor) {
  const std::vector<Variant> variants = variants_matching(kByteIndexedScatters);
  ASSERT_EQ(variants.size(), 33u);
  const std::vector<int> wanted = {2, 7, 0, 2};
  // Steps of at most 1/2, where a code lands its value within a quarter of the middle of two integers, and 1.
  const Quantization kIndexEncodings[] = {{0, 1}, {248, 1}, {3, 0.5f}, {129, 0.25f}, {10, 0x1p-5f}, {1, 0.3f}};
  for (const Variant& variant : variants) {
    const size_t axes = variant.types.at(0).find('5') != std::string::npos ? 5 : 4;
    const bool indices_second = variant.types.at(2).back() == 'B';
    const size_t index_operand = indices_second ? 2 : 3;
    const Dims out = axes == 4 ? Dims{1, 1, 4, 3} : Dims{1, 1, 1, 4, 3};
    Dims index_dims = out, update_dims(axes, 1);
    index_dims.back() = 1;
    update_dims.back() = 12;
    std::vector<uint32_t> counts(axes - 1, 1);
    counts.back() = 4;
    std::vector<double> data(12), updates(12);
    for (size_t i = 0; i < 12; ++i) {
      data[i] = 1000 + double(i) * 7919;
      updates[i] = -50000 - double(i) * 104729;
    }
    for (const Quantization& q : kIndexEncodings) {
      std::vector<double> codes;
      for (const int k : wanted)
        codes.push_back(q.step == 1 ? q.offset + k : q.offset + std::round((k + 0.5) / q.step));
      std::vector<HostTensor> inputs = {HostTensor::from_codes(variant.operand(1, out), data),
                                        HostTensor(variant.operand(2, out)), HostTensor(variant.operand(3, out)),
                                        ScatterNdParams{out, axes - 2, 1, 4, counts, {}}.record().tensor()};
      inputs[index_operand - 1] = HostTensor::from_codes(variant.operand(index_operand, index_dims, q), codes);
      inputs[(indices_second ? 3 : 2) - 1] =
          HostTensor::from_codes(variant.operand(indices_second ? 3 : 2, update_dims), updates);
      const std::vector<double> index_values = inputs[index_operand - 1].values();
      std::vector<double> expected = data;
      for (size_t r = 0; r < 4; ++r) {
        const double row = std::trunc(index_values[r]);
        if (row < 0 || row >= 4) continue;
        for (size_t e = 0; e < 3; ++e) expected[size_t(row) * 3 + e] = updates[r * 3 + e];
      }
      const OpRun run = run_op(variant.signature, {variant.operand(0, out)}, inputs);
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      EXPECT_EQ(run.output().codes(), expected) << describe_case(variant.signature, q);
    }
  }
}

// ---- Sums of the stored bytes along the depth: the codes' sum under every encoding, from which the consumer's zero
// and step give the sum of the values.
TEST(ByteSums, AreTheSumsOfTheCodesUnderEveryEncoding) {
  const Dims dims{1, 2, 3, 41};
  const std::vector<Variant> variants = variants_matching(kByteSums);
  ASSERT_EQ(variants.size(), 2u);
  for (const Variant& variant : variants) {
    for (const Quantization& q : drawn_encodings('B')) {
      const HostTensor in =
          HostTensor::from_codes(variant.operand(1, dims, q), tied_codes(6 * 41, CodeRange::of('B'), q.offset, 9));
      const OpRun run =
          run_op(variant.signature, {variant.operand(0, {1, 2, 3, 1})}, {in, ReductionView{dims, 8}.record().tensor()});
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      const std::vector<double> codes = in.codes(), values = in.values(), got = run.output().codes();
      for (size_t p = 0; p < 6; ++p) {
        double sum = 0, real = 0;
        for (size_t d = 0; d < 41; ++d) {
          sum += codes[p * 41 + d];
          real += values[p * 41 + d];
        }
        EXPECT_EQ(got[p], sum) << describe_case(variant.signature, q);
        EXPECT_NEAR((got[p] - 41.0 * q.offset) * q.step, real, std::abs(real) * 1e-12 + 1e-12);
      }
    }
  }
}

// ---- Casts between plain 32-bit words and codes, widened or saturated by a fixed rule that reads no encoding: under
// (0, 1) the codes are the integers, so a word's value comes through within the codes' range and saturates past it;
// under every other encoding the cast writes the same bytes, and the graph's encoding says what they stand for.
TEST(WordCasts, KeepTheIntegersUnderZeroAndOneAndReadNoEncoding) {
  const std::vector<Variant> variants = variants_matching(kWordCasts);
  ASSERT_EQ(variants.size(), 56u);
  for (const Variant& variant : variants) {
    const bool to_codes = variant.types.at(1).back() == 'i';
    const std::string& coded = variant.types.at(to_codes ? 0 : 1);
    const CodeRange range = CodeRange::of(coded);
    std::vector<double> in_codes;
    if (to_codes) {
      in_codes = {0, 1, -1, 127, 128, 255, 256, 32767, 32768, 65535, 65536, -32768, -32769, INT32_MAX, INT32_MIN};
    } else {
      in_codes = tied_codes(33, range, 1, 11);
    }
    const Dims dims{1, 1, 1, static_cast<uint32_t>(in_codes.size())};
    std::vector<double> plain;
    for (const Quantization& q : drawn_encodings(coded.back())) {
      const Quantization in_q = to_codes ? Quantization{} : q, out_q = to_codes ? q : Quantization{};
      const HostTensor in = HostTensor::from_codes(variant.operand(1, dims, in_q), in_codes);
      const OpRun run = run_op(variant.signature, {variant.operand(0, dims, out_q)}, {in});
      ASSERT_EQ(run.status, 0) << describe_case(variant.signature, q);
      const std::vector<double> got = run.output().codes();
      if (plain.empty()) {
        // The first encoding is (0, 1): the values themselves.
        ASSERT_EQ(q.offset, 0);
        const std::vector<double> values = in.values();
        for (size_t i = 0; i < got.size(); ++i) {
          const double kept = to_codes ? std::clamp(values[i], range.lowest, range.highest) : values[i];
          EXPECT_EQ(to_codes ? run.output().values()[i] : got[i], kept) << variant.signature << " word " << in_codes[i];
        }
        plain = got;
      }
      EXPECT_EQ(got, plain) << describe_case(variant.signature, q);
    }
  }
}

}  // namespace indices
}  // namespace vrek::testing
