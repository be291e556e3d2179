#include <gmock/gmock.h>

#include <cmath>
#include <optional>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace scatter_elements_cases {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr int32_t kUnexpectedAxis = kivra::to_result(kivra::GraphStatus::Failed);

enum class Reduction { kReplace, kAdd, kMultiply, kMaximum };

bool has_scratch(const Variant& variant) { return variant.types.size() == 7; }

// The reduction of a form, given the reduction code that the test passes.
Reduction reduction_of(const Variant& variant, int32_t code) {
  const std::string& name = variant.signature;
  if (name.starts_with("ScatterElements_add@")) return Reduction::kAdd;
  if (name.starts_with("ScatterElements_mul@")) return Reduction::kMultiply;
  if (name.starts_with("ScatterElements_max@") || name.starts_with("ScatterElements_opt_Scratch")) {
    return Reduction::kMaximum;
  }
  if (name.starts_with("ScatterElements_opt_q32")) return Reduction::kAdd;
  if (name.starts_with("ScatterElements_i32_opt")) return code == 1 ? Reduction::kAdd : Reduction::kReplace;
  if (name.starts_with("ScatterElements_i32_m")) return code == 2 ? Reduction::kMultiply : Reduction::kMaximum;
  return Reduction::kReplace;
}

// The reduction codes worth passing to a form: those that change what it does.
std::vector<int32_t> codes_for(const Variant& variant) {
  if (variant.signature.starts_with("ScatterElements_i32_opt")) return {0, 1, 2};
  if (variant.signature.starts_with("ScatterElements_i32_m")) return {2, 3};
  return {0};
}

std::vector<Variant> scatter_forms() {
  std::vector<Variant> found = variants_matching("ScatterElements[_A-Za-z0-9.^]*@.*");
  std::erase_if(found, [](const Variant& v) { return v.types.size() < 6; });
  return found;
}

// An operand of a form: "any tensor" becomes 16-bit data or int32 indices and scalars.
TensorSpec operand_of(const Variant& variant, size_t index, Dims dims) {
  const size_t first_input = has_scratch(variant) ? 2 : 1;
  const size_t role = index < first_input ? 0 : index - first_input + 1;  // 0 out, 1 data, 2 indices, 3 updates, ...
  if (variant.types[index] == "t") return {role == 0 || role == 1 || role == 3 ? "fH" : "fi", std::move(dims)};
  return variant.operand(index, std::move(dims));
}

struct Case {
  Dims data, updates;
  int32_t axis;
  std::vector<int32_t> indices;
};

const Case kCases[] = {
    // Along the width of [1, 2, 3, 4]: -1 skips, 3 lies beyond the axis, (0, 0, 1, 0) is hit twice.
    {{1, 2, 3, 4}, {1, 2, 2, 4}, 2, {1, -1, 2, 0, 1, 1, 3, 2, 0, 2, 1, -1, 2, 0, 0, 1}},
    // Reversed along the depth.
    {{1, 1, 1, 4}, {1, 1, 1, 4}, 3, {3, 2, 1, 0}},
    // Along the batch, every index -1.
    {{2, 1, 2, 2}, {1, 1, 2, 2}, 0, {-1, -1, -1, -1}},
    // Along the height, both updates of a column on one row.
    {{1, 3, 1, 2}, {1, 2, 1, 2}, 1, {2, 0, 2, 0}},
};

// What the form computes, as a plain sequential model on whole numbers.
std::vector<double> expected_of(const Case& test, const std::vector<double>& data, const std::vector<double>& updates,
                                Reduction reduction) {
  std::vector<double> out = data;
  const Dims& d = test.data;
  const Dims& u = test.updates;
  size_t position = 0;
  for (uint32_t b = 0; b < u[0]; ++b)
    for (uint32_t h = 0; h < u[1]; ++h)
      for (uint32_t w = 0; w < u[2]; ++w)
        for (uint32_t c = 0; c < u[3]; ++c, ++position) {
          std::array<int64_t, 4> at = {b, h, w, c};
          const int32_t index = test.indices[position];
          if (index < 0 || index >= int32_t(d[size_t(test.axis)])) continue;
          at[size_t(test.axis)] = index;
          double& target = out[size_t(((at[0] * d[1] + at[1]) * d[2] + at[2]) * d[3] + at[3])];
          const double update = updates[position];
          target = reduction == Reduction::kAdd        ? target + update
                   : reduction == Reduction::kMultiply ? target * update
                   : reduction == Reduction::kMaximum  ? std::max(target, update)
                                                       : update;
        }
  return out;
}

