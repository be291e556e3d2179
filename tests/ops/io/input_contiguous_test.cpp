/*
 * Runs ops that copy a stretch of bytes out of a graph input into an output tensor, and compares
 * the result with the source. A test wraps raw bytes in a tensor, passes it as a graph source, and
 * gives the input's number, the byte offset and, where the variant takes them, a fixup and a
 * divisor as small operand tensors. Copies that succeed are judged by their values and, in one
 * test, by the flags of their transfer; refused ones by status and log text.
 */
#include <gmock/gmock.h>

#include <bit>

#include "input_fixture.h"
#include "platform/dma.h"
#include "testing/log_capture.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

HostTensor last_size(uint32_t value) { return HostTensor::shape({0, 0, 0, value}); }
// The float travels as its bit pattern in the last size of a shape, so divisor(2) stores
// 0x40000000 and not 2.
HostTensor divisor(float value) { return last_size(std::bit_cast<uint32_t>(value)); }
HostTensor raw(const ByteVector& bytes) {
  return HostTensor::from_storage({"fB", {1, 1, 1, uint32_t(bytes.size())}}, bytes);
}

// A negative offset turns into a large unsigned size here, -1 into 0xFFFFFFFF; the op's message
// shows that it reads the size back as signed.
OpRun copy_shape(const TensorSpec& out, const HostTensor& source, int32_t offset, int32_t fixup, uint32_t input = 0) {
  return run_with_inputs("*InputContiguous_shape@" + out.type + ".s4*2.fi.", {out},
                         {input_selector(input), last_size(offset), word(fixup)}, {source});
}

TEST(InputContiguous, EveryVariantTakesBytesFromItsOffset) {
  const auto variants = variants_matching(R"(\*InputContiguous.*)");
  EXPECT_EQ(variants.size(), 52u);
  // ByteVector that are small numbers in every type, so that a division by 1 changes nothing.
  ByteVector bytes(64);
  for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = i;

  for (const Variant& variant : variants) {
    // Both shapes hold 12 elements. With four-byte elements that is 48 bytes, and 3 + 48 = 51
    // still lies within the 64 source bytes.
    const TensorSpec out{variant.types[0], variant.types[0][1] == '5' ? Dims{2, 1, 1, 2, 3} : Dims{2, 1, 2, 3}};
    std::vector<HostTensor> operands = {input_selector(1), word(3)};
    // The number of types in the signature decides the operands: up to three take the offset as a
    // plain word, a fourth means the offset as a shape plus a fixup, a fifth adds the divisor.
    if (variant.types.size() > 3) operands = {input_selector(1), last_size(3), word(0)};
    if (variant.types.size() > 4) operands.push_back(divisor(1));

    // The op's trace line goes past the log to the platform's output, and only at the debug level.
    for (const int level : {VELKOR_LOG_WARNING, VELKOR_LOG_DEBUG}) {
      const LogCapture log(level);
      const OpRun run = run_with_inputs(variant.signature, {out}, operands, {word(0), raw(bytes)});
      EXPECT_EQ(run.output().storage(), ByteVector(&bytes[3], &bytes[3 + Geometry(out).storage_bytes()]))
          << variant.signature;
      EXPECT_EQ(log.contains("input_contiguous_core: in.raw_data_const()=0x"), level == VELKOR_LOG_DEBUG);
    }
  }
}

TEST(InputContiguous, AFixupOfOneFlipsTheSigns) {
  const HostTensor source = raw({0x00, 0x7F, 0x80, 0xFF});
  // The flip toggles the top bit of an element: 0x7F becomes 0xFF and 0x80 becomes 0. In the
  // 16-bit case below, bytes 00 7F read as 0x7F00 and become 0xFF00.
  EXPECT_THAT(copy_shape({"FB", {1, 1, 1, 4}}, source, 0, 1).output().codes(), ElementsAre(0x80, 0xFF, 0, 0x7F));
  EXPECT_THAT(copy_shape({"fH", {1, 1, 2, 1}}, source, 0, 1).output().codes(), ElementsAre(0xFF00, 0x7F80));
  EXPECT_EQ(copy_shape({"FB", {1, 1, 1, 4}}, source, 0, 2).output().codes(), source.codes());
}

