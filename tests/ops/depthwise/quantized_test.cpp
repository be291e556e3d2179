/*
 * Checks quantized depthwise convolution at two levels. Whole layers on random data are held to
 * layer_value, the same sum in floating point, within 0.8 of a code. The convolution op alone, set
 * up by Convolution::run with hand-made scales and biases, is held to exact codes, either those of
 * a second run forced onto the reference code or numbers worked out by hand. The log warning tells
 * which path a run took, and undersized operands must be refused by status.
 */
#include <gmock/gmock.h>

#include <random>

#include "testing/harness/inspector.h"
#include "testing/layers/depthwise.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// fell_back rests on this text alone, number included; if the message changed, each reference run
// would look like a kernel's.
const std::string kFallback = "dwconv_opt:170:WARNING:DepthwiseConvLayer execute using reference code";

// Nothing is padded: with stride 2, output row 3 starts at input row 6. The activation comes last,
// after the bias.
double layer_value(const HostTensor& in, const DepthwiseLayer& layer, const Index& at) {
  const int stride = layer.stride;
  double sum = layer.biases[at[3]];
  for_each_index({layer.weights.dims()[0], layer.weights.dims()[1]}, [&](const Index& tap) {
    sum += in.value({at[0], at[1] * stride + tap[0], at[2] * stride + tap[1], at[3]}) *
           layer.weights.value({tap[0], tap[1], at[3], 0});
  });
  return layer.relu ? std::max(sum, 0.0) : sum;
}

TEST(Depthwise, LayersAreWithinOneCodeAtEveryFilterSizeAndStride) {
  for (const bool wide : {false, true}) {
    for (uint32_t size = 1; size <= 7; ++size) {
      for (uint32_t stride = 1; stride <= 3; ++stride) {
        SCOPED_TRACE(::testing::Message() << wide << " size " << size << " stride " << stride);
        // Sums of 16-bit codes are scaled to about 12 bits, which a multiplier of 15 bits still resolves.
        const Quantization quant = wide ? Quantization{30000, 0.02f / 256} : Quantization{117, 0.02f};
        const HostTensor in = HostTensor::random({wide ? "CH" : "CB", {1, 9, 9, 35}, quant}, size);
        // The output's step grows with the filter because a larger one adds up more products. The
        // activation falls on one of the three strides at each size, so each size is tested with
        // and without it.
        const DepthwiseLayer layer{.weights = HostTensor::random({"fB", {size, size, 35, 1}, {131, 0.01f}}, stride),
                                   .biases = HostTensor::random({"ff", {1, 1, 1, 35}}, 3).values(),
                                   .output = wide ? Quantization{2000, 0.002f * size} : Quantization{125, 0.03f * size},
                                   .stride = stride,
                                   .relu = (size + stride) % 3 == 0};
        GraphWriter graph;
        const TensorId out = depthwise(graph, graph.preset(in), layer);
        const Inspection run = inspect(graph);
        ASSERT_EQ(run.status, 0);
        EXPECT_LE(run[out].largest_error([&](const Index& at) { return layer_value(in, layer, at); }), 0.8);
        // (9 - 3) / 2 + 1 = 4 in both directions.
        if (size == 3 && stride == 2) {
          EXPECT_THAT(run[out].dims(), ElementsAre(1, 4, 4, 35));
        }
      }
    }
  }
}

// The convolution alone, on hand-made operands.
struct Convolution {
  std::string input_type;
  uint32_t size;
  Dims stride;
  Dims pad = {};
  bool is_3x3_op = size == 3;

  bool is_16_bit() const { return input_type == "CH"; }
  // Both 8-bit input layouts give "CB"; "C#B" is a layout for inputs alone here.
  std::string output_type() const { return is_16_bit() ? "CH" : "CB"; }

  struct Run {
    int32_t status;
    std::vector<double> codes;
    bool fell_back;
  };

