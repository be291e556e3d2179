// The decoding of weights through graphs. Pools of compressed data are refused here, so a graph only ever takes the
// copying path of the sign decoding; the kernel tests cover the decoding itself.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing::weight_decoding_test {
namespace {

// Runs two weight-decoding ops through run_op and compares their raw output bytes with results
// worked out here. The rearrangement must return its input's storage unchanged. For the mxfp4
// conversion, the test fills a table with factors followed by one shift per block, derives each
// output byte through mxfp4_value and shifted, and repeats the comparison for several slice
// counts. Both tests end with tensors of mismatched size, which must give kShapeMismatch.
TEST(BitRearrangement, CopiesTheStorageOfEveryTypeWhenNotCoded) {
  const std::vector<Variant> variants = variants_matching("sorvik_bit_rearrangement@.*");
  // The exact count keeps the loop below from passing on too few matches, or on none.
  EXPECT_EQ(variants.size(), 13u);
  for (const Variant& variant : variants) {
    const Dims dims{1, 3, 40, 36};
    const HostTensor in = HostTensor::random(variant.operand(1, dims, {0, 1}), 3);
    const OpRun run = run_op(variant.signature, {variant.operand(0, dims, {0, 1})},
                             {in, HostTensor(variant.operand(2, {1, 1, 1, 1}, {0, 1}))});
    ASSERT_EQ(run.status, 0) << variant.signature;
    EXPECT_EQ(run.output().storage(), in.storage()) << variant.signature;
  }
  const HostTensor in = HostTensor::random({"FB", {1, 1, 1, 300}}, 1);
  EXPECT_EQ(
      run_op("sorvik_bit_rearrangement@FB*2.fB.", {{"FB", {1, 1, 1, 200}}}, {in, HostTensor({"fB", {1, 1, 1, 1}})})
          .status,
      kShapeMismatch);
}

constexpr double kMagnitudes[] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};

// Bit 3 is the sign and the low three bits pick the magnitude: code 13 is 8 + 5, so -3.
double mxfp4_value(int code) { return code & 8 ? -kMagnitudes[code & 7] : kMagnitudes[code & 7]; }

// The shift rounds half up; results saturate to a signed byte.
double shifted(double y, int shift) {
  // With a shift of 1, 5 gives floor(6 / 2) = 3 and -5 gives floor(-4 / 2) = -2.
  const double rounded = shift == 0 ? y : std::floor((y + std::ldexp(1, shift - 1)) / std::ldexp(1, shift));
  return std::clamp(rounded, -128.0, 127.0);
}

struct Mxfp4Form {
  std::string signature;
  bool eight_bit;
  // The counts include 4, which does not divide the five block pairs, and 6, which exceeds them.
  std::vector<uint32_t> slices;
};

// Ten blocks of weights (2 x 5 groups of 32 channels) from five pairs of code blocks.
TEST(Mxfp4, EveryFormConvertsAllBlocksInAnySlicing) {
  const std::string name = "decompress_convert_mxfp4_weights_to_pc_quant";
  const Mxfp4Form forms[] = {{name + "@Xsb*2.Fh.fi", false, {1, 3, 4}},
                             {name + "@xsb*2.fh.fi", false, {1, 4}},
                             {name + "^010@Xsb*2.Fh.fi", false, {1, 4, 6}},
                             {name + "@Xsb*2.Fb.fi", true, {1, 2, 4}}};
  for (const Mxfp4Form& form : forms) {
    const std::string weights = form.signature.substr(form.signature.find('@') + 1, 3);
    const std::string scale_type = form.signature.substr(form.signature.find('@') + 7, 2);
    const uint32_t shifts_at = form.eight_bit ? 384 : 320;
    const HostTensor codes = HostTensor::random({weights, {1, 1, 32, 160}}, 5);
    std::vector<double> table(shifts_at + 10);
    for (size_t i = 0; i < shifts_at; ++i) table[i] = form.eight_bit ? i % 97 + 20 : i * 83 % 30000 + 7;
    // The last block's shift of 31 brings each of its results to 0, as half of 2^31 outweighs any
    // product here.
    for (size_t block = 0; block < 10; ++block) table[shifts_at + block] = block == 9 ? 31 : block % 4;
    const HostTensor scales = HostTensor::from_codes({scale_type, {1, 1, 1, shifts_at + 10}}, table);
    const HostTensor offsets = HostTensor::from_values({"fi", {1, 1, 1, 2}}, {0, double(shifts_at)});

    std::vector<double> expected;
    const auto& bytes = codes.storage();
    for (size_t block = 0; block < 10; ++block) {
      for (size_t k = 0; k < 1024; ++k) {
        // Two blocks share 1024 bytes: the even one takes the low nibbles, the odd one the high
        // nibbles.
        const uint8_t byte = bytes[block / 2 * 1024 + k];
        const double value = mxfp4_value(block % 2 ? byte >> 4 : byte & 15);
        const size_t channel = k % 128 / 4;
        const int shift = static_cast<int>(table[shifts_at + block]);
        if (form.eight_bit) {
          // Four blocks share 128 factors, four to a channel, with the middle two swapped: block
          // 5, channel 3 reads entry 128 + 12 + 2 = 142.
          const size_t lane[] = {0, 2, 1, 3};
          expected.push_back(shifted(2 * value * table[block / 4 * 128 + 4 * channel + lane[block % 4]], shift));
        } else {
          const double m = table[block / 2 * 64 + 2 * channel + block % 2];
          // The bias of 64 keeps the first product positive, and each term is floored before the
          // subtraction. For value -1.5 and m = 90 that is 18 - 22 = -4, where flooring -4.22
          // directly would give -5.
          expected.push_back(
              shifted(std::floor(256 * (64 + 8 * value) * m / 65536) - std::floor(16384 * m / 65536), shift));
        }
      }
    }
    for (const uint32_t slices : form.slices) {
      const OpRun run =
          run_op(form.signature, {{weights, {1, 1, 64, 160}}}, {codes, scales, offsets}, {.slices = slices});
      ASSERT_EQ(run.status, 0) << form.signature;
      const auto& out = run.output().storage();
      std::vector<double> got(out.begin(), out.begin() + 10240);
      for (double& byte : got) byte = static_cast<int8_t>(static_cast<uint8_t>(byte));
      EXPECT_TRUE(got == expected) << form.signature << " in " << slices;
    }
  }
  // One pair of code blocks, where the output needs five.
  const HostTensor few({"Xsb", {1, 1, 32, 32}});
  EXPECT_EQ(run_op(name + "@Xsb*2.Fh.fi", {{"Xsb", {1, 1, 64, 160}}},
                   {few, HostTensor({"Fh", {1, 1, 1, 330}}), HostTensor::from_values({"fi", {1, 1, 1, 2}}, {0, 320})})
                .status,
            kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing::weight_decoding_test
