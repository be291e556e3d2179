// The 2-bit lookup-table product through its two ops, against the plain sum of weights times activations in double
// precision. Activations are eighths of small integers, so that every table entry and block sum is a float16 exactly.

#include <gtest/gtest.h>

#include <cmath>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"

namespace vrek::testing {
namespace {

// The generation op turns activations into tables that both lookup ops read. The partial form
// takes two more scalars, the first weight row and the number of rows.
constexpr char kGenerate[] = "MatMul_LUT_w2_gen_lut.fp16.tcm@Fe*2.t";
constexpr char kLookup[] = "MatMul_LUT_w2_lookup.fp16.tcm@Fe*2.FB.Fe*2.t.Fe";
constexpr char kPartial[] = "MatMul_LUT_w2_lookup_partial.fp16.tcm@Fe*2.FB.Fe*2.t.Fe.ni*2";

// The weight of activation k for channel c: weight row k / 4, bit k mod 4 of each nibble.
int weight(const HostTensor& bytes, int k, int c) {
  // Each pair of bits is a two's complement number: high and low bits 00, 01, 10 and 11 mean 0, 1,
  // -2 and -1. In byte 0x31, j = 0 gives 1 - 2 = -1 and j = 1 gives 0 - 2 = -2.
  const auto byte = static_cast<uint32_t>(bytes.code({0, 0, k / 4, c}));
  const int j = k % 4;
  return static_cast<int>(byte >> j & 1) - 2 * static_cast<int>(byte >> (4 + j) & 1);
}

// One row of k activations times n columns of weights, with a scale and a zero for each block and
// column. The tensors take their sizes from k, n, block and seed while the object is built, so
// those must stay declared first, and a test that changes k or block afterwards must also replace
// the tensors sized by them.
struct LutProduct {
  int k = 64, n = 40, block = 16;
  uint32_t seed = 1;
  // The remainders lie in 0 .. 32, so the values are -2 .. 2 in steps of 1/8; index 0 gives (3 -
  // 16) / 8 = -1.625.
  HostTensor activations = HostTensor::from_formula({"Fe", {1, 1, 1, static_cast<uint32_t>(k)}},
                                                    [](const Index& i) { return ((i[3] * 7 + 3) % 33 - 16) / 8.0; });
  HostTensor weights = HostTensor::random({"FB", {1, 1, static_cast<uint32_t>(k / 4), static_cast<uint32_t>(n)}}, seed);
  HostTensor scales =
      HostTensor::random({"Fe", {1, 1, static_cast<uint32_t>(k / block), static_cast<uint32_t>(n)}}, seed + 1, 0.25, 2);
  HostTensor zeros =
      HostTensor::random({"Fe", {1, 1, static_cast<uint32_t>(k / block), static_cast<uint32_t>(n)}}, seed + 2, -2, 2);
  HostTensor bias = HostTensor::random({"Fe", {1, 1, 1, static_cast<uint32_t>(n)}}, seed + 3, -4, 4);

  // bias (when asked for) + the blocks of weight rows first .. first + rows - 1.
  double expected(int c, int first_row, int rows, bool with_bias) const {
    double total = with_bias ? bias.value({0, 0, 0, c}) : 0;
    // Whole divisions turn rows into blocks, so the range must start and end on block boundaries.
    // Rows 8 .. 15 in blocks of 16 give q = 2 and 3, which are activations 32 .. 63.
    for (int q = first_row * 4 / block; q < (first_row + rows) * 4 / block; ++q) {
      double s = 0, x = 0;
      for (int i = q * block; i < (q + 1) * block; ++i) {
        const double a = activations.value({0, 0, 0, i});
        s += weight(weights, i, c) * a;
        x += a;
      }
      // Taking the zero times the plain sum x away once equals subtracting the zero from each
      // weight of the block.
      total += (s - zeros.value({0, 0, q, c}) * x) * scales.value({0, 0, q, c});
    }
    return total;
  }