  Run run(const TensorSpec& out, const HostTensor& in, const HostTensor& weights, const std::vector<double>& record,
          int shift) const {
    GraphWriter graph;
    // Channels are rounded up to whole groups of 32, so 40 of them take two.
    const uint32_t chunks = (weights.dims()[2] + 31) / 32;
    // A row of taps is packed three to a four-byte word: sizes 2 and 3 take one word, 5 takes two
    // and 7 takes three. The maximum keeps one word for size 1, where size / 2 is 0. For 16-bit
    // input the last operand asks for the taps in reversed order.
    const TensorId taps = graph.op("DepthwiseConvLayer.opt.rearrange_weights@xdB.fB.t",
                                   {"xdB", {size, 4 * std::max(size / 2, 1u), 32 * chunks, 1}},
                                   {graph.constant(weights), graph.scalar(int32_t{is_16_bit()})});
    const auto words = [&](const std::vector<double>& codes) {
      return graph.preset(HostTensor::from_codes({"fi", {1, 1, 1, static_cast<uint32_t>(codes.size())}}, codes));
    };
    const char* name = is_3x3_op ? "DepthwiseConv3x3Layer_valid.opt" : "DepthwiseConvLayer_valid.opt";
    const TensorId result = graph.op(signature(name, {out.type, input_type, "xdB", "t", "fi", "fi"}), out,
                                     {graph.preset(in, {.scattered = true}), taps,
                                      graph.shape({1, stride[0], stride[1], 1}), words(record), words({1.0 * shift})});
    // The capture has to start before the graph runs, and it belongs to this run alone, so the
    // warning of one run is not counted for another.
    const LogCapture log;
    const Inspection inspection = inspect(graph);
    return {inspection.status, inspection[result].codes(), log.contains(kFallback)};
  }
};

// Multiplying instead of shifting admits a negative multiplier, and the mask keeps the shift's
// sign out of the upper half: a multiplier of 24576 with shift -3 gives 0x6000FFFD.
double scale_word(int multiplier, int left_shift) { return multiplier * 65536 + (left_shift & 0xFFFF); }

enum class Record {
  kUsual,     // sums that scale to about the range of the codes
  kUnusual,   // some channels shift right, too far, or negate
  kNearEnds,  // biases near the ends of their words, which left shifts of 1 to 2 more than the final one take beyond
  // The same for the channels of one half of a vector, which a kernel takes in turns of four: the other half's small
  // biases, with no taps, keep their codes, as a shift beyond 15 makes them.
  kHalvesApart,
};

// Two chunks of channels.
std::vector<double> random_record(const Convolution& c, int shift, Record kind) {
  std::mt19937 random(shift);
  std::vector<double> record;
  const bool unusual = kind == Record::kUnusual;
  for (int word = 0; word < 128; ++word) {
    const bool near_ends = kind == Record::kNearEnds || kind == Record::kHalvesApart;
    // random() is unsigned, so shift - 8 - random() % 2 wraps round for small shifts; taking the
    // maximum as int turns it back into -7, say, before the comparison. For a final shift of 15,
    // the near-ends branch gives left shifts of 1 to 17.
    const int left_shift = near_ends ? 1 + static_cast<int>(random() % (shift + 2))
                                     : std::max<int>(shift - 8 - random() % 2, unusual ? -64 : 0);
    // From 16384 to 32767, that is from a half to just under 1 in 15 fraction bits.
    const int multiplier = 16384 + random() % 16384;
    if (word / 32 % 2 == 1 && kind == Record::kHalvesApart && word / 4 % 2 == 1) {
      record.push_back(random() % 200);
    } else if (word / 32 % 2 == 1 && near_ends) {
      // At least 2^30 in size, so a left shift of 1 already takes a positive bias to 2^31 or more,
      // beyond its word. The signs alternate to reach both ends.
      const double bias = 0x1p30 + random() % (1 << 29);
      record.push_back(word % 2 == 0 ? bias : -bias);
    } else if (word / 32 % 2 == 1) {
      // 16-bit codes make sums about 256 times larger, so the biases get 8 more bits to matter as
      // much.
      record.push_back(random() % (c.is_16_bit() ? 1 << 24 : 1 << 16));
    } else if (unusual && word % 4 == 0) {
      // One channel in four gets any 16-bit multiplier, negative ones included, and a left shift
      // of up to 127, far beyond the width of a word.
      record.push_back(scale_word(static_cast<int16_t>(random()), random() % 128));
    } else {
      record.push_back(scale_word(multiplier, left_shift));
    }
  }
  return record;
}

