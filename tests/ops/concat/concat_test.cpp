/*
 * Joins random parts with the concat ops and compares the result with codes worked out from the
 * part lengths. check_joins picks variants by pattern and hands each Join to check_join, which
 * builds the axis operand and the parts, runs the op through run_variadic and, for the first join,
 * also tries outputs one too long and one too short. The axis is input 0 and the parts follow it,
 * so part p is input 1 + p. The later tests cover requantization, refused shapes and their log
 * lines, packed weights and stacking.
 */
#include <gmock/gmock.h>

#include <numeric>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace {

constexpr Quantization kQuant = {5, 0.25f};

// Signatures name a fixed number of parts while the joins here pass from one to twenty, hence the
// variadic flag.
OpRun run_variadic(const std::string& signature, const std::vector<TensorSpec>& outputs,
                   const std::vector<HostTensor>& inputs) {
  return run_op(signature, outputs, inputs, {.variadic = true});
}

struct Join {
  // The entry at `axis` is overwritten, first with the length of each part and then with their
  // sum.
  Dims dims;  // but for the axis
  int32_t axis;
  // One length per part, in order. A length of 0 is allowed and stands for an empty part.
  Dims lengths;
  Dims in_pad = {};
  Dims out_pad = {};
};

void check_join(const Variant& variant, const Join& join, bool tries_other_sizes) {
  Dims dims = join.dims;
  // The single-height forms do not read the axis.
  std::vector<HostTensor> inputs = {HostTensor::scalar(variant.signature.starts_with("Concat_1h") ? 3 : join.axis)};
  for (const uint32_t length : join.lengths) {
    dims[join.axis] = length;
    // The seed is the part's position among the inputs, so parts hold different data and swapping
    // two of them shows.
    inputs.push_back(HostTensor::random(variant.operand(2, dims, kQuant, join.in_pad), inputs.size()));
  }
  dims[join.axis] = std::reduce(join.lengths.begin(), join.lengths.end());
  std::vector<double> expected;
  // Finds the source of an output element by taking off part lengths until the index falls inside
  // a part. With lengths {2, 0, 3, 30}, index 4 becomes 2, stays 2 across the empty part and ends
  // as element 2 of part 2.
  for_each_index(dims, [&](Index index) {
    size_t part = 0;
    while (index[join.axis] >= static_cast<int>(join.lengths[part])) index[join.axis] -= join.lengths[part++];
    expected.push_back(inputs[1 + part].code(index));
  });

  const OpRun run = run_variadic(variant.signature, {variant.operand(0, dims, kQuant, join.out_pad)}, inputs);
  SCOPED_TRACE(variant.signature + " along " + std::to_string(join.axis) + ::testing::PrintToString(join.lengths));
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(run.output().codes() == expected);

  if (!tries_other_sizes) return;
  // The generic form gives a larger output the joined sizes; every form refuses a smaller one.
  ++dims[join.axis];
  const int32_t larger = variant.types[0] == "t" ? 0 : kShapeMismatch;
  EXPECT_EQ(run_variadic(variant.signature, {variant.operand(0, dims)}, inputs).status, larger);
  // The axis was one too long, so taking off 2 leaves it one short of the sum. A join tried this
  // way needs a sum of at least 2, or no elements would be left.
  dims[join.axis] -= 2;
  EXPECT_EQ(run_variadic(variant.signature, {variant.operand(0, dims)}, inputs).status, kShapeMismatch);
}

void check_joins(const char* expression, size_t count, const std::vector<Join>& joins) {
  const LogCapture quiet;
  const std::vector<Variant> variants = variants_matching(expression);
  EXPECT_EQ(variants.size(), count);
  for (const Variant& variant : variants) {
    // The first join goes to each matching variant together with the wrong sizes. The rest are
    // skipped where the output type starts with a capital, so CB gets one join and cB gets them
    // all.
    check_join(variant, joins.front(), true);
    // A variant in VTCM runs the code of its twin.
    if (std::isupper(variant.types[0][0])) continue;
    for (const Join& join : std::span(joins).subspan(1)) check_join(variant, join, false);
  }
}

