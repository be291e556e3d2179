/*
 * Runs format conversion, flatten and reshape kernels one at a time on host tensors and compares
 * the element codes, read in row-major order, before and after. Sweeps over registered variants go
 * through check_variants, which picks operand specs, varies the padding and also tries an output
 * that is too large. The remaining tests pin what a sweep with equal quantizations cannot show:
 * requantization, rounding, log lines, refused ranks and the raw bytes that a copy leaves behind.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

// Both operands of a sweep carry this same quantization, so their codes have to be equal and not
// just their values.
constexpr Quantization kQuant = {5, 0.25f};
const Dims kPads[] = {{0, 0, 0, 0}, {0, 3, 5, 0}, {1, 9, 2, 7}};

// Operands of rank 5 get a leading size of 1.
TensorSpec operand(const Variant& variant, size_t index, Dims dims, const Dims& pad) {
  // A type such as f5B has its 5 at index 1. The generic t names no rank, so the input of
  // Flatten5D is recognised by its signature instead; its output, index 0, stays 4d.
  const bool is_5d = variant.types[index].find('5') == 1 || (index == 1 && variant.signature == "Flatten5D@t*2");
  if (!is_5d) return variant.operand(index, dims, kQuant, pad);
  dims.insert(dims.begin(), 1);
  return variant.types[index] == "t" ? TensorSpec{"f5B", dims, kQuant} : variant.operand(index, dims, kQuant);
}

// Every variant keeps the row-major sequence between any paddings, and refuses an output with another batch.
void check_variants(const char* expression, size_t count, const Dims& in_dims, const Dims& out_dims) {
  const LogCapture quiet;
  const std::vector<Variant> variants = variants_matching(expression);
  EXPECT_EQ(variants.size(), count);
  for (const Variant& variant : variants) {
    // Placements share their code, so those with VTCM in them get one run.
    const bool uses_vtcm = std::isupper(variant.types[0][0]) || std::isupper(variant.types[1][0]);
    for (size_t i = 0; i < (uses_vtcm ? 1 : std::size(kPads)); ++i) {
      const HostTensor in = HostTensor::random(operand(variant, 1, in_dims, kPads[i]), 1);
      // The output's padding index runs 0, 2, 1 while the input's runs 0, 1, 2, so the last two
      // rounds copy between differently aligned tensors.
      const OpRun run = run_op(variant.signature, {operand(variant, 0, out_dims, kPads[i * 2 % 3])}, {in});
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_TRUE(run.output().codes() == in.codes()) << variant.signature << ", padding " << i;
    }
    if (uses_vtcm) continue;
    Dims larger = out_dims;
    ++larger[0];
    const HostTensor in(operand(variant, 1, in_dims, {}));
    EXPECT_EQ(run_op(variant.signature, {operand(variant, 0, larger, {})}, {in}).status, kShapeMismatch)
        << variant.signature;
  }
}

TEST(Format, EveryVariantKeepsEveryElement) {
  check_variants(R"(ForceFormat.*|ConvLayer.opt.activations_to_vtcm@(C.|W1H)\.[fF].)", 101, {2, 9, 35, 37},
                 {2, 9, 35, 37});
}

TEST(Format, CodesStayUnderAnotherQuantizationAndTheRestOfTheDepthIsCleared) {
  const HostTensor in = HostTensor::random({"fB", {3, 1, 1, 40}, {1, 2}}, 1);
  // The output is quantized differently from the input, yet the codes must pass through unchanged:
  // a format change does not convert values. The 40 channels occupy 64 in blocks, and the last
  // spare one is checked for code 0, not the offset 9.
  const HostTensor blocks = run_op("ForceFormat_Crouton@CB.fB", {{"CB", in.dims(), {9, 3}}}, {in}).output();
  EXPECT_EQ(blocks.code({2, 0, 0, 63}), 0);
  EXPECT_EQ(run_op("ForceFormat_Flat@FB.CB", {{"FB", in.dims()}}, {blocks}).output().codes(), in.codes());
  // Moving blocks to an aligned start: only Int32 elements have no kernel, and say so.
  for (const char* type : {"ci", "cB"}) {
    const LogCapture log;
    const HostTensor unaligned = HostTensor::random({type, {1, 3, 5, 40}, {}, {0, 2, 3, 0}}, 2);
    const OpRun run = run_op(std::string("ForceFormat_Crouton@") + type + "*2", {{type, {1, 3, 5, 40}}}, {unaligned});
    ASSERT_EQ(run.status, 0) << type;
    EXPECT_EQ(run.output().codes(), unaligned.codes()) << type;
    EXPECT_EQ(log.contains("memory_format_convert:77:WARNING: Using reference version of format_no_translate"),
              type == std::string("ci"))
        << type;
  }
}

TEST(Flatten, EveryVariantKeepsTheOrder) { check_variants("Flatten.*", 68, {2, 9, 5, 37}, {1, 1, 1, 3330}); }

TEST(Flatten, FlatInputsAreRequantizedToTheNearestEvenCode) {
  const HostTensor in = HostTensor::from_codes({"fB", {1, 2, 2, 1}}, {200, 5, 7, 0});
  // Halving gives 100, 2.5, 3.5 and 0; the ties go to 2 and 4.
  EXPECT_THAT(run_op("Flatten@fB*2", {{"fB", {1, 1, 1, 4}, {0, 2}}}, {in}).output().codes(), ElementsAre(100, 2, 4, 0));
  // With offset -3 the codes would be 197, 2, 4 and -3, and the first saturates at 127.
  EXPECT_THAT(run_op("Flatten@t*2", {{"cb", {1, 1, 1, 4}, {-3, 1}}}, {in}).output().codes(),
              ElementsAre(127, 2, 4, -3));
}

TEST(Flatten, RefusesOtherRanksAndCannotBeUndone) {
  const HostTensor four({"ff", {1, 1, 1, 2}}), five({"f5f", {1, 1, 1, 1, 2}});
  const struct {
    const char* signature;
    const HostTensor &out, &in;
    const char* line;
  } cases[] = {
      {"Flatten@t*2", four, five, "flatten:32::ERROR:Regular flatten wants 4d tensor on input"},
      {"Flatten@t*2", five, four, "flatten:39::ERROR:"},
      {"Flatten5D@t*2", four, four, "flatten:70::ERROR:5d flatten wants 5d tensor on input"},
      {"Flatten5D@t*2", five, five, "flatten:77::ERROR:"},
      {"UnFlatten5D@f5f.t", five, four, "flatten:202::ERROR:This function is deprecated"},
  };
  for (const auto& [signature, out, in, line] : cases) {
    const LogCapture log;
    EXPECT_EQ(run_op(signature, {out.spec()}, {in}).status, -1) << line;
    EXPECT_TRUE(log.contains(line)) << log.text();
  }
}

TEST(Reshape, EveryVariantKeepsTheOrder) {
  check_variants("Reshape@.*", 35, {2, 9, 10, 36}, {3, 4, 12, 45});
  check_variants("Reshape_B2W.*", 18, {10, 1, 1, 40}, {2, 1, 5, 40});
  // The hw form keeps batch and depth and regroups only height times width: 1 * 64 = 4 * 16 here
  // and 3 * 12 = 4 * 9 below.
  check_variants("Reshape.hw@.*", 2, {2, 1, 64, 33}, {2, 4, 16, 33});
  check_variants("Reshape.hw@.*", 2, {2, 3, 12, 32}, {2, 4, 9, 32});
}

TEST(Reshape, BlocksToFlatReportAnotherQuantizationAndConvertIt) {
  const HostTensor in = HostTensor::from_codes({"cB", {1, 2, 1, 1}}, {10, 20});
  const TensorSpec out{"fB", {1, 1, 1, 2}, {1, 2}};
  const LogCapture log;
  // 10 / 2 + 1 = 6 and 20 / 2 + 1 = 11: the mismatch is logged as an error, but the run still
  // converts.
  EXPECT_THAT(run_op("Reshape@fB.cB", {out}, {in}).output().codes(), ElementsAre(6, 11));
  EXPECT_THAT(run_op("Flatten@fB.cB", {out}, {in}).output().codes(), ElementsAre(6, 11));
  EXPECT_THAT(run_op("Reshape@fH.cH", {out.as("fH")}, {HostTensor::from_codes({"cH", {1, 2, 1, 1}}, {10, 20})})
                  .output()
                  .codes(),
              ElementsAre(6, 11));
  EXPECT_THAT(run_op("Reshape@cB*2", {out.as("cB")}, {in}).output().codes(), ElementsAre(6, 11));
  for (const char* line : {"reshape:97::ERROR:Scale mismatch", "reshape:98::ERROR:offset mismatch", "flatten:113::",
                           "flatten:114::", "reshape:48:WARNING:reshape using refrence codes: dims=1x2x1x1 to"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST(Reshape, TheBypassCopiesStorageAsFarAsBothTensorsReach) {
  const HostTensor in = HostTensor::random({"cB", {1, 7, 16, 32}, {}, {0, 1, 0, 0}}, 1);
  // The first row is padding, 8 * 32 = 256 bytes at the front of the block, and the copy starts
  // after it. That leaves 4096 - 256 = 3840 bytes, so the 3000-byte output is filled and the
  // 4096-byte one keeps kPoison in its last 256.
  const ByteVector from_first(in.storage().begin() + 256, in.storage().end());
  for (const uint32_t size : {3000, 4096}) {
    ByteVector expected = from_first;
    expected.resize(size, kPoison);
    EXPECT_EQ(run_op("Reshape_crt2flat_bypass@fB.cB", {{"fB", {1, 1, 1, size}}}, {in}).output().storage(), expected);
  }
}

}  // namespace
}  // namespace vrek::testing
