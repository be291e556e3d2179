// Table lookups, table composition and the divisor table, against tables written out by hand in lookup order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

// Where a table keeps the entry of a code, written out by halves: codes 0-63 of a half at its even bytes, 64-127 at
// its odd ones.
size_t byte_of(int code) {
  // Integer division gives the start of the half, 0 or 128, and the remainder is the place within
  // it. Code 65 has half 0 and within 65, so it lies at 2 * 1 + 1 = byte 3; code 200 has half 128
  // and within 72, so it lies at 128 + 17 = byte 145. No two codes share a byte, so table_of fills
  // all 256.
  const int half = code / 128 * 128, within = code % 128;
  return half + (within < 64 ? 2 * within : 2 * (within - 64) + 1);
}

// A table tensor from its entries in code order.
HostTensor table_of(const std::vector<int>& entries) {
  std::vector<uint8_t> bytes(256);
  for (int code = 0; code < 256; ++code) bytes[byte_of(code)] = static_cast<uint8_t>(entries[code]);
  return HostTensor::from_storage({"fB", {1, 1, 1, 256}}, bytes);
}

// The entries of a table tensor in code order.
std::vector<int> entries_of(const HostTensor& table) {
  std::vector<int> entries(256);
  for (int code = 0; code < 256; ++code) entries[code] = table.storage()[byte_of(code)];
  return entries;
}

std::vector<int> mapped(int (*f)(int)) {
  std::vector<int> entries(256);
  for (int code = 0; code < 256; ++code) entries[code] = f(code);
  return entries;
}

// Tests of refused runs use this to show that nothing was written: one byte other than kPoison
// makes it false. A tensor without bytes counts as untouched.
bool untouched(const HostTensor& tensor) {
  return std::ranges::all_of(tensor.storage(), [](uint8_t byte) { return byte == kPoison; });
}

TEST(TableLookup, EveryVariantMapsEachCodeThroughItsEntry) {
  const auto variants = variants_matching("TableLookup(_aligned|_ref)?@.*");
  EXPECT_EQ(variants.size(), 6u);
  const std::vector<int> identity = mapped([](int code) { return code; });
  // 37 is odd and so shares no factor with 256, which gives each code an entry of its own: 0 gives
  // 11, 1 gives 48, 7 gives 270 % 256 = 14. With no entry repeated, a read of the wrong byte
  // always shows.
  const std::vector<int> scrambled = mapped([](int code) { return (code * 37 + 11) % 256; });
  for (const Variant& variant : variants) {
    for (const std::vector<int>* entries : {&identity, &scrambled}) {
      SCOPED_TRACE(variant.signature);
      // Every code occurs, in blocks with padding on every side.
      const TensorSpec spec = variant.operand(1, {2, 9, 11, 35}, {3, 0.5f}, {0, 2, 5, 3});
      // The four indices form one running number, and its remainder by 256 is the code; the 2 * 9
      // * 11 * 35 = 6930 elements pass through all 256 codes 27 times. At step 0.5 and offset 3
      // the value 0.5 * (code - 3) lands exactly on that code.
      const auto in = HostTensor::from_formula(spec, [](const Index& i) {
        const int code = (((i[0] * 9 + i[1]) * 11 + i[2]) * 35 + i[3]) % 256;
        return 0.5 * (code - 3);
      });
      // The output has offset 9 and step 2 where the input has 3 and 0.5, yet the expected code is
      // the bare entry: a lookup does not requantize.
      const OpRun run = run_op(variant.signature, {variant.operand(0, spec.dims, {9, 2.0f})}, {in, table_of(*entries)});
      ASSERT_EQ(run.status, 0);
      for_each_index(spec.dims, [&](const Index& index) {
        ASSERT_EQ(run.output().code(index), (*entries)[static_cast<int>(in.code(index))]);
      });
    }
  }
}

