// Results worked out by hand, above all where variants of one conversion round differently.

#include <gmock/gmock.h>

#include <cmath>

#include "testing/layers/parameter_record.h"
#include "testing/log_capture.h"
#include "testing/op_examples.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Checks conversion ops against small tables whose codes and values can be worked out by hand. A
// table row gives a pattern of signatures, the output's quantization, the input, the expected
// results and, for the clipping ops, a parameter record; one pattern can cover several variants.
// Where variants round differently they get separate rows with the same input. The later tests run
// ops directly, because they need padding, several slices, a refusal status or two outputs.
TEST(Examples, Quantize) {
  const Operand halves{{2.5, 3.5, -2.5, INFINITY, -INFINITY}};
  // With offset 10 the halves become 12.5, 13.5 and 7.5. Ties to even give 12, 14, 8; ties upwards
  // give 13, 14, 8; rounding away from zero before the offset is added gives 13, 14, 7. In the NaN
  // row, 100.48 becomes 111 and not 110, since the nearest float16 is 100.5.
  check_examples({
      {"Quantize_uint8@.*", {10}, {halves}, {12, 14, 8, 255, 0}},
      {"Quantize_uint8@.*", {10}, {{{NAN}}}, {0}},
      {"Quantize(_good|_direct|_fallback)?@.B..[fe]", {10}, {halves}, {13, 14, 8, 255, 0}},
      {"Quantize(_direct)?@.B..f", {10}, {{{NAN, -NAN, 100.48, 0.494}}}, {255, 0, 111, 11}},
      {"Quantize(_direct)?@[fF]H..f", {10}, {halves}, {13, 14, 7, 65535, 0}},
      {"Quantize.*@.H..e|Quantize_tile@.H.*|Quantize.*@[cC]H..f", {10}, {halves}, {13, 14, 8, 65535, 0}},
      {"Quantize.*@.h.*", {}, {{{0, -1, 1e9, -1e9}}}, {0, -1, 32767, -32768}},
      {"Quantize_tile@fH.ff", {0, 3}, {{{3 * 65535, 3 * 60000.25}}}, {65535, 60000}},
      {"Quantize_tile@fH.ff", {0, 0x3p-30f}, {{{0x3p-30 * 65535, 0x3p-30 * 60000.25}}}, {65535, 60000}},
  });
}

TEST(Examples, Dequantize) {
  // The capture has to exist before the examples run, because the warning expected at the end
  // comes from the row with the huge step.
  const LogCapture log;
  const Operand ten_tenths{{13, 3}, {3, 0.1f}};
  // Seven times this step lies exactly halfway between two neighbouring floats, so the expected
  // results 7.000833034515381 and 7.000832557678223 show which way a variant resolves the tie.
  const Operand tie{{10}, {3, 1.0001189708709717f}};
  // For code 3 at step 0.1, the 8-bit row expects the result of a step first rounded to float16: 3
  // * 0.0999755859375 is a tie that goes to the even 0.2998046875. The 16-bit row expects
  // 0.300048828125, the float16 nearest to 0.3.
  check_examples({
      {"Dequantize@.f.([cC]B|.b)|Dequantize.*@.e..B", {}, {{{13, 3}, {3, 0.125f}}}, {1.25, 0}},
      {"Dequantize@.f.([cC]B|.b)", {}, {ten_tenths}, {0.999755859375, 0}},
      {"Dequantize.*@.f.([fF]B|.H|t)", {}, {ten_tenths}, {1, 0}},
      {"Dequantize@.f..[BbH]", {}, {tie}, {7.000833034515381}},
      {"Dequantize_better@.*|Dequantize@ff.t", {}, {tie}, {7.000832557678223}},
      {"Dequantize.*@.e..B", {}, {{{3}, {0, 0.1f}}}, {0.2998046875}},
      {"Dequantize.*@.e..H", {}, {{{3}, {0, 0.1f}}}, {0.300048828125}},
      {"Dequantize@.f..[BbH]", {}, {{{0, 2, 100}, {1, 0x1p126f}}}, {-0x1p126, 0x1p126, INFINITY}},
  });
  EXPECT_TRUE(log.contains("dequantize:61:WARNING:warning, very large scale on dequantize, will use slow path\n"));
}

