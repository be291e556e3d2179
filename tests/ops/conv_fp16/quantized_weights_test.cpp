// Narrow codes with scales, expanded into packed float16 filters, against codes and positions worked out by hand.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kernels/float16.h"
#include "ops_framework/foundation/slice_range.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

// 64 input channels of 32 filters, one item, codes of `bits`; word 0 of the first code vector is `first_word`.
struct CodeCase {
  int32_t width;
  uint32_t first_word;
  double row0, row1;  // halfword 0 of pair rows 0 and 1, in scales
};

OpRun expand(int32_t width, uint32_t first_word, bool with_offsets = false, float symmetric = 0) {
  const int bits = width == 0 ? 8 : width == 1 ? 4 : 2;
  std::vector<uint8_t> bytes(64 * 32 * bits / 8);
  std::memcpy(bytes.data(), &first_word, sizeof first_word);
  const HostTensor codes =
      HostTensor::from_storage({"Xpe", {1, 1, static_cast<uint32_t>(bytes.size() / 64), 32}}, bytes);
  const HostTensor scales = HostTensor::from_values({"Fe", {1, 1, 1, 32}}, std::vector<double>(32, 0.5));
  const HostTensor parameters = HostTensor::from_values({"ff", {1, 1, 1, 5}}, {0, 0, 64, 0, 1});
  const HostTensor code_width = HostTensor::scalar(width);
  const TensorSpec out{"Xpe", {1, 1, 64, 32}};
  const std::string variant = width == 2 ? "^010" : "";
  if (!with_offsets) {
    return run_op("packed_quant_to_fp16" + variant + "@Xpe*2.Fe.t.ni", {out}, {codes, scales, parameters, code_width});
  }
  const HostTensor offsets = HostTensor::from_values({"Fe", {1, 1, 1, 32}}, std::vector<double>(32, 1.0));
  return run_op("packed_quant_offset_to_fp16" + variant + "@Xpe*2.Fe*2.t*2.ni", {out},
                {codes, scales, offsets, HostTensor::scalar(symmetric), parameters, code_width});
}

double halfword(const OpRun& run, size_t row, size_t h) {
  return kivra::Float16::from_bits(run.output().storage_as<uint16_t>()[row * 64 + h]);
}

TEST(Fp16QuantizedWeights, DecodeEachWidth) {
  const CodeCase cases[] = {
      {0, 0x80FF, -1, -128},   // the low and the high byte of halfword 0
      {1, 0x00007F00, -1, 7},  // bits 8-11, then 12-15
      {2, 0x0001C000, -1, 1},  // bits 14-15, then 16-17
  };
  for (const CodeCase& c : cases) {
    const OpRun run = expand(c.width, c.first_word);
    ASSERT_EQ(run.status, 0) << c.width;
    EXPECT_EQ(halfword(run, 0, 0), c.row0 * 0.5) << c.width;
    EXPECT_EQ(halfword(run, 1, 0), c.row1 * 0.5) << c.width;
    EXPECT_EQ(halfword(run, 0, 1), 0) << c.width;
  }
  // Halfword 1 (input parity 1) of pair rows 0, 1 and 2 from the same word; 8-bit codes take row 2 from the next
  // vector, all zero here.
  const struct {
    int32_t width;
    uint32_t first_word;
    std::array<double, 3> rows;
  } odd_cases[] = {
      {0, 0x7F810000, {-127, 127, 0}},  // bytes 2 and 3
      {1, 0x9F000003, {-1, -7, 3}},     // bits 24-27, 28-31, then 0-3
      {2, 0x8000000D, {-2, 1, -1}},     // bits 30-31, 0-1, then 2-3
  };
  for (const auto& c : odd_cases) {
    const OpRun run = expand(c.width, c.first_word);
    ASSERT_EQ(run.status, 0) << c.width;
    for (size_t row = 0; row < 3; ++row) EXPECT_EQ(halfword(run, row, 1), c.rows[row] * 0.5) << c.width << " " << row;
  }
}

TEST(Fp16QuantizedWeights, OffsetsUnlessSymmetric) {
  EXPECT_EQ(halfword(expand(1, 0x00007F00, true), 1, 0), 3.0);  // (7 - 1) * 0.5
  EXPECT_EQ(halfword(expand(1, 0x00007F00, true, 1), 1, 0), 3.5);
  EXPECT_EQ(halfword(expand(1, 0x00007F00, true, -1), 1, 0), 3.5);  // any flag but 0
}

TEST(Fp16QuantizedWeights, RefusesWidthsWithoutADecoder) {
  EXPECT_EQ(expand(3, 0).status, kShapeMismatch);
  // Two-bit codes only in the balanced form.
  const std::vector<uint8_t> bytes(512);
  const OpRun run = run_op("packed_quant_to_fp16@Xpe*2.Fe.t.ni", {{"Xpe", {1, 1, 64, 32}}},
                           {HostTensor::from_storage({"Xpe", {1, 1, 8, 32}}, bytes),
                            HostTensor::from_values({"Fe", {1, 1, 1, 32}}, std::vector<double>(32, 0.5)),
                            HostTensor::from_values({"ff", {1, 1, 1, 5}}, {0, 0, 64, 0, 1}), HostTensor::scalar(2)});
  EXPECT_EQ(run.status, kShapeMismatch);
}

// Ten items over four workers in the balanced form: 3, 3, 2, 2.
static_assert(kivra::balanced_slice_range(10, kivra::OsS(0, 4)).size() == 3);
static_assert(kivra::balanced_slice_range(10, kivra::OsS(1, 4)).first == 3);
static_assert(kivra::balanced_slice_range(10, kivra::OsS(2, 4)).size() == 2);
static_assert(kivra::balanced_slice_range(10, kivra::OsS(3, 4)).last == 10);

}  // namespace
}  // namespace vrek::testing