  // Runs the table generation in `slices` and then `signature`, whose extra inputs follow the bias.
  Inspection run(const std::string& signature, std::vector<TensorId> (*extra)(GraphWriter&), uint32_t slices = 1,
                 int block_size = 0) const {
    GraphWriter graph;
    // Each group of 16 activations makes one row of 64 lanes: four tables of 16 entries. Only this
    // op is sliced.
    const TensorId lut = graph.op(kGenerate, {"Fe", {1, 1, static_cast<uint32_t>(k / 16), 64}},
                                  {graph.preset(activations), graph.shape({1, 1, 1, 1})}, {.slices = slices});
    // The third value carries the block size. A nonzero block_size changes this value alone, while
    // scales and zeros keep the shapes they have.
    const HostTensor parameters =
        HostTensor::from_values({"ff", {1, 1, 1, 3}}, {0, 0, static_cast<double>(block_size ? block_size : block)});
    std::vector<TensorId> inputs = {lut,
                                    graph.preset(weights),
                                    graph.preset(scales),
                                    graph.preset(zeros),
                                    graph.constant(parameters),
                                    graph.preset(bias)};
    if (extra != nullptr) {
      for (const TensorId id : extra(graph)) inputs.push_back(id);
    }
    const TensorId out = graph.op(signature, {"Fe", {1, 1, 1, static_cast<uint32_t>(n)}}, inputs);
    // Callers read the product as outputs[0], so it must be registered before the table.
    graph.output(out);
    graph.output(lut);
    return inspect(graph);
  }
};

double unit_of(double value) {
  // Float16 stores ten fraction bits, so the spacing at 3.0 is 2^(1 - 10) = 2^-9. Below 2^-14 it
  // stays at 2^-24, and the floor also keeps zero away from ilogb.
  return std::ldexp(1.0, std::max(std::ilogb(std::max(std::fabs(value), 0x1p-14)), -14) - 10);
}

TEST(Fp16LutProduct, TablesHoldTheSumsOfTheirActivations) {
  LutProduct p;
  p.k = 16 * 23 + 8;  // the last eight activations make no group
  p.activations = HostTensor::random({"Fe", {1, 1, 1, static_cast<uint32_t>(p.k)}}, 9, -4, 4);
  for (const uint32_t slices : {1u, 11u}) {  // the most slices that a graph may ask for
    GraphWriter graph;
    const TensorId lut = graph.op(kGenerate, {"Fe", {1, 1, 23, 64}},
                                  {graph.preset(p.activations), graph.shape({1, 1, 1, 1})}, {.slices = slices});
    graph.output(lut);
    const Inspection run = inspect(graph);
    ASSERT_EQ(run.status, 0);
    const HostTensor rows = run[lut];
    for (int g = 0; g < 23; ++g) {
      for (int l = 0; l < 64; ++l) {
        // Even lanes hold tables 0 and 1, odd lanes tables 2 and 3, the higher of each two from
        // lane 32 on. Lane 35 has e = 1 and t = 3, so it holds activation 16g + 12 alone; lane 0
        // has e = 0, the empty sum.
        const int e = l / 2 % 16, t = 2 * (l % 2) + l / 32;
        double sum = 0;
        for (int j = 0; j < 4; ++j) sum += (e >> j & 1) != 0 ? p.activations.value({0, 0, 0, 16 * g + 4 * t + j}) : 0;
        EXPECT_EQ(rows.value({0, 0, g, l}), double{kivra::Float16(static_cast<float>(sum))})
            << slices << " slices, group " << g << " lane " << l;
      }
    }
  }
}

TEST(Fp16LutProduct, EqualsTheSumOfTwoBitWeights) {
  for (const int block : {16, 32, 64}) {
    LutProduct p;
    p.block = block;
    p.k = 128;
    p.activations = HostTensor::from_formula({"Fe", {1, 1, 1, 128}},
                                             [](const Index& i) { return ((i[3] * 7 + 3) % 33 - 16) / 8.0; });
    p.weights = HostTensor::random({"FB", {1, 1, 32, 40}}, 4);
    p.scales = HostTensor::random({"Fe", {1, 1, static_cast<uint32_t>(128 / block), 40}}, 5, 0.25, 2);
    p.zeros = HostTensor::random({"Fe", {1, 1, static_cast<uint32_t>(128 / block), 40}}, 6, -2, 2);
    const Inspection run = p.run(kLookup, nullptr);
    ASSERT_EQ(run.status, 0) << block;
    for (int c = 0; c < p.n; ++c) {
      const double expected = p.expected(c, 0, 32, true);
      EXPECT_NEAR(run.outputs[0].value({0, 0, 0, c}), expected, unit_of(expected)) << block << " " << c;
    }
  }
}

TEST(Fp16LutProduct, NibblesAreLowBitsLessTwiceHighBits) {
  LutProduct p;
  p.weights = HostTensor::from_formula({"FB", {1, 1, 16, 40}}, [](const Index& i) {
    return i[2] == 6 && i[3] == 0 ? 0x31 : 0;  // table 2 of group 1: weights -1, -2, 0, 0
  });
  // Scales of one with no zeros or bias leave the bare table sum. Activations 24 and 25 are -1.25
  // and -0.375, so column 0 must give 1.25 + 0.75 = 2 exactly.
  p.scales = HostTensor::from_formula({"Fe", {1, 1, 4, 40}}, [](const Index&) { return 1; });
  p.zeros = HostTensor::from_formula({"Fe", {1, 1, 4, 40}}, [](const Index&) { return 0; });
  p.bias = HostTensor::from_formula({"Fe", {1, 1, 1, 40}}, [](const Index&) { return 0; });
  const Inspection run = p.run(kLookup, nullptr);
  ASSERT_EQ(run.status, 0);
  const double a0 = p.activations.value({0, 0, 0, 24}), a1 = p.activations.value({0, 0, 0, 25});
  EXPECT_EQ(run.outputs[0].value({0, 0, 0, 0}), -a0 - 2 * a1);
  EXPECT_EQ(run.outputs[0].value({0, 0, 0, 1}), 0);
}

TEST(Fp16LutProduct, RefusesBlocksOfOtherSizes) {
  const LutProduct p;
  EXPECT_EQ(p.run(kLookup, nullptr, 1, 48).status, kUnsupported);
}

TEST(Fp16LutProduct, HalvesAndTheBiasMakeTheWhole) {
  const LutProduct p;  // 16 weight rows in blocks of 4
  const Inspection whole = p.run(kLookup, nullptr);
  // Only the part that starts at row 0 adds the bias, so the two halves can be summed without
  // counting it twice.
  const Inspection first = p.run(kPartial, [](GraphWriter& g) { return std::vector{g.scalar(0), g.scalar(8)}; });
  const Inspection second = p.run(kPartial, [](GraphWriter& g) { return std::vector{g.scalar(8), g.scalar(8)}; });
  ASSERT_EQ(whole.status, 0);
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 0);
  for (int c = 0; c < p.n; ++c) {
    const double with_bias = first.outputs[0].value({0, 0, 0, c}), rest = second.outputs[0].value({0, 0, 0, c});
    EXPECT_NEAR(with_bias, p.expected(c, 0, 8, true), unit_of(with_bias)) << c;
    EXPECT_NEAR(rest, p.expected(c, 8, 8, false), unit_of(rest)) << c;
    const double total = whole.outputs[0].value({0, 0, 0, c});
    // All three results were rounded separately, so the tolerance is the sum of their units.
    EXPECT_NEAR(with_bias + rest, total, unit_of(with_bias) + unit_of(rest) + unit_of(total)) << c;
  }
  // A partial sum from row 0 is the lookup of those rows, bias and all.
  const Inspection all = p.run(kPartial, [](GraphWriter& g) { return std::vector{g.scalar(0), g.scalar(16)}; });
  EXPECT_EQ(all.outputs[0].values(), whole.outputs[0].values());
}

TEST(Fp16LutProduct, RefusesRowsBeyondItsTensors) {
  const LutProduct p;  // 16 weight rows
  // The start is in range, but rows 8 .. 23 run past the 16 that the weights have.
  const Inspection run = p.run(kPartial, [](GraphWriter& g) { return std::vector{g.scalar(8), g.scalar(16)}; });
  EXPECT_EQ(run.status, kShapeMismatch);
}

}  // namespace
}  // namespace vrek::testing
