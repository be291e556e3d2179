// Decoders whose output is the weights of a later op: 4-bit weights with a scale for every block of input channels,
// and MXFP4 weights with a multiplier for every channel and a shift for every block, expanded to 8-bit ones. A decoded
// weight is its value times its scale, which the output's codes hold up to their ends: every code against scales over
// their whole range, against the product in double precision.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace weight_decoders {

constexpr uint32_t kInputs = 64, kOutputs = 64, kBlock = 32, kBlocks = kInputs / kBlock;

// Every nibble down each column, shifted from column to column.
int nibble_of(uint32_t input, uint32_t output) { return static_cast<int>((input + 3 * output) % 16) - 8; }

// Scales over the whole byte, with both of its ends and the middle.
double scale_of(uint32_t block, uint32_t output) {
  const double ends[] = {0, 1, 2, 15, 16, 17, 127, 128, 129, 255};
  const uint32_t at = block * kOutputs + output;
  return at < std::size(ends) ? ends[at] : (at * 37 + 11) % 256;
}

HostTensor block_scales() {
  std::vector<double> codes;
  for (uint32_t b = 0; b < kBlocks; ++b) {
    for (uint32_t o = 0; o < kOutputs; ++o) codes.push_back(scale_of(b, o));
  }
  return HostTensor::from_codes({"fB", {1, 1, kBlocks, kOutputs}}, codes);
}

HostTensor parameters() { return HostTensor::from_values({"fi", {1, 1, 1, 4}}, {1.0 * kBlocks, 0, 0, 1.0 * kBlock}); }

// The first few weights whose codes are not the product limited to [lowest, highest].
std::string weights_off(const HostTensor& got, double zero, double lowest, double highest, bool signed_scales) {
  std::ostringstream wrong;
  int count = 0;
  for (uint32_t i = 0; i < kInputs; ++i) {
    for (uint32_t o = 0; o < kOutputs; ++o) {
      double scale = scale_of(i / kBlock, o);
      if (signed_scales && scale > 127) scale -= 256;
      const double exact = std::clamp(zero + nibble_of(i, o) * scale, lowest, highest);
      const double code = got.code({0, 0, static_cast<int>(i), static_cast<int>(o)});
      if (code != exact && count++ < 4) {
        wrong << "input " << i << " output " << o << ": " << code << " for " << exact << "; ";
      }
    }
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

// The reference form reads nibbles as codes about their zero, and writes signed weights, or codes about the output's
// zero.
TEST(BlockScaleExpansion, GivesTheProductSaturatedToTheOutputsCodes) {
  for (const char* type : {"xpb", "xsb", "fB"}) {
    const bool is_signed = type[0] == 'x';
    for (const int32_t in_zero : is_signed ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 8}) {
      for (const int32_t out_zero : is_signed ? std::vector<int32_t>{0} : std::vector<int32_t>{0, 128, 255}) {
        std::vector<double> codes;
        for (uint32_t i = 0; i < kInputs; ++i) {
          for (uint32_t o = 0; o < kOutputs; ++o) {
            const int nibble = nibble_of(i, o);
            codes.push_back(is_signed ? nibble : (nibble + 16 + in_zero) % 16);
          }
        }
        const Dims dims = {1, 1, kInputs, kOutputs};
        const HostTensor in = HostTensor::from_codes({type, dims, {in_zero, 1}}, codes);
        const std::string signature = std::string("ConvLayer.expand_block_quant_to_pc_int8_weights@") +
                                      (is_signed ? std::string(type) + "*2.fB.t" : "fB*3.t");
        const OpRun run = run_op(signature, {{type, dims, {out_zero, 1}}}, {in, block_scales(), parameters()});
        ASSERT_EQ(run.status, 0) << signature;
        EXPECT_EQ(weights_off(run.output(), out_zero, is_signed ? -128 : 0, is_signed ? 127 : 255, false), "")
            << signature << " zeros " << in_zero << ", " << out_zero;
      }
    }
  }
}

// The vector form reads nibbles as the host packs them, and scales as it stores them: those of the packed layout
// signed and with all the blocks of a group together, those of the shuffled one as they come.
TEST(BlockScaleExpansion, VectorFormsGiveTheProductSaturatedToSignedWeights) {
  for (const std::string layout : {"pb", "sb"}) {
    const TensorSpec spec{"X" + layout, {1, 1, kInputs, kOutputs}};
    const HostTensor codes = HostTensor::from_formula(spec, [](const Index& at) { return nibble_of(at[2], at[3]); });
    const HostTensor stored_scales =
        HostTensor::from_formula({"FB", {1, 1, 1, kBlocks * kOutputs}}, [&](const Index& at) {
          const int unit = at[3] / 32;
          const int block = layout == "sb" ? at[3] / static_cast<int>(kOutputs) : unit % static_cast<int>(kBlocks);
          const int output =
              layout == "sb" ? at[3] % static_cast<int>(kOutputs) : unit / static_cast<int>(kBlocks) * 32 + at[3] % 32;
          return scale_of(block, output);
        });
    GraphWriter graph;
    const TensorId nibbles =
        graph.op("ConvLayer.opt.pack_4bit_weights@" + spec.type + "*2.ni", {spec.type, {1, 1, kInputs / 2, kOutputs}},
                 {graph.constant(codes), graph.scalar(int32_t{2})});
    const TensorId out = graph.op("ConvLayer.opt.expand_block_quant_to_pc_int8_weights@" + spec.type + "*2.FB.t", spec,
                                  {nibbles, graph.constant(stored_scales), graph.constant(parameters())});
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0) << layout;
    EXPECT_EQ(weights_off(run[out], 0, -128, 127, layout == "pb"), "") << layout;
  }
}