std::vector<HostTensor> inputs_of(const Variant& variant, const Case& test, int32_t code) {
  const size_t first = has_scratch(variant) ? 2 : 1;
  std::vector<double> data(TensorSpec{"fi", test.data}.element_count()), updates(test.indices.size());
  for (size_t i = 0; i < data.size(); ++i) data[i] = double(i % 23);
  for (size_t i = 0; i < updates.size(); ++i) updates[i] = double(1 + (i * 5) % 3);
  return {HostTensor::from_codes(operand_of(variant, first, test.data), data),
          HostTensor::from_codes(operand_of(variant, first + 1, test.updates),
                                 std::vector<double>(test.indices.begin(), test.indices.end())),
          HostTensor::from_codes(operand_of(variant, first + 2, test.updates), updates),
          HostTensor::from_codes(operand_of(variant, first + 3, {1, 1, 1, 1}), {double(test.axis)}),
          HostTensor::from_codes(operand_of(variant, first + 4, {1, 1, 1, 1}), {double(code)})};
}

std::vector<TensorSpec> outputs_of(const Variant& variant, const Dims& dims) {
  std::vector<TensorSpec> outputs = {operand_of(variant, 0, dims)};
  if (has_scratch(variant)) outputs.push_back(variant.operand(1, {1, 1, 1, 32}));
  return outputs;
}

TEST(ScatterElements, EveryFormSkipsBadIndicesAndCombinesDuplicatesInOrder) {
  EXPECT_EQ(scatter_forms().size(), 109u);
  for (const Variant& variant : scatter_forms()) {
    for (const int32_t code : codes_for(variant)) {
      for (const Case& test : kCases) {
        const std::vector<HostTensor> inputs = inputs_of(variant, test, code);
        const OpRun run = run_op(variant.signature, outputs_of(variant, test.data), inputs);
        ASSERT_EQ(run.status, 0) << variant.signature;
        EXPECT_EQ(run.output().codes(),
                  expected_of(test, inputs[0].codes(), inputs[2].codes(), reduction_of(variant, code)))
            << variant.signature << " reduction code " << code << " axis " << test.axis;
      }
    }
  }
}

TEST(ScatterElements, AnAxisOutsideZeroToThreeIsRefusedBeforeAnyWrite) {
  for (const Variant& variant : scatter_forms()) {
    for (const int32_t axis : {4, -1}) {
      Case test = kCases[1];
      test.axis = axis;
      const OpRun run = run_op(variant.signature, outputs_of(variant, test.data), inputs_of(variant, test, 0));
      EXPECT_EQ(run.status, kUnexpectedAxis) << variant.signature;
      EXPECT_THAT(run.output().storage(), Each(kPoison)) << variant.signature;
    }
  }
}

HostTensor codes_of(const TensorSpec& spec, std::vector<double> codes) {
  return HostTensor::from_codes(spec, std::move(codes));
}

HostTensor int_tensor(Dims dims, std::vector<double> values) {
  return codes_of({"fi", std::move(dims)}, std::move(values));
}

// The real-valued forms convert every value to the output's encoding after each step.
TEST(ScatterElementsReference, RequantizesTheDataAndRoundsAfterEachCombination) {
  // 8-bit data of step 0.5 and offset 3 into an output of step 0.25: untouched codes become 2 (q - 3), clamped at 0.
  const HostTensor data = codes_of({"fB", {1, 1, 1, 4}, {3, 0.5f}}, {1, 3, 10, 200});
  const HostTensor updates = codes_of({"fB", {1, 1, 1, 2}, {0, 0.6f}}, {1, 1});
  const HostTensor indices = int_tensor({1, 1, 1, 2}, {1, 1});
  const OpRun replaced = run_op("ScatterElements@fB*2.fi.fB.fi*2", {{"fB", {1, 1, 1, 4}, {0, 0.25f}}},
                                {data, int_tensor({1, 1, 1, 2}, {-1, -1}), updates, int_tensor({1, 1, 1, 1}, {3}),
                                 int_tensor({1, 1, 1, 1}, {0})});
  ASSERT_EQ(replaced.status, 0);
  EXPECT_THAT(replaced.output().codes(), ElementsAre(0, 0, 14, 255));
  // Each sum is rounded: 0 + 0.6 stores 1, then 1 + 0.6 stores 2, where one rounding of 1.2 would store 1.
  const OpRun added = run_op("ScatterElements_add@fB*2.fi.fB.fi*2", {{"fB", {1, 1, 1, 4}}},
                             {codes_of({"fB", {1, 1, 1, 4}}, {5, 0, 5, 5}), indices, updates,
                              int_tensor({1, 1, 1, 1}, {3}), int_tensor({1, 1, 1, 1}, {0})});
  ASSERT_EQ(added.status, 0);
  EXPECT_THAT(added.output().codes(), ElementsAre(5, 2, 5, 5));
  // A NaN in the output gives way to the update.
  const OpRun largest = run_op("ScatterElements_max@t*2.fi.t.fi*2", {{"ff", {1, 1, 1, 2}}},
                               {HostTensor::from_values({"ff", {1, 1, 1, 2}}, {std::nan(""), 1}),
                                int_tensor({1, 1, 1, 1}, {0}), HostTensor::from_values({"ff", {1, 1, 1, 1}}, {2.5}),
                                int_tensor({1, 1, 1, 1}, {3}), int_tensor({1, 1, 1, 1}, {0})});
  ASSERT_EQ(largest.status, 0);
  EXPECT_THAT(largest.output().values(), ElementsAre(2.5, 1));
}