TEST(Concat, EveryVariantJoinsAlongEveryAxis) {
  const Dims dims = {2, 3, 9, 33};
  // The pattern leaves out signatures that contain a 5 or an X, which are the rank-five and packed
  // forms tested below. Among the depth joins, {32, 5, 27, 3} fills one block of 32 channels,
  // fills a second with 5 + 27 and begins a third.
  check_joins("Concat@[^5X]*", 35,
              {{dims, 0, {1, 2}},
               {dims, 1, {5, 7, 1}},
               {dims, 1, {5, 7}, {0, 2, 3, 0}},
               {dims, 1, {5, 7}, {1, 10, 8, 3}},
               {dims, 2, {2, 0, 3, 30}},
               {dims, 2, {3, 3}, {0, 3, 5, 0}, {0, 1, 1, 1}},
               {{2, 9, 9, 1}, 3, {20, 40}},
               {dims, 3, {32, 5, 27, 3}},
               {dims, 3, {20, 40}, {0, 3, 5, 0}},
               {dims, 3, {20, 20}},  // the second part spills into a block of channels of its own
               {dims, 3, {8, 8}},
               {dims, 3, {8, 8}, {}, {0, 3, 5, 0}},
               {dims, 3, {1}},
               {dims, 3, {1, 1}},
               {dims, 3, {1, 1, 1}},
               {dims, 3, {1, 1, 1, 1}},
               {{1, 2, 2, 2}, 3, Dims(5, 1)}});
}

TEST(Concat, RankFiveJoinsAlongEveryAxis) {
  const Dims dims = {2, 3, 4, 5, 6};
  // The pattern wants a 5 as the second character of the output type, as in f5B.
  check_joins("Concat@.5.*", 10, {{dims, 0, {2, 3}}, {dims, 2, {1, 4}}, {dims, 3, {1, 1}}, {dims, 4, {1, 1, 1}}});
}

TEST(Concat, TheSingleHeightFormsJoinRowsEvenBeyondOneBlock) {
  const Dims dims = {2, 1, 35, 40};
  // These variants are handed 3 as their axis although the parts are joined along axis 1. The last
  // join makes 6 + 7 = 13 rows.
  check_joins("Concat_1h@.*", 10, {{dims, 1, {1, 1}, {0, 2, 0, 0}}, {dims, 1, {3, 0, 2}}, {dims, 1, {6, 7}}});
}

TEST(Concat, RowsMayBeLongerAndPartsMoreThanTheDmaRingHolds) {
  // 70000 elements in a row are more than a 16-bit count can hold (65535), and the second join
  // brings twenty parts.
  check_joins("Concat@fB.*", 1, {{{1, 2, 1, 1}, 2, {70000, 3}}, {{1, 2, 1, 300}, 2, Dims(20, 1)}});
}

TEST(Concat, AShallowPairClearsTheRestOfItsBlock) {
  const HostTensor part = HostTensor::random({"cH", {1, 2, 2, 8}}, 1);
  const OpRun run = run_variadic("Concat@cH.t.cH*2", {{"cH", {1, 2, 2, 16}}}, {HostTensor::scalar(3), part, part});
  // The output has 16 channels, so 16 and 31 are the first and last channels of the block beyond
  // them. They must read 0, not leftovers.
  for (const int channel : {16, 31}) EXPECT_EQ(run.output().code({0, 1, 1, channel}), 0);
}

// Every form requantizes a part in another encoding than the output's; the blocked forms take the reference for it,
// which says so.
TEST(Concat, PartsInAnotherEncodingAreRequantized) {
  const struct {
    std::string signature, type;
    // Cut towards zero: 2.9 is axis 2, and -0.5 is axis 0 rather than an error.
    float axis;
    std::vector<double> expected;
    // A null pointer means that the log must not mention the reference at all.
    const char* logged_type;
  } cases[] = {
      {"Concat@t*4", "fH", 2.9f, {20, 65535}, "axis: 2 GraphStatus concat_va_reference(TType &, size_t"},
      {"Concat@W1H.t.W1H*2", "W1H", 1, {20, 65535}, "[TType = ConcreteTensor<Tdefs::QUint16H1WideCrouton>]"},
      {"Concat@cH.t.cH*2", "cH", -0.5f, {20, 65535}, "[TType = ConcreteTensor<Tdefs::QUint16Crouton>]"},
      {"Concat@cH.t.cH*2", "cH", 2, {20, 65535}, "[TType = ConcreteTensor<Tdefs::QUint16Crouton>]"},
      {"Concat@fH.t.fH*2", "fH", 0, {20, 65535}, nullptr},
  };
  for (const auto& [signature, type, axis, expected, logged_type] : cases) {
    const TensorSpec in{type, {1, 1, 1, 1}};
    // At step 0.5 code 10 becomes 20, while 40000 would become 80000 and saturates to 65535.
    TensorSpec out{type, in.dims, {0, 0.5f}};
    out.dims[static_cast<int>(axis)] = 2;
    const LogCapture log;
    const OpRun run =
        run_variadic(signature, {out},
                     {HostTensor::scalar(axis), HostTensor::from_codes(in, {10}), HostTensor::from_codes(in, {40000})});
    EXPECT_EQ(run.output().codes(), expected) << signature;
    EXPECT_EQ(log.contains(logged_type ? logged_type : "reference"), logged_type != nullptr) << log.text();
  }
}

