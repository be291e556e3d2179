/*
 * Runs the float16 cast operators on chosen bit patterns and compares the results with words
 * worked out by hand or by kivra::Float16. Inputs are laid out element by element through the
 * tensor geometry, and outputs are read back in index order, so one expected list serves flat,
 * blocked and padded layouts. A signature names the operator, then the output type after the @,
 * then the input type; several tests cut the types out of that string to build matching specs. The
 * last test builds its casts into a graph through to_float16 and to_float instead of calling an
 * operator by signature.
 */
#include <gmock/gmock.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "kernels/float16.h"
#include "testing/harness/inspector.h"
#include "testing/layers/float16_cast.h"
#include "testing/op_statuses.h"
#include "tests/ops/float16/float16_words.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAreArray;

// Copies raw bits, so a NaN payload reaches the operator as written. The list starts again when it
// runs out: ten words in an 18-element tensor give the first eight twice. It must not be empty,
// since its size is the divisor, and the spec must have 4-byte elements.
HostTensor float_words(const TensorSpec& spec, const std::vector<uint32_t>& words) {
  HostTensor tensor(spec);
  size_t i = 0;
  for_each_index(spec.dims, [&](const Index& index) {
    std::memcpy(&tensor.storage()[tensor.geometry().byte_offset(index)], &words[i++ % words.size()], 4);
  });
  return tensor;
}

// Visits indices in the same order as float_words, so element i here lines up with the i-th word
// written there, whatever padding or layout lies between them in storage.
std::vector<uint32_t> float_words_of(const HostTensor& tensor) {
  std::vector<uint32_t> words;
  for_each_index(tensor.dims(), [&](const Index& index) {
    uint32_t word;
    std::memcpy(&word, &tensor.storage()[tensor.geometry().byte_offset(index)], 4);
    words.push_back(word);
  });
  return words;
}

TEST(Float16Casts, NarrowingRoundsToNearestEven) {
  // Each input sits on or near a rounding edge. 65520 is halfway between 65504 and the next step,
  // so it becomes infinity, while 65519 stays at 0x7BFF. 1 + 3 * 2^-11 lies halfway between 0x3C01
  // and 0x3C02 and takes the even 0x3C02; 1 + 2^-11 falls back to 0x3C00. 2^-25 is half the
  // smallest subnormal and goes to 0, but 3 * 2^-26 is three quarters of it and goes to 0x0001.
  const std::vector<uint32_t> in = {std::bit_cast<uint32_t>(65519.0f),
                                    std::bit_cast<uint32_t>(65520.0f),
                                    std::bit_cast<uint32_t>(3 * 0x1p-26f),
                                    std::bit_cast<uint32_t>(1 + 3 * 0x1p-11f),
                                    0x7FC00001,
                                    0x7FFFFFFF,
                                    std::bit_cast<uint32_t>(0x1p-25f),
                                    0x387FFFF8,
                                    std::bit_cast<uint32_t>(-0.0f),
                                    std::bit_cast<uint32_t>(1 + 0x1p-11f)};
  // Entry i answers in[i], so the two lists must change together. Both NaN inputs give 0x7E00 with
  // their payloads dropped, 0x387FFFF8 just below 2^-14 rounds up to the smallest normal 0x0400,
  // and negative zero keeps its sign.
  const std::vector<uint16_t> expected = {0x7BFF, 0x7C00, 0x0001, 0x3C02, 0x7E00, 0x7E00, 0, 0x0400, 0x8000, 0x3C00};
  const uint32_t count = static_cast<uint32_t>(in.size());
  for (const std::string operands : {"fe.ff", "Fe.Ff"}) {
    // In "fe.ff" the characters from position 3 on are the input type and the first two are the
    // output type.
    const HostTensor floats = float_words({operands.substr(3), {1, 1, 1, count}}, in);
    const TensorSpec out{operands.substr(0, 2), {1, 1, 1, count}};
    EXPECT_THAT(words_of(run_op("Cast_fp32_to_fp16.ref@" + operands, {out}, {floats}).output()),
                ElementsAreArray(expected));
  }
  for (const std::string operands : {"fe.Ff", "Fe.ff", "ce.ff", "Ce.Ff"}) {
    const HostTensor floats = float_words({operands.substr(3), {1, 1, 1, count}}, in);
    // Of these outputs only ce is padded, so the same words are also checked at shifted positions
    // in a block.
    const TensorSpec out{operands.substr(0, 2), {1, 1, 1, count}, {}, operands[0] == 'c' ? Dims{0, 3, 1, 5} : Dims{}};
    EXPECT_THAT(words_of(run_op("Cast_fp32_to_fp16@" + operands, {out}, {floats}).output()), ElementsAreArray(expected))
        << operands;
  }
  // The shape holds 2 * 3 * 3 = 18 elements, which is why the expected list below is the ten words
  // followed by the first eight again.
  const HostTensor pixel = float_words({"ff", {1, 2, 3, 3}}, in);
  EXPECT_THAT(
      words_of(run_op("ForceFormat_Crouton_Cast@ce.ff", {{"ce", {1, 2, 3, 3}}}, {pixel}).output()),
      ElementsAreArray(std::vector<uint16_t>{0x7BFF, 0x7C00, 0x0001, 0x3C02, 0x7E00, 0x7E00, 0, 0x0400, 0x8000, 0x3C00,
                                             0x7BFF, 0x7C00, 0x0001, 0x3C02, 0x7E00, 0x7E00, 0, 0x0400}));
  // The channels beyond the depth of every written pixel are +0, padded or not.
  for (const Dims& pad : {Dims{0, 0, 0, 0}, Dims{0, 3, 1, 5}}) {
    const OpRun run =
        run_op("ForceFormat_Crouton_Cast@Ce.Ff", {{"Ce", {1, 2, 3, 3}, {}, pad}}, {pixel.as(pixel.spec().as("Ff"))});
    ASSERT_EQ(run.status, 0);
    const HostTensor& out = run.output();
    for (int h = 0; h < 2; ++h) {
      for (int w = 0; w < 3; ++w) {
        // Three channels are written, so the check starts at channel 3. A depth pad of 5 leaves 32
        // - 5 = 27 channels in the block, and the loop then ends at channel 26.
        for (int d = 3; d < 32 - static_cast<int>(pad[3]); ++d) {
          uint16_t bits;
          std::memcpy(&bits, &out.storage()[out.geometry().byte_offset({0, h, w, d})], sizeof bits);
          ASSERT_EQ(bits, 0) << h << " " << w << " " << d;
        }
      }
    }
  }
  // A whole block of channels is the most.
  const OpRun whole =
      run_op("ForceFormat_Crouton_Cast@ce.ff", {{"ce", {1, 1, 2, 32}}}, {float_words({"ff", {1, 1, 2, 32}}, in)});
  ASSERT_EQ(whole.status, 0);
  const std::vector<uint16_t> narrowed = words_of(whole.output());
  for (size_t i = 0; i < narrowed.size(); ++i) EXPECT_EQ(narrowed[i], expected[i % expected.size()]) << i;
  // One channel more than 32 has to be refused with a status, not narrowed in part.
  EXPECT_EQ(run_op("ForceFormat_Crouton_Cast@ce.ff", {{"ce", {1, 1, 1, 33}}}, {float_words({"ff", {1, 1, 1, 33}}, in)})
                .status,
            kShapeMismatch);
}