TEST(ScatterElementsMaximum, RequantizesDataAndUpdatesInFixedPoint) {
  // Data of step 0.5 and offset 10 and updates of step 1 into an output of step 0.25: a code q of data becomes
  // 2 (q - 10), an update u becomes 4 u, and the larger stays.
  struct Form {
    const char* signature;
    const char *data, *indices, *updates;
  } const forms[] = {{"ScatterElements_opt_Scratch@FH.Fi.fH.fi.fH.fi*2", "fH", "fi", "fH"},
                     {"ScatterElements_opt_Scratch^010@FH.Fi.FH.Fi.FH.fi*2", "FH", "Fi", "FH"}};
  for (const auto& [signature, data, indices, updates] : forms) {
    const OpRun run =
        run_op(signature, {{"FH", {1, 1, 1, 4}, {0, 0.25f}}, {"Fi", {1, 1, 1, 32}}},
               {codes_of({data, {1, 1, 1, 4}, {10, 0.5f}}, {14, 14, 11, 5}),
                codes_of({indices, {1, 1, 1, 3}}, {0, 1, 3}), codes_of({updates, {1, 1, 1, 3}, {0, 1}}, {1, 3, 70}),
                int_tensor({1, 1, 1, 1}, {3}), int_tensor({1, 1, 1, 1}, {0})});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_THAT(run.output().codes(), ElementsAre(8, 12, 2, 280)) << signature;
  }
}

TEST(ScatterElementsVector, StridesBeyondSixteenBitsPlaceUpdatesOnBothRevisions) {
  // An output with D2 x D3 = 65,536: along the height, update (0, 0, 0, k) lands on element 65,536 + k.
  for (const char* signature : {"ScatterElements_opt@FH*2.fi.FH.fi*2", "ScatterElements_opt^010@FH*2.fi.FH.fi*2",
                                "ScatterElements_i32_opt^010@Fi*2.fi.Fi.fi*2"}) {
    const std::string type = std::string(signature).find("i32") != std::string::npos ? "Fi" : "FH";
    const Dims dims = {1, 2, 256, 256};
    const OpRun run = run_op(
        signature, {{type, dims}},
        {HostTensor::from_codes({type, dims}, std::vector<double>(2 * 65536, 7)), int_tensor({1, 1, 1, 2}, {1, 1}),
         codes_of({type, {1, 1, 1, 2}}, {100, 200}), int_tensor({1, 1, 1, 1}, {1}), int_tensor({1, 1, 1, 1}, {0})});
    ASSERT_EQ(run.status, 0) << signature;
    const std::vector<double> codes = run.output().codes();
    EXPECT_EQ(codes[65536], 100) << signature;
    EXPECT_EQ(codes[65537], 200) << signature;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 7.0), 2 * 65536 - 2) << signature;
  }
}

