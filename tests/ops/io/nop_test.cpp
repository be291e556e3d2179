/*
 * Checks that copying ops keep the bits when encodings match and go through real values when Nop,
 * Duplicate or a layout bridge has to convert. The tests run an op by its signature and compare
 * storage, codes or values with the input's; duplicate does this for an op with a variable number
 * of outputs. An equal element count is enough for Nop, while Duplicate and the bridges also
 * refuse outputs whose dimensions do not suit the input.
 */
#include <gmock/gmock.h>

#include "input_fixture.h"
#include "testing/log_capture.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;

OpRun duplicate(const std::vector<TensorSpec>& outputs, const HostTensor& in) {
  return run_op("Duplicate@t*.t", outputs, {in}, {.variadic = true});
}

// Integers that a float cannot hold, written out byte by byte.
HostTensor long_integers(const char* type) {
  const int64_t values[] = {16777217, -16777217, INT32_MAX, INT32_MIN};
  // 2^53 + 1 has no exact double, so the tensor is built from bytes and compared by storage; a
  // detour through codes would hide a lost bit.
  const int64_t longs[] = {(int64_t{1} << 53) + 1, INT64_MIN, INT64_MAX, -((int64_t{1} << 40) + 3)};
  const bool wide = type[1] == 'l';
  ByteVector bytes;
  for (size_t i = 0; i < 4; ++i) {
    const int64_t value = wide ? longs[i] : values[i];
    for (size_t byte = 0; byte < (wide ? 8u : 4u); ++byte) bytes.push_back(static_cast<uint8_t>(value >> (8 * byte)));
  }
  return HostTensor::from_storage({type, {1, 1, 2, 2}}, bytes);
}

TEST(Nop, CopiesIntegersExactly) {
  for (const char* type : {"fi", "fl"}) {
    const HostTensor in = long_integers(type);
    for (const std::string name : {"Nop", "*Nop", "*Nop_512b", "*Nop_Crouton"}) {
      EXPECT_EQ(run_op(name + "@t*2", {in.spec()}, {in}).output().storage(), in.storage()) << name << " " << type;
    }
    EXPECT_EQ(run_op(std::string("*Nop.opt@") + type + "*2", {in.spec()}, {in}).output().storage(), in.storage());
    EXPECT_EQ(duplicate({in.spec(), in.spec()}, in).outputs[1].storage(), in.storage()) << type;
  }
}

TEST(Nop, PassesThroughAFloatBetweenEncodings) {
  const HostTensor odd = word(16777217);
  EXPECT_THAT(run_op("Nop@t*2", {{"ff", odd.dims()}}, {odd}).output().values(), ElementsAre(16777216));
}

TEST(Nop, TakesAnyLayoutsOfRankFour) {
  const auto in = HostTensor::random({"CB", {2, 3, 9, 33}, {}, {0, 2, 5, 0}}, 1);
  // Both shapes hold 1782 elements. The last two sizes trade places but the flat order stays, so
  // nothing is transposed.
  EXPECT_EQ(run_op("Nop@t*2", {{"fB", {1, 6, 33, 9}}}, {in}).output().codes(), in.codes());

  const LogCapture log;
  const auto deep = HostTensor::random({"f5B", {1, 1, 1, 1, 2}}, 2);
  EXPECT_NE(run_op("Nop@t*2", {deep.spec()}, {deep}).status, 0);
  EXPECT_TRUE(log.contains("rank not 4"));
}

TEST(NullRequant, EveryVariantKeepsTheBitsAndRefusesASmallerOutput) {
  const auto variants = variants_matching(R"((NullRequant(_updateable)?|\*Nop\.opt)@.*)");
  EXPECT_EQ(variants.size(), 14u);
  for (const Variant& variant : variants) {
    Dims dims = variant.types[0][1] == '5' ? Dims{2, 2, 3, 4, 5} : Dims{2, 3, 4, 5};
    const auto in = HostTensor::random({variant.types[1], dims}, 3);
    // dims is captured by reference, so the second call, made after the last dimension has shrunk,
    // describes a smaller output. The offset and scale differ from the input's, which shows that
    // the bits are not requantized.
    const auto out = [&] { return TensorSpec{variant.types[0], dims, {128, 0.5f}}; };
    EXPECT_EQ(run_op(variant.signature, {out()}, {in}).output().storage(), in.storage()) << variant.signature;
    --dims.back();
    EXPECT_EQ(run_op(variant.signature, {out()}, {in}).status, kShapeMismatch) << variant.signature;
  }
}