// A table in plain order is read in lookup order all the same.
TEST(TableLookup, ReadsATableInLookupOrder) {
  std::vector<uint8_t> plain(256);
  // Byte k holds k, so each result names the byte that was read: code 1 reads byte 2, 64 reads
  // byte 1, 128 reads byte 128 and 65 reads byte 3.
  for (int k = 0; k < 256; ++k) plain[k] = static_cast<uint8_t>(k);
  const HostTensor table = HostTensor::from_storage({"fB", {1, 1, 1, 256}}, plain);
  for (const Variant& variant : variants_matching("TableLookup(_aligned|_ref)?@.*")) {
    const TensorSpec spec = variant.operand(1, {1, 1, 1, 4});
    const OpRun run = run_op(variant.signature, {spec}, {HostTensor::from_codes(spec, {1, 64, 128, 65}), table});
    ASSERT_EQ(run.status, 0);
    EXPECT_THAT(run.output().codes(), ::testing::ElementsAre(2, 1, 128, 3)) << variant.signature;
  }
}

TEST(TableLookup, BlocksOffTheFastPathAreAnnouncedAndAgree) {
  const std::vector<int> entries = mapped([](int code) { return 255 - code; });
  struct Case {
    Dims in_pad, out_pad;
    bool announced;
  };
  // Padding of 3 in the input's second dimension brings no warning while the output has no
  // padding; adding 1 to the output there, or putting 2 in the input's third dimension instead,
  // does. The results must be right in all three cases, so the warning marks a different route and
  // not a failure.
  const Case kCases[] = {
      {{0, 3, 0, 0}, {0, 0, 0, 0}, false},
      {{0, 3, 0, 0}, {0, 1, 0, 0}, true},
      {{0, 0, 2, 0}, {0, 0, 0, 0}, true},
  };
  for (const char* signature : {"TableLookup_aligned@cB*2.fB", "TableLookup_aligned@CB*2.fB"}) {
    const std::string type = signature[20] == 'C' ? "CB" : "cB";
    for (const Case& how : kCases) {
      const LogCapture log;
      const auto in = HostTensor::random({type, {1, 12, 10, 40}, {}, how.in_pad}, 5);
      const OpRun run = run_op(signature, {{type, in.dims(), {}, how.out_pad}}, {in, table_of(entries)});
      ASSERT_EQ(run.status, 0);
      for_each_index(in.dims(), [&](const Index& index) { ASSERT_EQ(run.output().code(index), 255 - in.code(index)); });
      EXPECT_EQ(log.contains("tablegen:177:WARNING:Oops: bad origin in tablelookup"), how.announced) << log.text();
    }
  }
}

TEST(TableLookup, RefusesUnequalDimsAndShortTables) {
  const HostTensor identity = table_of(mapped([](int code) { return code; }));
  const HostTensor short_table = HostTensor::random({"fB", {1, 1, 1, 255}}, 1);
  for (const Variant& variant : variants_matching("TableLookup(_aligned|_ref)?@.*")) {
    SCOPED_TRACE(variant.signature);
    const LogCapture log;
    const auto in = HostTensor::random(variant.operand(1, {1, 3, 4, 8}), 2);
    const OpRun wrong = run_op(variant.signature, {variant.operand(0, {1, 3, 4, 9})}, {in, identity});
    // The aligned form answers unequal dims with -1 and an error in the log, the other forms with
    // kShapeMismatch.
    const bool blocks = variant.signature.starts_with("TableLookup_aligned");
    EXPECT_EQ(wrong.status, blocks ? -1 : kShapeMismatch);
    EXPECT_TRUE(untouched(wrong.output()));
    if (blocks) {
      EXPECT_TRUE(log.contains("tablegen:168::ERROR:Oops: bad dims for table lookup")) << log.text();
    }
    // The output takes the input's own spec, so the dims agree and the refusal can come only from
    // the table, which is one entry short of 256.
    const OpRun short_run = run_op(variant.signature, {in.spec()}, {in, short_table});
    EXPECT_EQ(short_run.status, kivra::to_result(kivra::GraphStatus::BadParameter));
    EXPECT_TRUE(untouched(short_run.output()));
  }
}