// ---- MXFP4 weights: a code's value times its channel's multiplier, over 32 for 16-bit multipliers and times 2 for
// 8-bit ratios, then shifted right by its block's shift, rounded and saturated to a signed byte

const double kMagnitudes[] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};

double mxfp4_value(int code) { return code & 8 ? -kMagnitudes[code & 7] : kMagnitudes[code & 7]; }

// Multipliers over the whole of 16 bits, or ratios over the whole byte, channel by channel.
double multiplier_of(size_t channel, bool eight_bit) {
  const double ends[] = {0, 1, 2, 31, 32, 33, 255, 256, 4095, 4096, 16383, 16384, 32767, 32768, 40000, 65535};
  if (eight_bit) return channel < 8 ? std::round(ends[channel] * 255 / 65535) + channel : (channel * 37 + 5) % 256;
  return channel < std::size(ends) ? ends[channel] : (channel * 4099 + 17) % 65536;
}

TEST(Mxfp4Weights, GiveTheScaledValueAtEveryMultiplierAndShift) {
  const std::string name = "decompress_convert_mxfp4_weights_to_pc_quant";
  for (const std::string& signature :
       {name + "@Xsb*2.Fh.fi", name + "@xsb*2.fh.fi", name + "^010@Xsb*2.Fh.fi", name + "@Xsb*2.Fb.fi"}) {
    const bool eight_bit = signature.ends_with("Fb.fi");
    const std::string weights = signature.substr(signature.find('@') + 1, 3);
    const std::string scale_type = signature.substr(signature.find('@') + 7, 2);
    // Four blocks of weights from two pairs of code blocks, each byte holding every pair of codes once.
    ByteVector codes(2 * 1024);
    for (size_t k = 0; k < codes.size(); ++k) codes[k] = static_cast<uint8_t>(k % 256);
    const size_t shifts_at = 128;
    for (const auto& shifts : {std::vector<double>{0, 1, 2, 3}, std::vector<double>{4, 7, 12, 16}, {20, 24, 31, 40}}) {
      std::vector<double> table(shifts_at + 4);
      for (size_t block = 0; block < 4; ++block) {
        for (size_t c = 0; c < 32; ++c) {
          const size_t lane[] = {0, 2, 1, 3};
          const size_t at = eight_bit ? 4 * c + lane[block] : block / 2 * 64 + 2 * c + block % 2;
          // The table's type holds signed codes, whose bits the op reads as unsigned.
          const double m = multiplier_of(c + 7 * block, eight_bit), half = eight_bit ? 128 : 32768;
          table[at] = m >= half ? m - 2 * half : m;
        }
        table[shifts_at + block] = shifts[block];
      }
      const OpRun run =
          run_op(signature, {{weights, {1, 1, 64, 64}}},
                 {HostTensor::from_storage({weights, {1, 1, 32, 64}}, codes),
                  HostTensor::from_codes({scale_type, {1, 1, 1, static_cast<uint32_t>(table.size())}}, table),
                  HostTensor::from_values({"fi", {1, 1, 1, 2}}, {0, double(shifts_at)})});
      ASSERT_EQ(run.status, 0) << signature;
      std::ostringstream wrong;
      int count = 0;
      for (size_t block = 0; block < 4; ++block) {
        for (size_t k = 0; k < 1024; ++k) {
          const uint8_t byte = codes[block / 2 * 1024 + k];
          const double value = mxfp4_value(block % 2 ? byte >> 4 : byte & 15);
          const double m = multiplier_of(k % 128 / 4 + 7 * block, eight_bit);
          const double exact = std::clamp(
              (eight_bit ? 2 * value * m : value * m / 32) / std::ldexp(1.0, static_cast<int>(shifts[block])), -128.0,
              127.0);
          const auto got = static_cast<int8_t>(run.output().storage()[block * 1024 + k]);
          // Rounded half up once, and the 16-bit products lose less than a unit before the shift.
          if (std::abs(got - exact) > 1 && count++ < 4) {
            wrong << "block " << block << " byte " << k << ": " << int{got} << " for " << exact << "; ";
          }
        }
      }
      EXPECT_EQ(wrong.str(), "") << signature << " shifts " << shifts[0] << "..." << shifts[3];
    }
  }
}

const TableRows kDecoderRows{"ConvLayer(\\.opt)?\\.expand_block_quant_to_pc_int8_weights@.*",
                             "decompress_convert_mxfp4_weights_to_pc_quant(\\^010)?@.*"};

}  // namespace weight_decoders
}  // namespace vrek::testing