TEST(Examples, Requantize) {
  // The plain int32 row cuts towards zero, so -0.5 becomes 0 and 1.5 becomes 1. The quantized
  // int32 row rescales: (129 - 128) * 0.5 / 0.25 + 5 = 7. The negative forms mirror the code, 255
  // - 55 = 200.
  check_examples({
      {"Requantize_qi16_to_qu8@.*", {7}, {{{0, 4, 2, -30000}, {0, 0.25f}}}, {7, 8, 8, 0}},
      {"Requantize_q16_to_int32@.i..h", {}, {{{-1, 3}, {0, 0.5f}}}, {0, 1}},
      {"Requantize_qu8_to_qi32@.*", {5, 0.25f}, {{{129, 127}, {128, 0.5f}}}, {7, 3}},
      {"NullRequant_negative_b@.B.*", {}, {{{0, 55}}}, {255, 200}},
      {"NullRequant_negative_b@.H.*", {}, {{{0, 65535}}}, {65535, 0}},
  });
}

// In the 16-bit rows a multiplier of 1 << 18 would stand for a ratio of one: 1 << 14 takes code 7
// to 7/16, and 1 << 19 takes 9 to 18.
ParameterRecord word_map(int32_t multiplier, int32_t offset) {
  return ParameterRecord(13).put<int32_t>(4, multiplier).put<int32_t>(8, offset).put<uint16_t>(22, 65535);
}

TEST(Examples, LinearClip) {
  const HostTensor byte_identity = word_map(32767, 0).put<int8_t>(14, 2).put<uint32_t>(16, 1).put<uint16_t>(22, 256);
  const HostTensor doubling = word_map(1 << 19, 0).put<float>(24, 1.0001f);
  const auto unclipped = word_map(0, 0).put<uint32_t>(40, 0x01004000).put<uint16_t>(46, 5).put<int32_t>(48, 3);
  // A product of 7/16 is below one half, yet some forms round it up in even columns only, giving
  // 1, 0, 1, and others in every column. The rows for linearclip_same and linearclip_256 pass a
  // zero multiplier, so their results cannot come from it; the latter gives (128 + 128) / 256 = 1
  // and saturates 65535 to 255.
  check_examples({
      {"linearclip@.B\\*2.fi", {}, {{{0, 1, 254, 255}}}, {0, 1, 254, 255}, {byte_identity}},
      // The product is 3.5 eighths of a code.
      {"linearclip@[fFcC]H(\\*2|..H).fi", {}, {{{7, 7, 7}}}, {1, 0, 1}, {word_map(1 << 14, 0)}},
      {"linearclip(\\^010@.*|@.1H.*)", {}, {{{7, 7, 7}}}, {1, 1, 1}, {word_map(1 << 14, 0)}},
      {"linearclip_same@.B.*", {}, {{{300, 7}}}, {255, 7}, {word_map(0, 0)}},
      {"linearclip_256@.B.*", {}, {{{127, 128, 65535}}}, {0, 1, 255}, {word_map(0, 0)}},
      {"linearclip_simple_rq@.*H.*", {}, {{{100}}}, {115}, {unclipped}},
      {"linearclip_updateable.*", {3, 2}, {{{9}, {3, 2}}}, {9}, {doubling}},
      // A step within the 8-bit tolerance of the record's ratio, and the zero of the input.
      {"linearclip_updateable@.B.*", {3, 2.0002f}, {{{9}, {3, 2}}}, {9}, {doubling}},
      {"linearclip_updateable.*@.H.*", {}, {{{9}, {3, 2}}}, {18}, {doubling}},
  });
}

