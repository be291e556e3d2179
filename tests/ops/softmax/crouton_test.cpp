/*
 * Runs the softmax ops for blocked tensors and compares them with exact codes, with the formula in
 * floating point, or with another form of the same op. Inputs are mostly random, with the depth
 * often serving as seed, and outputs mostly use an encoding made for probabilities, so error
 * limits count output codes. Slicing and scratch forms are held to the codes of the plain op, and
 * the last tests cover a table-driven form for small depths and the shapes it refuses.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/layers/softmax.h"
#include "testing/log_capture.h"
#include "tests/kernels/windows/softmax_formula.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

const HostTensor kOne = HostTensor::scalar(1.0f);

// Probabilities get offset 0 and a step of 1/256 for one-byte codes or 1/65536 for two-byte ones.
// A probability of 1 would need code 256 or 65536, one past the largest, so it saturates at 255 or
// 65535.
TensorSpec probabilities(const HostTensor& in, Dims pad = {}) {
  return {in.spec().type, in.dims(), {0, in.geometry().element_bytes() == 1 ? 0x1p-8f : 0x1p-16f}, pad};
}

HostTensor word(double value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {value}); }

TEST(BlockedSoftmax, FollowsItsIntegerSteps) {
  // With a step of 1/32 the exponent's factor is 184 / 2^12 for 8 bits and 47274 / 2^20 for 16.
  const auto pixel = [](const char* type) {
    // Only distances from the largest code matter, so the offset of 77 cancels out. Code 190 lies
    // 10 steps below 200 and weighs exp(-10/32), about 0.73 of the largest, hence 76 against 103
    // in the results.
    return HostTensor::from_codes({type, {1, 1, 1, 6}, {77, 1.0f / 32}}, {200, 190, 177, 150, 100, 0});
  };
  const auto codes = [](const std::string& operands, const TensorSpec& out, const std::vector<HostTensor>& inputs) {
    return run_op("Softmax_Crouton@" + operands, {out}, inputs).output().codes();
  };
  const auto number = [](int32_t value) { return HostTensor::scalar(value); };

  const HostTensor narrow = pixel("cB");
  const auto narrow_codes = ElementsAre(103, 76, 50, 22, 5, 0);
  EXPECT_THAT(codes("cB*2.t", probabilities(narrow), {narrow, kOne}), narrow_codes);
  // The output here is declared with offset 77 and step 1/32, yet the codes are those of a step of
  // 1/256. In this form the three numbers carry the scaling, with 184 and 12 as the exponent's
  // factor 184 / 2^12, and the output's own encoding plays no part.
  EXPECT_THAT(codes("cB*2.ni*3", narrow.spec(), {narrow, number(184), number(12), number(4096)}), narrow_codes);
  // A coarser step divides the same probabilities: 103/256 is about 0.40, and 0.40 / (5/64) rounds
  // to 5.
  EXPECT_THAT(codes("cB*2.t", {"cB", narrow.dims(), {0, 5.0f / 64}}, {narrow, kOne}), ElementsAre(5, 4, 3, 1, 0, 0));
  // A negative multiplier counts as 0, and a huge factor leaves only the largest code.
  EXPECT_THAT(codes("cB*2.fi*3", narrow.spec(), {narrow, word(-5), word(12), word(4096)}), ::testing::Each(43));
  EXPECT_THAT(codes("cB*2.t", probabilities(narrow), {narrow, HostTensor::scalar(1e9f)}),
              ElementsAre(255, 0, 0, 0, 0, 0));

  const HostTensor wide = pixel("cH");
  const auto wide_codes = ElementsAre(26485, 19377, 12908, 5551, 1163, 50);
  EXPECT_THAT(codes("cH*2.t", probabilities(wide), {wide, kOne}), wide_codes);
  const OpRun fixed =
      run_op("Softmax_Crouton@cH*2.fi*3", {probabilities(wide)}, {wide, word(47274), word(20), word(65536)});
  // The given multiplier is the factor cut to an integer, so this form is held to the formula
  // within 8 codes instead of to an exact list.
  EXPECT_LE(fixed.output().largest_error(softmax_formula(wide, 1)), 8);
}

// Most of the error comes from the exponent's factor, which has only as many bits as the codes.
TEST(BlockedSoftmax, TracksTheFormulaAndZeroesTheRestOfTheLastBlock) {
  for (const auto& [type, step, tolerance] :
       {std::tuple{"CB", 0.1f, 1.5}, {"CH", 0.0005f, 40.0}, {"w1H", 0.0005f, 40.0}}) {
    for (const uint32_t depth : {1, 10, 32, 300}) {
      const HostTensor in = HostTensor::random({type, {2, 10, 35, depth}, {9, step}, {0, 0, 3, 0}}, depth);
      GraphWriter graph;
      const TensorId out = softmax(graph, graph.preset(in, {.scattered = true}), 0.5f);
      const HostTensor result = inspect(graph)[out];
      EXPECT_LE(result.largest_error(softmax_formula(in, 0.5)), tolerance) << type << " " << depth;
      if (depth == 10) {
        // Depth 10 leaves channels 10 to 31 of the block unused. Channel 31 of the last pixel lies
        // past the tensor's depth, and this reads it from the storage to see that the op cleared
        // it.
        EXPECT_EQ(result.code({1, 9, 34, 31}), 0);
      }
    }
  }
}

// Pixels deeper than a thousand channels keep their words, and past two thousand the kinds of their blocks, off the
// stack; a pair of 16-bit pixels goes through the kernel together, the third one alone.
TEST(BlockedSoftmax, TracksTheFormulaInDeepPixels) {
  for (const auto& [type, tolerance] : {std::pair{"cB", 1.5}, {"cH", 40.0}}) {
    // These depths straddle both limits: 1100 passes the first, while 2080, which is 65 blocks of
    // 32 channels, and 4000 pass the second.
    for (const uint32_t depth : {1100, 2080, 4000}) {
      const HostTensor in = HostTensor::random({type, {1, 1, 3, depth}, {0, 0.01f}}, depth, -6, 6);
      const OpRun run = run_op(std::string("Softmax_Crouton@") + type + "*2.t", {probabilities(in)}, {in, kOne});
      ASSERT_EQ(run.status, 0);
      EXPECT_LE(run.output().largest_error(softmax_formula(in, 1)), tolerance) << type << " " << depth;
    }
  }
}

TEST(BlockedSoftmax, SlicedEqualsUnsliced) {
  for (const std::string type : {"cB", "CH", "W1H"}) {
    const HostTensor in = HostTensor::random({type, {2, 11, 41, 40}, {0, type == "cB" ? 0.05f : 0.0002f}}, 1);
    const auto storage = [&](uint32_t slices) {
      // The output starts one column further into its blocks than the input, so source and
      // destination blocks do not line up.
      return run_op("Softmax_Crouton@" + type + "*2.t", {probabilities(in, {0, 0, 1, 0})}, {in, kOne},
                    {.list = RunList::kVector, .slices = slices})
          .output();
    };
    const HostTensor whole = storage(1);
    // The unsliced result is checked against the formula first, since two equal results could both
    // be wrong.
    EXPECT_LE(whole.largest_error(softmax_formula(in, 1)), type == "cB" ? 1.5 : 40);
    // Storage is compared instead of codes, so the bytes around the image must match too,
    // whichever slice wrote them.
    EXPECT_TRUE(storage(3).storage() == whole.storage()) << type;
  }
}

TEST(BlockedSoftmax, ScratchFormsGiveTheSameCodes) {
  const TensorSpec scratch{"Fi", {1, 1, 1, 64}};
  for (const auto& [name, type] : {std::pair<std::string, std::string>{"Softmax_Crouton_Scratch", "CB"},
                                   {"Softmax_Crouton_Scratch_Smalld", "CB"},
                                   {"Softmax_Crouton_Scratch", "CH"}}) {
    const HostTensor in = HostTensor::random({type, {1, 3, 9, 50}, {0, 0.01f}}, 2);
    // The scratch tensor is a second output of the op. Its contents are left unchecked, and only
    // the softmax codes must agree.
    const OpRun run = run_op(signature(name, {type, "Fi", type, "t"}), {probabilities(in), scratch}, {in, kOne});
    EXPECT_EQ(run.output().codes(),
              run_op("Softmax_Crouton@" + type + "*2.t", {probabilities(in)}, {in, kOne}).output().codes());
  }
}

// Beta lies in working memory too, where the graph holds it only once an execution has begun, after the op was
// compiled.
TEST(BlockedSoftmax, TheCompiledFormTakesBetaFromItsFirstNumberAndCoversEveryBatchAndRow) {
  const HostTensor in = HostTensor::random({"CH", {2, 12, 5, 40}, {0, 0.0001f}}, 3);
  for (const bool working : {false, true}) {
    GraphWriter graph;
    const TensorId beta = working ? graph.preset(word(2)) : graph.constant(word(2));
    // This CH form reads its first number as beta itself, unlike the cB and cH forms above, where
    // it is a multiplier. The zeros fill the other two operands, and the result must still follow
    // the formula for beta 2.
    const TensorId out = graph.op("Softmax_Crouton@CH*2.fi*3", probabilities(in),
                                  {graph.preset(in), beta, graph.constant(word(0)), graph.constant(word(0))});
    EXPECT_LE(inspect(graph)[out].largest_error(softmax_formula(in, 2)), 40) << working;
  }
}

TEST(BlockedSoftmax, RefusesAnOutputOfOtherSizes) {
  const HostTensor in = HostTensor::random({"cB", {1, 9, 9, 33}}, 4);
  // One channel fewer is enough for a refusal: 33 channels need a second block, while 32 fill just
  // one.
  EXPECT_NE(run_op("Softmax_Crouton@cB*2.t", {{"cB", {1, 9, 9, 32}}}, {in, kOne}).status, 0);
}

// Weights start at 4095, so that sixteen of them fit 16 bits, and the gain is that of a step of 1/256.
OpRun small_depth_softmax(const HostTensor& in) {
  std::array<int16_t, 64> halves = {};
  for (int i = 0; i < 16; ++i) {
    // The exponential is split over a distance d in codes: even slots hold it for multiples of 16,
    // odd slots for 0 to 15. For d = 37 the entries are 2 and 5, and exp(-32 * step) * exp(-5 *
    // step) gives exp(-37 * step). The multiples of 16 are stored twice, once in each half.
    halves[2 * i] = halves[32 + 2 * i] = std::lround(32767 * std::exp(-16 * i * in.spec().quant.step));
    halves[2 * i + 1] = std::lround(4095 * std::exp(-i * in.spec().quant.step));
  }
  // The gain replaces the second copy's entry for distance 0, so it must be written after the
  // loop, which would otherwise overwrite it.
  halves[32] = 16384;
  return run_op("Softmax_Crouton_smalld@CB*2.fi", {probabilities(in)}, {in, HostTensor::from_record("fi", halves)});
}

TEST(SmallDepthSoftmax, TracksTheFormula) {
  // Depths 3 and 16 are the ends of the accepted range; the next test tries 2 and 17.
  for (const uint32_t depth : {3, 4, 5, 9, 16}) {
    const HostTensor in = HostTensor::random({"CB", {1, 7, 20, depth}, {0, 0.03f}}, depth);
    EXPECT_LE(small_depth_softmax(in).output().largest_error(softmax_formula(in, 1)), 0.9) << depth;
  }
}

TEST(SmallDepthSoftmax, RefusesOtherDepthsAndPadding) {
  const std::pair<TensorSpec, std::string> kCases[] = {
      {{"CB", {1, 1, 1, 2}}, "softmax_smalld:550::ERROR:bad depth for small_d"},
      {{"CB", {1, 1, 1, 17}}, "softmax_smalld:550::ERROR:bad depth for small_d"},
      {{"CB", {1, 1, 1, 4}, {}, {0, 1, 0, 0}}, ":572::ERROR:Fatal error in softmax_small_d_crouton_layout function"},
  };
  for (const auto& [spec, message] : kCases) {
    // Each case gets its own capture. The first two expect the same message, so a shared log would
    // let the second pass on the first one's text.
    const LogCapture log;
    EXPECT_NE(small_depth_softmax(HostTensor::random(spec, 1)).status, 0);
    EXPECT_TRUE(log.contains(message)) << log.text();
  }
}

}  // namespace
}  // namespace vrek::testing