TEST(Depthwise, KernelsGiveTheCodesOfTheReference) {
  const Convolution kServed[] = {
      {"CB", 3, {1, 1}},
      {"CB", 3, {1, 1}, {0, 7, 7, 0}},
      {"CB", 3, {1, 1}, {0, 14, 6, 32}},
      {"CB", 3, {2, 2}, {0, 7, 7, 0}},
      {"CB", 3, {2, 2}, {0, 0, 7, 0}},
      {"CB", 3, {2, 2}, {0, 7, 0, 0}},
      {"C#B", 5, {1, 1}},
      {"C#B", 5, {2, 2}, {0, 3, 5, 0}},
      {"C#B", 7, {2, 2}},
      {"CH", 3, {1, 1}, {0, 7, 3, 0}},
      {"CH", 3, {1, 1}, {0, 6, 2, 0}},
      {"CH", 3, {2, 2}},
      {"CH", 2, {2, 2}},
      {"CH", 5, {1, 1}, {0, 6, 2, 0}},
      {"CH", 5, {2, 2}, {0, 7, 3, 0}},
      {"CH", 7, {2, 2}, {0, 5, 1, 0}},
  };
  for (const Convolution& c : kServed) {
    const HostTensor in = HostTensor::random({c.input_type, {2, 23, 24, 40}, {}, c.pad}, 1);
    // The last position where the whole filter fits: size 3 at stride 2 gives 11 rows from 23 and
    // 11 columns from 24.
    const Dims dims{2, (23 - c.size) / c.stride[0] + 1, (24 - c.size) / c.stride[1] + 1, 40};
    // The kernels take final shifts up to 15; one of 1 hides no bit of the product.
    for (const auto& [shift, kind] : {std::pair{11, Record::kUsual},
                                      {15, Record::kUsual},
                                      {1, Record::kUsual},
                                      {c.size % 2, Record::kUnusual},
                                      {15, Record::kNearEnds},
                                      {11, Record::kNearEnds},
                                      {15, Record::kHalvesApart}}) {
      SCOPED_TRACE(::testing::Message() << "case " << &c - kServed << " shift " << shift);
      // A zero of 0 gives taps from 0 to 255 and one of 140 gives -140 to 115, so both go beyond
      // eight signed bits.
      const TensorSpec filter{"fB", {c.size, c.size, 40, 1}, {kind == Record::kUnusual ? 0 : 140}};
      const HostTensor weights = kind == Record::kHalvesApart
                                     ? HostTensor::from_formula(filter, [](const Index&) { return 0.0; })
                                     : HostTensor::random(filter, 2);
      const std::vector<double> record = random_record(c, shift, kind);
      const auto fast = c.run({c.output_type(), dims}, in, weights, record, shift);
      // No kernel writes an output that starts inside a block.
      const auto reference = c.run({c.output_type(), dims, {}, {0, 1, 0, 0}}, in, weights, record, shift);
      // Without these two checks a kernel that was not taken would go unnoticed, as the reference
      // would be compared with itself.
      EXPECT_FALSE(fast.fell_back);
      EXPECT_TRUE(reference.fell_back);
      EXPECT_TRUE(fast.codes == reference.codes);
    }
  }
}