TEST(LinearClip, OddColumnsAreCountedWithoutThePadding) {
  for (const Variant& variant : variants_matching("linearclip@[fc]H(\\*2|..H).fi")) {
    // One column of padding before the data would turn 1, 0, 1 into 0, 1, 0 if columns were
    // counted from the start of the storage.
    const auto in = HostTensor::from_codes(variant.operand(1, {1, 1, 3, 1}, {}, {0, 0, 1, 0}), {7, 7, 7});
    const OpRun run = run_op(variant.signature, {variant.operand(0, in.dims())}, {in, word_map(1 << 14, 0)});
    EXPECT_THAT(run.output().codes(), ElementsAre(1, 0, 1)) << variant.signature;
  }
}

TEST(Requantize, SignedBlocksInAnyNumberOfSlices) {
  const auto in = HostTensor::random({"Ch", {2, 9, 7, 70}, {0, 1.0f / 256}}, 1);
  // The output offset 100 is stored shifted left by 6, the number that stands before it in the
  // record, so the two must change together.
  const auto record = HostTensor::from_record("fi", std::array<int32_t, 3>{1 << 13, 6, 100 << 6});
  for (const uint32_t slices : {1, 2, 4}) {
    const OpRun run =
        run_op("requantize_qi16_qu8_slice@CB.Ch.fi", {{"CB", in.dims(), {100}}}, {in, record}, {.slices = slices});
    EXPECT_LE(run.output().largest_error([&](const Index& i) { return in.value(i); }), 0.51) << slices;
  }
}

TEST(Requantize, BlocksToIntegersInEveryBatchUnlessUnaligned) {
  const LogCapture log;
  TensorSpec bytes{"cB", {2, 9, 7, 33}, {100, 1.5f}};
  const auto in = HostTensor::random(bytes, 1);
  const OpRun run = run_op("Requantize_qu8_to_int32@ci.cB", {{"ci", bytes.dims}}, {in});
  // An error of zero demands exact truncation: code 101 is 1.5 and becomes 1, code 99 is -1.5 and
  // becomes -1.
  EXPECT_EQ(run.output().largest_error([&](const Index& i) { return std::trunc(in.value(i)); }), 0);

  bytes.pad = {0, 0, 4, 0};
  EXPECT_EQ(run_op("Requantize_qu8_to_int32@ci.cB", {{"ci", bytes.dims}}, {in.as(bytes)}).status, 7);
  EXPECT_TRUE(log.contains("requantize_opt:72:WARNING:Oops: implementation is unaligned...\n"));
}

TEST(Requantize, FromSignedRefusesRatiosOutOfReach) {
  const LogCapture log;
  // The output step is one, so these steps are the ratios themselves, one too large and one too
  // small; the table above has this op accept 0.25.
  for (const float step : {0.51f, 0x1p-12f}) {
    const auto in = HostTensor::random({"fh", {1, 1, 1, 4}, {0, step}}, 1);
    EXPECT_EQ(run_op("Requantize_qi16_to_qu8@fB.fh", {{"fB", in.dims()}}, {in}).status, 7);
  }
  EXPECT_TRUE(log.contains("requantize_opt:209::ERROR:Requantize_qi16_to_qu8 got infeasible scaling parameters!\n"));
}

TEST(QuantizeForTest, GivesCodesAndWhatTheyStandFor) {
  const LogCapture log(VELKOR_LOG_DEBUG);
  const TensorSpec floats{"ff", {1, 1, 1, 3}};
  const auto in = HostTensor::from_values(floats, {0.25, 0.8, -9});
  const OpRun run = run_op("QuantizeForTest@t*3", {{"cB", floats.dims, {4, 0.5f}}, floats}, {in});
  // 0.25 gives 4.5, a tie that goes to 4; 0.8 gives 5.6 and so 6; -9 gives -14 and saturates at 0.
  // The second output holds what these codes mean, (6 - 4) * 0.5 = 1.
  EXPECT_THAT(run.outputs[0].codes(), ElementsAre(4, 6, 0));
  EXPECT_THAT(run.outputs[1].values(), ElementsAre(0, 1, -2));

  EXPECT_THAT(run_op("Cast@t*2", {run.outputs[0].spec()}, {in}).output().codes(), ElementsAre(4, 6, 0));
  EXPECT_TRUE(log.contains("requantize:25:requantize execute... dims=(1x1x1x3)\n"));
}

}  // namespace
}  // namespace vrek::testing