TEST(Concat, IntegersTooLongForAFloatComeThroughWhole) {
  // 2^24 + 1 = 16777217 is the first whole number a float cannot hold; a detour through float
  // would return 16777216.
  const HostTensor part = HostTensor::from_codes({"fl", {1, 1, 1, 1}}, {(1 << 24) + 1});
  const LogCapture quiet;
  const OpRun run = run_variadic("Concat@fl.t.fl*2", {part.spec()}, {HostTensor::scalar(0), part});
  EXPECT_EQ(run.output().codes(), part.codes());
}

TEST(Concat, RefusesPartsThatDifferAndAxesThatDoNotExist) {
  const LogCapture log;
  const HostTensor part({"cB", {1, 2, 2, 2}}), taller({"cB", {1, 3, 2, 2}}), more({"cB", {2, 2, 2, 2}});
  const auto join = [&](int32_t axis, const HostTensor& last) {
    // The output's 6 channels are three parts of 2, so an axis of 3 with a matching last part
    // would succeed and each refusal below has a single cause.
    return run_variadic("Concat@cB.t.cB*2", {{"cB", {1, 2, 2, 6}}}, {HostTensor::scalar(axis), part, part, last})
        .status;
  };
  EXPECT_EQ(join(-1, part), kShapeMismatch);
  EXPECT_EQ(join(4, part), kShapeMismatch);
  EXPECT_EQ(join(3, taller), kShapeMismatch);
  // Parts are counted from 0 without the axis operand, so the last of the three is tensor 2. The
  // text is matched as a whole, so rewording the message breaks this test.
  EXPECT_TRUE(log.contains("concat:374::ERROR:Oops, tensor 2 has mismatched dim 1 (indim=3 outdim=2)"));
  EXPECT_EQ(join(3, more), kShapeMismatch);
  EXPECT_TRUE(log.contains("concat:374::ERROR:Oops, tensor 2 has mismatched dim 0 (indim=2 outdim=1)"));
  // An axis past the last, even where the parts and the output agree on every axis there is.
  EXPECT_EQ(run_variadic("Concat@cB.t.cB*2", {{"cB", {1, 2, 2, 2}}}, {HostTensor::scalar(4), part}).status,
            kShapeMismatch);

  run_variadic("Concat@f5B.t.f5B*2", {{"f5B", {2, 1, 1, 1, 2}}},
               {HostTensor::scalar(0), HostTensor({"f5B", {1, 1, 1, 1, 2}}), HostTensor({"f5B", {1, 1, 1, 1, 3}})});
  // The join is along axis 0, so axis 4 has to agree, and 3 differs from 2.
  EXPECT_TRUE(log.contains("concat:970::ERROR:Oops, tensor 1 has mismatched dim 4 (indim=3 outdim=2)"));
}

TEST(Concat, PackedWeightsAppendTheirStorage) {
  const HostTensor first = HostTensor::random({"Xpe", {1, 1, 4, 32}}, 1), second = HostTensor::random(first.spec(), 2);
  // Compares raw bytes, not codes: the second part's storage must follow the first's without a gap
  // or reordering.
  ByteVector expected = first.storage();
  expected.insert(expected.end(), second.storage().begin(), second.storage().end());
  const OpRun run =
      run_variadic("Concat@Xpe.t.Xpe*2", {{"Xpe", {1, 1, 4, 64}}}, {HostTensor::scalar(3), first, second});
  EXPECT_EQ(run.output().storage(), expected);
}

TEST(ConcatDim, StacksEqualPartsWhateverTheAxis) {
  const LogCapture quiet;
  const std::vector<Variant> variants = variants_matching("ConcatDim@.*");
  EXPECT_EQ(variants.size(), 9u);
  for (const Variant& variant : variants) {
    const TensorSpec out{variant.types[0] == "t" ? "f5f" : variant.types[0], {3, 2, 2, 2, 3}};
    // The axis operand says 3, yet the parts are stacked along a new first axis of size 3.
    std::vector<HostTensor> inputs = {HostTensor::scalar(3)};
    std::vector<double> expected;
    for (uint32_t seed = 0; seed < 3; ++seed) {
      // The codes are copied out at once, because the reference from emplace_back does not survive
      // a later growth of the vector.
      const auto codes = inputs.emplace_back(HostTensor::random(variant.operand(2, {2, 2, 2, 3}), seed)).codes();
      expected.insert(expected.end(), codes.begin(), codes.end());
    }
    EXPECT_EQ(run_variadic(variant.signature, {out}, inputs).output().codes(), expected) << variant.signature;
    // The first two parts still fit. The last one has 1 in place of 2 on its third axis, and that
    // alone fails the op.
    inputs.back() = HostTensor(variant.operand(2, {2, 2, 1, 3}));
    EXPECT_EQ(run_variadic(variant.signature, {out}, inputs).status, kShapeMismatch) << variant.signature;
  }
}

}  // namespace
}  // namespace vrek::testing