// Flat runs of every length around a vector's write exactly their elements; the harness guards the rest.
TEST(Float16Casts, TailsWriteTheirElements) {
  for (const uint32_t count : {1u, 31u, 32u, 33u, 63u, 64u, 65u, 129u}) {
    const TensorSpec halves{"fe", {1, 1, 1, count}};
    // Consecutive words from 1.0 upwards differ from each other, so an element that is skipped or
    // moved by one shows up. The longest run ends at 0x3C80, still an ordinary finite value, and
    // therefore survives widening and narrowing unchanged.
    const HostTensor in = float16_words(halves, [](size_t i) { return static_cast<uint16_t>(0x3C00 + i); });
    const OpRun wide = run_op("Cast@ff.fe", {{"ff", halves.dims}}, {in});
    ASSERT_EQ(wide.status, 0) << count;
    const OpRun back = run_op("Cast_fp32_to_fp16@fe.ff", {halves}, {wide.output()});
    EXPECT_EQ(words_of(back.output()), words_of(in)) << count;
  }
}

// Every float16 widens exactly, from every layout, NaNs quiet.
TEST(Float16Casts, WideningIsExact) {
  for (const std::string signature :
       {"Cast@Ff.Fe", "Cast_fp16_to_fp32@ff.ce", "Cast_fp16_to_fp32@Ff.Ce", "Cast_fp16_to_fp32_tile@Ff.Ce",
        "Cast_fp16_to_fp32_crt@Ff.Ce", "Cast_fp16_to_fp32@ff.fe"}) {
    const std::string in_type = signature.substr(signature.size() - 2);
    // The shape has 8 * 32 * 256 = 65536 elements, one for each float16 word. Padding is given to
    // the ce and Ce inputs and left off the flat fe and Fe ones.
    const TensorSpec in{in_type,
                        {1, 8, 32, 256},
                        {},
                        in_type[1] == 'e' && in_type[0] != 'f' && in_type[0] != 'F' ? Dims{0, 3, 1, 5} : Dims{}};
    const OpRun run = run_op(signature, {{signature.substr(signature.find('@') + 1, 2), in.dims}}, {every_float16(in)});
    ASSERT_EQ(run.status, 0) << signature;
    const std::vector<uint32_t> words = float_words_of(run.output());
    // The element index doubles as the input word. Comparing bits instead of floats keeps NaNs
    // comparable and tells the two zeros apart.
    for (size_t i = 0; i < words.size(); ++i) {
      const float expected = kivra::Float16::from_bits(static_cast<uint16_t>(i));
      ASSERT_EQ(words[i], std::bit_cast<uint32_t>(expected)) << signature << " of " << i;
    }
  }
}

