/*
 * Takes windows out of a graph input and pads what falls outside the source's rows and columns,
 * then compares the result with values worked out on the host. slice_pad turns a Window into the
 * op's shape operands and runs one signature on one source. A window begins at start minus
 * pad_before, so the margin depends on their difference and not on the pad alone. Windows that
 * leave the source's batches or misstate its sizes must fail instead of being padded.
 */
#include <gmock/gmock.h>

#include "input_fixture.h"
#include "platform/dma.h"
#include "testing/log_capture.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr char kBytes[] = "*InputSlicePad@FB.s4*3.t.s4*3.";

struct Window {
  Dims pad_before;
  Dims start;
  Dims source_shape = {};  // By default the source's own.
};

OpRun slice_pad(const std::string& signature, const TensorSpec& out, const HostTensor& source, const Window& window,
                const HostTensor& pad = HostTensor::scalar(7.0f), LoadOptions options = {}) {
  const auto shape = HostTensor::shape;
  const Dims full = window.source_shape.empty() ? source.dims() : window.source_shape;
  return run_with_inputs(signature, {out},
                         {shape(window.pad_before), shape(window.start), shape(out.dims), pad, input_selector(0),
                          shape(full), shape(full)},
                         {source}, std::move(options));
}

TEST(InputSlicePad, EveryVariantCopiesTheOverlapAndFillsAllFourMargins) {
  const auto variants = variants_matching(R"(\*InputSlicePad@.*)");
  EXPECT_EQ(variants.size(), 25u);
  for (const Variant& variant : variants) {
    const bool deep_source = variant.types[2] == "s5";
    const bool deep_out = variant.types[1] == "s5";
    const std::string source_type = (deep_source ? "f5" : "f") + std::string(1, variant.types[0].back());
    const auto source = HostTensor::random({source_type, deep_source ? Dims{3, 4, 3, 4, 5} : Dims{4, 3, 4, 5}}, 1);

    // One row above the source and two columns to its left.
    const Window window = !deep_source ? Window{{0, 2, 3, 0}, {1, 1, 1, 0}}
                          : deep_out   ? Window{{0, 0, 2, 3, 0}, {1, 1, 1, 1, 0}}
                                       : Window{{0, 2, 0, 3}, {1, 1, 1, 1, 0}};
    const TensorSpec out{variant.types[0], deep_out ? Dims{2, 2, 6, 7, 5} : Dims{2, 6, 7, 5}};
    const std::string& pad_type = variant.types[4];
    const HostTensor zero =
        pad_type[0] == 'f' ? HostTensor::from_codes({pad_type, {1, 1, 1, 1}}, {0}) : HostTensor::scalar(0.0f);

    const OpRun run = slice_pad(variant.signature, out, source, window, zero);
    const auto expected = HostTensor::from_formula(out, [&](const Index& index) {
      // A 4-D index gets a leading 0, so one formula serves both ranks, with rows in i[2] and
      // columns in i[3].
      const Index i = deep_out ? index : Index{0, index[0], index[1], index[2], index[3]};
      const int h = i[2] - 1, w = i[3] - 2;
      if (h < 0 || h >= 3 || w < 0 || w >= 4) return 0.0;
      return source.value(deep_source ? Index{i[0] + 1, i[1] + 1, h, w, i[4]} : Index{i[1] + 1, h, w, i[4]});
    });
    EXPECT_EQ(run.output().codes(), expected.codes()) << variant.signature;
  }
}