TEST(LayoutBridge, EveryVariantKeepsEveryElement) {
  const auto variants = variants_matching("((to|from)_AR.|crt_to_[a-z0-9]*|[a-z0-9]*_to_crt)@.*");
  EXPECT_EQ(variants.size(), 10u);
  const Dims dims = {2, 3, 9, 40};
  for (const Variant& variant : variants) {
    const auto in = HostTensor::random(variant.operand(1, dims, {9, 0.3f}, {0, 1, 3, 0}), 4);
    const TensorSpec out = variant.operand(0, dims, {9, 0.3f}, {0, 2, 1, 0});
    EXPECT_EQ(run_op(variant.signature, {out}, {in}).output().codes(), in.codes()) << variant.signature;
    // 2 * 3 * 8 * 45 is 2160 elements, as many as the input has, so the refusal rests on the
    // dimensions.
    EXPECT_EQ(run_op(variant.signature, {variant.operand(0, {2, 3, 8, 45})}, {in}).status, kShapeMismatch);
  }
}

TEST(LayoutBridge, Requantizes) {
  const auto in = HostTensor::from_codes({"cB", {1, 1, 2, 1}, {128, 1}}, {200, 100});
  // 200 - 128 is 72, and 100 - 128 is -28, which an unsigned byte with offset 0 limits to 0.
  EXPECT_THAT(run_op("crt_to_qu8@fB.cB", {{"fB", in.dims()}}, {in}).output().codes(), ElementsAre(72, 0));
}

TEST(Duplicate, ConvertsIntoEveryOutputAtTheSameCoordinates) {
  const auto in = HostTensor::from_values({"ff", {1, 1, 2, 2}}, {1, -2, 3.25, 4});
  // The fb output has a third column with no source coordinate, and it must keep the poison it
  // held before the run. In the CB output 3.25 gives 3.25 / 0.5 + 10 = 16.5 and is expected as 16.
  const OpRun run = duplicate({in.spec(), {"CB", in.dims(), {10, 0.5f}}, {"fb", {1, 1, 2, 3}}}, in);
  constexpr int8_t kUntouched = static_cast<int8_t>(kPoison);
  EXPECT_EQ(run.outputs[0].codes(), in.codes());
  EXPECT_THAT(run.outputs[1].codes(), ElementsAre(12, 6, 16, 18));
  EXPECT_THAT(run.outputs[2].codes(), ElementsAre(1, -2, kUntouched, 3, 4, kUntouched));

  EXPECT_EQ(duplicate({}, in).status, 0);
  // The count of four matches, but the input's second row has no place in this output.
  EXPECT_EQ(duplicate({in.spec(), {"ff", {1, 1, 1, 4}}}, in).status, kShapeMismatch);
}

TEST(Duplicate, TakesAllDimensionsOfAnyRank) {
  const auto in = HostTensor::random({"f5B", {2, 3, 2, 2, 3}}, 5);
  EXPECT_EQ(duplicate({in.spec().as("f5f")}, in).output().values(), in.values());
  // Both tensors hold 72 elements; it is the rank that differs.
  EXPECT_EQ(duplicate({{"fB", {2, 3, 2, 6}}}, in).status, kShapeMismatch);
}

TEST(Sink, TakesAnyTensor) {
  EXPECT_EQ(run_op("Sink@t", {}, {HostTensor::random({"cH", {1, 2, 3, 4}}, 6)}).status, 0);
  EXPECT_EQ(run_op("SinkRegistryTest_sinkTest@t", {}, {HostTensor::shape({1, 2})}).status, 0);
}

}  // namespace
}  // namespace vrek::testing