TEST(Depthwise, WhatNoKernelServesTakesTheReference) {
  // The number beside each convolution is its final shift; 16 is one more than the kernels take.
  const std::pair<Convolution, int> kCases[] = {
      {{"CB", 3, {1, 1}, {0, 2, 0, 0}}, 0},
      {{"CB", 3, {1, 1}, {0, 7, 0, 0}}, 0},
      {{"CB", 3, {2, 2}, {0, 6, 6, 0}}, 0},
      {{"CB", 3, {3, 3}}, 0},
      {{"CB", 3, {1, 2}}, 0},
      {{"CB", 3, {1, 1}}, 16},
      {{"C#B", 3, {1, 1}, {}, false}, 0},
      {{"C#B", 7, {1, 1}}, 0},
      {{"CH", 5, {1, 1}}, 0},
  };
  for (const auto& [c, shift] : kCases) {
    // The filter picks its first pixel, and the scale is 1.
    const auto position = [](const Index& at) { return 10 * at[1] + at[2]; };
    const HostTensor in = HostTensor::from_formula({c.input_type, {1, 9, 9, 1}, {}, c.pad}, position);
    const auto first = [](const Index& at) { return at[0] + at[1] == 0; };
    std::vector<double> record(64);
    // The multiplier is a half, so the left shift is one more than the final right shift: 0.5 *
    // 2^(shift + 1) / 2^shift = 1. The bias words stay 0.
    record[0] = scale_word(16384, shift + 1);
    const TensorSpec out{c.output_type(), {1, (9 - c.size) / c.stride[0] + 1, (9 - c.size) / c.stride[1] + 1, 1}};
    const auto run = c.run(out, in, HostTensor::from_formula({"fB", {c.size, c.size, 1, 1}}, first), record, shift);
    // With stride 3, output (1, 2) picks the input pixel (3, 6), which is 36.
    const auto picked = [&](const Index& at) { return 10 * at[1] * c.stride[0] + at[2] * c.stride[1]; };
    EXPECT_TRUE(run.fell_back);
    EXPECT_EQ(run.codes, HostTensor::from_formula(out, picked).codes());
  }
}

TEST(Depthwise, RequantizesInItsIntegerSteps) {
  const Convolution c{"CH", 3, {1, 1}};
  const HostTensor in = HostTensor::from_formula({"CH", {1, 3, 3, 5}}, [](const Index&) { return 0; });
  // Zero inputs leave the biases: (1001 >> 3) * 0.75 = 93.75 -> 93 -> 23; 7 * 0.5 -> 3 -> 1; a shift of 40
  // saturates, one of -40 leaves the sign, which the multiplier turns into 1 -> 0; and the shift of the last one takes
  // it beyond 32 bits, where it saturates too rather than wrap round to 64.
  std::vector<double> record = {scale_word(24576, -3), scale_word(16384, 0), scale_word(16384, 40),
                                scale_word(-32768, -40), scale_word(16384, 4)};
  // Padding the scales to 32 words first puts the biases at word 32, where their half of the chunk
  // begins.
  record.resize(32);
  record.insert(record.end(), {1001, 7, 1001, -5, 0x10000004});
  record.resize(64);
  const auto run = c.run({"CH", {1, 1, 1, 5}}, in, HostTensor::random({"fB", {3, 3, 5, 1}}, 1), record, 2);
  // The multiplication cuts but the final shift of 2 rounds to nearest: 93 / 4 = 23.25 gives 23,
  // and 3 / 4 = 0.75 gives 1, where cutting would give 0.
  EXPECT_THAT(run.codes, ElementsAre(23, 1, 65535, 0, 65535));
}

TEST(Depthwise, RefusesOperandsThatAreTooSmall) {
  const auto status = [](Dims in, Dims out, uint32_t weight_channels, size_t record_words) {
    return Convolution{"CB", 3, {1, 1}}
        .run({"CB", out}, HostTensor::random({"CB", in}, 1), HostTensor::random({"fB", {3, 3, weight_channels, 1}}, 2),
             std::vector<double>(record_words), 0)
        .status;
  };
  // The one set that fits: 11 - 3 + 1 = 9 rows, 3 - 3 + 1 = 1 column, and two chunks of 64 words
  // for 33 channels. Each line below shrinks a single operand of it.
  EXPECT_EQ(status({1, 11, 3, 33}, {1, 9, 1, 33}, 33, 128), 0);
  EXPECT_NE(status({1, 11, 2, 33}, {1, 9, 1, 33}, 33, 128), 0);
  EXPECT_NE(status({1, 11, 3, 33}, {1, 8, 1, 33}, 33, 128), 0);
  EXPECT_NE(status({1, 11, 3, 33}, {1, 9, 1, 33}, 32, 128), 0);
  EXPECT_NE(status({1, 11, 3, 33}, {1, 9, 1, 33}, 33, 64), 0);
}

}  // namespace
}  // namespace vrek::testing