TEST(Float16Casts, IntegersAndBooleans) {
  const TensorSpec ints{"fi", {1, 1, 1, 6}};
  // Both ends of the int32 range are far beyond 65504 and become infinities of their sign. 65519
  // is below the halfway point 65520, so it rounds down to 0x7BFF.
  const HostTensor in = HostTensor::from_codes(ints, {0, -2147483648.0, 65504, -65504, 2147483647, 65519});
  EXPECT_THAT(words_of(run_op("Cast_int32_to_fp16@fe.fi", {{"fe", ints.dims}}, {in}).output()),
              ElementsAreArray<uint16_t>({0, 0xFC00, 0x7BFF, 0xFBFF, 0x7C00, 0x7BFF}));
  const TensorSpec bools{"cB", {1, 2, 5, 3}, {0, 1.0f}};
  // There are 2 * 5 * 3 = 30 flags. Codes such as 2, 128 and 255 stand beside 1 because every
  // nonzero code must give exactly 1.0, not its own value.
  const HostTensor flags = HostTensor::from_codes(
      bools, {0, 1, 255, 0, 7, 0, 0, 0, 1, 2, 3, 4, 0, 0, 9, 0, 0, 128, 1, 0, 0, 0, 0, 0, 6, 6, 6, 0, 1, 0});
  const OpRun run = run_op("Cast_bool8_to_fp16@ce.cB", {{"ce", bools.dims, {}, {0, 3, 1, 5}}}, {flags});
  const std::vector<uint16_t> words = words_of(run.output());
  const std::vector<double> codes = flags.codes();
  ASSERT_EQ(words.size(), codes.size());
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], codes[i] != 0 ? 0x3C00 : 0) << i;
}

// The casts that a host writes into a graph by this library's names: every source type into float16, and back.
TEST(Float16Casts, WrittenByTheHost) {
  const Dims dims{1, 3, 5, 40};
  // The range passes 65504 on both sides, so values that overflow float16 can occur among the
  // inputs.
  const HostTensor floats = HostTensor::random({"ff", dims}, 1, -70000, 70000);
  // Above 2048 float16 holds only even integers, so this range includes values that must be
  // rounded: 2049 becomes 2048.
  const HostTensor integers = HostTensor::random({"fi", dims}, 2, -3000, 3000);
  const HostTensor flags = HostTensor::random({"cB", dims}, 3, 0, 2);
  GraphWriter graph;
  const TensorId from_floats = to_float16(graph, graph.preset(floats), "Ce");
  const TensorId from_reference = to_float16(graph, graph.preset(floats), "fe", true);
  const TensorId from_integers = to_float16(graph, graph.preset(integers), "fe");
  const TensorId from_flags = to_float16(graph, graph.preset(flags), "ce");
  // Takes the float16 tensor made above as its input, so its error covers narrowing and widening
  // together.
  const TensorId back = to_float(graph, from_floats, "ff");
  const TensorId flat_back = to_float(graph, from_reference, "ff");
  for (const TensorId id : {back, flat_back, from_integers, from_flags}) graph.output(id);
  const Inspection run = inspect(graph);
  ASSERT_EQ(run.status, 0);
  // Widening adds no error, so a round trip must equal a single rounding to float16. That is why
  // each error below is required to be 0, with no tolerance.
  const auto nearest = [](double v) { return double{kivra::Float16(static_cast<float>(v))}; };
  EXPECT_EQ(run[back].largest_error([&](const Index& i) { return nearest(floats.value(i)); }), 0);
  EXPECT_EQ(run[flat_back].largest_error([&](const Index& i) { return nearest(floats.value(i)); }), 0);
  EXPECT_EQ(run[from_integers].largest_error([&](const Index& i) { return nearest(integers.value(i)); }), 0);
  EXPECT_EQ(run[from_flags].largest_error([&](const Index& i) { return flags.value(i) != 0 ? 1.0 : 0.0; }), 0);
}

}  // namespace
}  // namespace vrek::testing