TEST(MergeTableGen, MapsThroughTheFirstTableThenTheSecond) {
  const HostTensor plus_one = table_of(mapped([](int code) { return std::min(code + 1, 255); }));
  const HostTensor halves = table_of(mapped([](int code) { return code / 2; }));
  const TensorSpec spec{"fB", {1, 1, 1, 256}};
  EXPECT_EQ(entries_of(run_op("Merge_TableGen@fB*3", {spec}, {plus_one, plus_one}).output()),
            mapped([](int code) { return std::min(code + 2, 255); }));
  // The order of the tables matters: code 2 goes to 3 and then to 3 / 2 = 1 here, while the
  // swapped tables below give 2 / 2 + 1 = 2.
  EXPECT_EQ(entries_of(run_op("Merge_TableGen@fB*3", {spec}, {plus_one, halves}).output()),
            mapped([](int code) { return std::min(code + 1, 255) / 2; }));
  EXPECT_EQ(entries_of(run_op("Merge_TableGen@fB*3", {spec}, {halves, plus_one}).output()),
            mapped([](int code) { return code / 2 + 1; }));
  const OpRun short_run =
      run_op("Merge_TableGen@fB*3", {spec}, {plus_one, HostTensor::random({"fB", {1, 1, 1, 64}}, 3)});
  EXPECT_EQ(short_run.status, kivra::to_result(kivra::GraphStatus::BadParameter));
  EXPECT_TRUE(untouched(short_run.output()));
}

HostTensor real(double value) { return HostTensor::from_values({"ff", {1, 1, 1, 1}}, {value}); }

TEST(DivTableGenDivisor, EveryEntryIsTheQuotientsCode) {
  struct Case {
    double divisor, step, zero;
    Quantization table;
    std::vector<std::pair<int, int>> worked;  // code, entry
  };
  // Halves go to the even code: quotients 0.5, 1.5 and 127.5 store 0, 2 and 128. With divisor -1,
  // code 0 gives 128 + 128 = 256, which is cut to 255. With divisor 0, code 6 is plus infinity and
  // stores 255, and code 4 is minus infinity and stores 0.
  const Case kCases[] = {
      {2, 1, 0, {0, 1.0f}, {{10, 5}, {255, 128}, {1, 0}, {3, 2}}},
      {-1, 1, 128, {128, 1.0f}, {{0, 255}, {255, 1}, {128, 128}}},
      {0, 1, 5, {100, 1.0f}, {{5, 0}, {6, 255}, {4, 0}}},  // 0 / 0 stores 0
      {3, 0.25, 17, {60, 0.1f}, {}},
      // The difference from the zero is formed before the product: 0.1f * 10.5 is 1.0500001 and gives 3.5000002 steps
      // (4), where 0.1f * 23 - 0.1f * 12.5 would give 1.0499999 (3); likewise 26 and 41.
      {1, 0.1, 12.5, {0, 0.3f}, {{23, 4}, {26, 4}, {41, 10}}},
  };
  for (const Case& example : kCases) {
    SCOPED_TRACE(example.divisor);
    const TensorSpec spec{"fB", {1, 1, 1, 256}, example.table};
    const OpRun run =
        run_op("Div_TableGen_Divisor@fB.t*3", {spec}, {real(example.divisor), real(example.step), real(example.zero)});
    ASSERT_EQ(run.status, 0);
    const std::vector<int> entries = entries_of(run.output());
    for (const auto& [code, entry] : example.worked) EXPECT_EQ(entries[code], entry) << code;
    for (int code = 0; code < 256; ++code) {
      const double quotient = example.step * (code - example.zero) / example.divisor;
      // A NaN has no exact code to compare with, so only the worked entry covers 0 / 0. Infinite
      // quotients stay in, since the clamp turns them into 0 or 255.
      if (std::isnan(quotient)) continue;
      const double exact = quotient / example.table.step + example.table.offset;
      // Half a code allows for rounding and 1e-4 for arithmetic in single precision. In the fourth
      // case code 0 gives 0.25 * -17 / 3 = -1.4167, which is -14.17 steps, and with the offset
      // 45.83, so 46 passes. At a tie both neighbours would pass, so only `worked` fixes the
      // direction.
      EXPECT_LE(std::fabs(entries[code] - std::clamp(exact, 0.0, 255.0)), 0.5 + 1e-4) << code;
    }
  }
}

}  // namespace
}  // namespace vrek::testing