TEST(InputSlicePad, EachKindOfPadOperandGivesItsBitPattern) {
  struct Case {
    const char* operands;
    HostTensor pad;
    ByteVector pattern;
  };
  const auto real = [](float value) { return HostTensor::scalar(value); };
  // For Fh the pad's real value counts, not its code: -2 is stored in fB as -2 / 0.5 + 10 = 6, yet
  // the pattern is 0xFFFE. A byte takes 1.7 as 1. For Fe the t operand holds the bit pattern as a
  // number, while nf holds a real value, and 65520 rounds to infinity in half precision.
  const Case cases[] = {
      {"FB.s4*3.t.s4*3.", real(1.7f), {1}},
      {"Fh.s4*3.t.s4*3.", HostTensor::from_values({"fB", {1, 1, 1, 1}, {10, 0.5f}}, {-2}), {0xFE, 0xFF}},
      {"Fl.s4*3.t.s4*3.", real(-3), {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"Ff.s4*3.t.s4*3.", real(1.5f), {0, 0, 0xC0, 0x3F}},
      {"Ff.s4*3.fi.s4*3.", word(0x12345679), {0x79, 0x56, 0x34, 0x12}},
      {"Fe.s4*3.t.s4*3.", real(0x3C00), {0, 0x3C}},
      {"Fe.s4*3.nf.s4*3.", real(65520), {0, 0x7C}},
      {"Fg.s4*3.ff.s4*3.", HostTensor::from_values({"ff", {1, 1, 1, 1}}, {1}), {0x80, 0x3F}},
  };
  for (const Case& c : cases) {
    const TensorSpec out{std::string(c.operands, 2), {1, 1, 1, 1}};
    const auto source = HostTensor::random(out.as({'f', c.operands[1]}), 2);
    // One row of padding before a start of 0 puts the single output element in source row -1, so
    // the result is the pad pattern alone.
    const OpRun run =
        slice_pad(std::string("*InputSlicePad@") + c.operands, out, source, {{0, 1, 0, 0}, {0, 0, 0, 0}}, c.pad);
    EXPECT_EQ(run.output().storage(), c.pattern) << c.operands;
  }

  const OpRun deep = slice_pad("*InputSlicePad@Ff.s4.s5.s4.t.s4.s5*2.", {"Ff", {1, 1, 1, 1}},
                               HostTensor({"f5f", Dims(5, 1)}), {{0, 1, 0, 0}, Dims(5, 0)}, real(1.7f));
  EXPECT_THAT(deep.output().values(), ElementsAre(1.7f));
}

TEST(InputSlicePad, TakesColumnsOfRowsThatAreTooLongForOneDescriptor) {
  for (const uint32_t width : {65536u, 70000u}) {
    const auto source = HostTensor::random({"fB", {1, 3, width, 1}}, 3);
    // Source rows 1 and 2 exist, but the third output row would be row 3 of three, so it gets the
    // pad value 7.
    const OpRun run = slice_pad(kBytes, {"FB", {1, 3, 1, 1}}, source, {{0, 0, 0, 0}, {0, 1, 9, 0}});
    EXPECT_THAT(run.output().codes(), ElementsAre(source.code({0, 1, 9, 0}), source.code({0, 2, 9, 0}), 7));
  }
}

TEST(InputSlicePad, AWindowBesideTheSourceIsAllMargin) {
  const auto source = HostTensor::random({"fB", {1, 3, 4, 5}}, 4);
  for (const Window& window : {Window{{0, 0, 0, 0}, {0, 9, 0, 0}}, Window{{0, 0, 9, 0}, {0, 0, 0, 0}}}) {
    EXPECT_THAT(slice_pad(kBytes, {"FB", {1, 2, 2, 5}}, source, window).output().codes(), Each(7));
  }
}

// Two rows of three pixels of five channels, one 2-D transfer a batch.
TEST(InputSlicePad, ReadsAGraphInputPastTheCacheIfTheOptionSaysSo) {
  const auto source = HostTensor::random({"fB", {2, 3, 4, 5}}, 6);
  for (const bool bypass : {false, true}) {
    const TransferLog transfers;
    const OpRun run = slice_pad(kBytes, {"FB", {2, 2, 3, 5}}, source, {{0, 0, 0, 0}, {0, 1, 1, 0}},
                                HostTensor::scalar(7.0f), {.options = {{"io_dma_bypass", bypass ? "1" : "0"}}});
    EXPECT_EQ(run.output().code({1, 1, 2, 4}), source.code({1, 2, 3, 4}));
    const uint32_t flags = bypass ? kivra::kDmaSourceBypass : 0;
    // Each of the two batches moves rows of 3 * 5 = 15 bytes in one transfer, so the flags are
    // expected twice.
    EXPECT_THAT(transfers.flags_of_width(15), ElementsAre(flags, flags));
  }
}

TEST(InputSlicePad, RefusesToReadOutsideTheBuffer) {
  const auto source = HostTensor::random({"fB", {2, 3, 4, 5}}, 5);
  const Dims none = {0, 0, 0, 0};
  // In turn: batches 1 and 2 where only 0 and 1 exist; a claimed 160 bytes in a buffer of 120; a
  // claimed depth of 4 under an output depth of 5; and a batch offset of 2^30 * 60 bytes, a
  // multiple of 2^32 that would look like 0 in 32 bits.
  for (const Window& window : {Window{none, {1, 0, 0, 0}}, Window{none, none, {2, 4, 4, 5}},
                               Window{none, none, {2, 3, 4, 4}}, Window{none, {1 << 30, 0, 0, 0}}}) {
    const LogCapture log;
    EXPECT_EQ(slice_pad(kBytes, {"FB", {2, 3, 4, 5}}, source, window).status, kFailed);
    EXPECT_TRUE(log.contains("does not fit its source"));
  }
}

}  // namespace
}  // namespace vrek::testing