TEST(ScatterElementsVector, Int32ProductsWrapAndOtherCodesTakeTheMaximum) {
  // Data 65,536 and 3 at two targets; updates 65,537 and -5: the product keeps its low 32 bits.
  const auto run = [](int32_t reduction) {
    return run_op("ScatterElements_i32_mul_opt_Scratch@Fi*3.fi.Fi.fi*2", {{"Fi", {1, 1, 1, 2}}, {"Fi", {1, 1, 1, 32}}},
                  {codes_of({"Fi", {1, 1, 1, 2}}, {65536, 3}), int_tensor({1, 1, 1, 2}, {0, 1}),
                   codes_of({"Fi", {1, 1, 1, 2}}, {65537, -5}), int_tensor({1, 1, 1, 1}, {3}),
                   int_tensor({1, 1, 1, 1}, {double(reduction)})});
  };
  const OpRun product = run(2), largest = run(3);
  ASSERT_EQ(product.status, 0);
  EXPECT_THAT(product.output().codes(), ElementsAre(65536, -15)) << "65,536 x 65,537 = 2^32 + 65,536";
  ASSERT_EQ(largest.status, 0);
  EXPECT_THAT(largest.output().codes(), ElementsAre(65537, 3));
}

TEST(ScatterElementsVector, TheOffsetFreeSumTakesTheDataOffsetOffEveryTerm) {
  // Data and updates at zero offset 10: the output starts as data - 10 and each update adds update - 10.
  for (const char* signature :
       {"ScatterElements_opt_q32@Fs*2.fi.fs.fi*2", "ScatterElements_opt_q32^010@fs*2.fi.fs.fi*2"}) {
    const std::string text = signature;
    const std::string out_type = text.substr(text.find('@') + 1, 2);
    const OpRun run =
        run_op(signature, {{out_type, {1, 1, 1, 3}, {0, 0.5f}}},
               {codes_of({out_type, {1, 1, 1, 3}, {10, 0.5f}}, {15, 10, 30}), int_tensor({1, 1, 1, 3}, {0, 0, 2}),
                codes_of({"fs", {1, 1, 1, 3}, {10, 0.5f}}, {12, 20, 9}), int_tensor({1, 1, 1, 1}, {3}),
                int_tensor({1, 1, 1, 1}, {0})});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_THAT(run.output().codes(), ElementsAre(17, 0, 19)) << signature;
  }
}

TEST(ScatterElementsConversions, WidenNarrowAndRequantize) {
  struct Case {
    const char* name;
    std::string out_type, in_type;
    Quantization out_quant, in_quant;
    std::vector<double> in, out;
  } const cases[] = {
      {"16to8", "B", "H", {}, {}, {300, 255, 0}, {44, 255, 0}},
      {"8to16", "H", "B", {}, {}, {200, 0}, {200, 0}},
      {"16to32", "s", "H", {}, {}, {65535, 3}, {65535, 3}},
      // A ratio of 0.25: 7 is 1.75, rounded for 16 bits and cut for 8; the offset follows, then the range.
      {"32to16", "H", "s", {5, 1}, {0, 0.25f}, {7, -100, 400000}, {7, 0, 65535}},
      {"32to8", "B", "s", {5, 1}, {0, 0.25f}, {7, -6, -30, 2000}, {6, 3, 0, 255}},
      // A ratio above 1 takes the shift: 3 x 2.5.
      {"32to16", "H", "s", {0, 1}, {0, 2.5f}, {3, 1000}, {8, 2500}},
      // A ratio of 1 takes no shift and the multiplier 2^31 - 1, so a cut loses one from every positive sum.
      {"32to8", "B", "s", {5, 1}, {0, 1}, {7, 0, -1}, {11, 5, 4}},
      // The multiplier of 0.001 is 2^31 x 0.001 = 2,147,483.75 rounded to 2,147,484, which takes 49,999,492 to 50,000.
      {"32to16", "H", "s", {0, 1}, {0, 0.001f}, {49999492}, {50000}},
  };
  for (const Case& test : cases) {
    const std::vector<Variant> variants =
        variants_matching((std::string("ScatterElements\\.") + test.name + "(\\^010)?@.*").c_str());
    EXPECT_EQ(variants.size(), std::string(test.name).starts_with("32") ? 8u : 4u) << test.name;
    for (const Variant& variant : variants) {
      const uint32_t n = uint32_t(test.in.size());
      const OpRun run = run_op(variant.signature, {{variant.types[0], {1, 1, 1, n}, test.out_quant}},
                               {codes_of({variant.types[1], {1, 1, 1, n}, test.in_quant}, test.in)});
      ASSERT_EQ(run.status, 0) << variant.signature;
      EXPECT_EQ(run.output().codes(), test.out) << variant.signature;
    }
  }
}

}  // namespace scatter_elements_cases
}  // namespace vrek::testing