TEST(InputContiguous, TheScaleDividesTheFirstPixelOnly) {
  struct Case {
    TensorSpec out;
    std::vector<double> before, after;
  };
  // As many values as the last dimension counts, which is not the width.
  const Dims dims = {1, 1, 3, 2};
  // With a divisor of 2, quantized values are scaled around their zero point: (0 - 1000) / 2 +
  // 1000 = 500. Halves do not go toward zero: 127.5 gives 128 and -3.5 gives -4.
  const Case cases[] = {
      {{"fB", dims}, {100, 255, 100, 255, 100, 255}, {50, 128, 100, 255, 100, 255}},
      {{"fH", dims, {1000, 0.25f}}, {0, 3000, 0, 3000, 0, 3000}, {500, 2000, 0, 3000, 0, 3000}},
      {{"fi", dims}, {5, -7, 5, -7, 5, -7}, {2, -4, 5, -7, 5, -7}},
      {{"ff", dims}, {5, -7, 5, -7, 5, -7}, {2.5, -3.5, 5, -7, 5, -7}},
  };
  for (const Case& c : cases) {
    const OpRun run = run_with_inputs("*InputContiguous_shape_scale@" + c.out.type + ".s4*2.fi.s4.", {c.out},
                                      {input_selector(0), last_size(0), word(0), divisor(2)},
                                      {HostTensor::from_codes(c.out, c.before)});
    EXPECT_EQ(run.output().codes(), c.after) << c.out.type;
  }
}

TEST(InputContiguous, ACopyOfAGraphInputBypassesTheCacheIfTheOptionSaysSo) {
  const HostTensor source = raw({1, 2, 3, 4, 5});
  for (const bool bypass : {false, true}) {
    const TransferLog transfers;
    const OpRun run = run_with_inputs("*InputContiguous_shape@FB.s4*2.fi.", {{"FB", {1, 1, 1, 4}}},
                                      {input_selector(0), last_size(1), word(0)}, {source},
                                      {.options = {{"io_dma_bypass", bypass ? "1" : "0"}}});
    EXPECT_THAT(run.output().codes(), ElementsAre(2, 3, 4, 5));
    // One entry means that the four bytes go out as a single transfer.
    EXPECT_THAT(transfers.flags_of_width(4), ElementsAre(bypass ? kivra::kDmaSourceBypass : 0u));
  }
}

TEST(InputContiguous, RefusesWhatItCannotCopy) {
  const HostTensor source = raw(ByteVector(10));
  const TensorSpec out{"fe", {1, 1, 1, 2}};
  const LogCapture log;
  // The copy may end exactly at the input's end, 6 + 4 = 10, and an empty copy may start there;
  // offset 7 would need 11 bytes.
  EXPECT_EQ(copy_shape(out, source, 6, 0).status, 0);
  EXPECT_EQ(copy_shape({"fB", {1, 1, 1, 0}}, source, 10, 1).status, 0);

  EXPECT_EQ(copy_shape(out, source, 7, 0).status, kFailed);
  EXPECT_TRUE(log.contains(":60::ERROR:*InputContiguous copy exceeds input: offset=7 copy=4 input=10\n"));
  EXPECT_EQ(copy_shape(out, source, -1, 0).status, kFailed);
  EXPECT_TRUE(log.contains(":51::ERROR:*InputContiguous start offset is negative: -1\n"));
  // A fixup of 1 is refused for this two-byte type, although fH, also two bytes wide, accepts it
  // above.
  EXPECT_EQ(copy_shape(out, source, 0, 1).status, kFailed);
  EXPECT_TRUE(log.contains(":81::ERROR:*InputContiguous fixup not supported with output tensor element size 2\n"));
  EXPECT_EQ(copy_shape(out, source, 0, 0, 8).status, kFailed);
  EXPECT_TRUE(log.contains("Graph does not have 9 inputs\n"));
}

}  // namespace
}  // namespace vrek::testing
