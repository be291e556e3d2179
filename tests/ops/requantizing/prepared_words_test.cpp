// The ops that the walk of the registry excludes because they read their quantized operands as words, whose steps and
// zeros come as operands of their own: a later convolution's activation tables and bias tables from bias sums and
// weight codes, the regular suppression (which does not read its operand of the scores' type) and the paddings of a
// bias. A row runs each variant with its quantized operands under encodings over the domain (zeros at 0, far inside
// the words and of either sign; steps from 2^-20 to 243 that cannot hold 1) and shows that the words it writes are the
// same under every one.
#include <gmock/gmock.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace prepared_words {

const Quantization kEncodings[] = {{0, 1}, {12345, 0.6f}, {-70000, 0x1p-20f}, {1, 243}, {-1, 0.77f * 0x1p-7f}};

HostTensor row(const std::string& type, std::vector<double> codes, uint32_t count = 0, Quantization q = {}) {
  if (count != 0) codes.resize(count);
  return HostTensor::from_codes({type, {1, 1, 1, static_cast<uint32_t>(codes.size())}, q}, codes);
}
HostTensor integer(int32_t value) { return HostTensor::scalar(value); }
HostTensor real(float value) { return HostTensor::scalar(value); }
const double kUnityMarker = std::bit_cast<float>(0x3F7FFFFF);

// A variant's operands under one encoding of its quantized ones, and the sizes of its outputs.
struct Case {
  std::vector<TensorSpec> outputs;
  std::vector<HostTensor> inputs;
};

struct Family {
  const char* name;
  const char* pattern;
  Case (*make)(const Variant& variant, Quantization q);
};

// The bias sums of three channels, their sum steps, and the output's encoding; then what each activation adds.
Case activation_tables(const Variant& variant, Quantization q) {
  const std::string& name = variant.signature;
  const bool wide = name.find("16b") != std::string::npos;
  const size_t extra = variant.types.size() - 3;  // operands after the bias sums
  const uint32_t words = wide ? 64 : 2;
  std::vector<HostTensor> inputs = {row(variant.types.at(2), {-2, 300}, 0, q), row("ff", {0x1p-10, 0x1p-12}),
                                    real(0x1p-8f), integer(100)};
  if (wide && name.find("HardSwish") == std::string::npos) {
    inputs.push_back(real(0x1p-8f));
    inputs.push_back(integer(60000));
  }
  if (name.find("Prelu") != std::string::npos) inputs.push_back(real(-0.5f));
  while (inputs.size() < extra + 1) inputs.push_back(integer(0));  // the flags
  return {{{"fi", {1, 1, 2, words}}, {"fi", {1, 1, 2, 2}}}, inputs};
}

// Weights of one code each, their zero correction and the biases, as the host lays out 32 channels.
Case bias_tables(const Variant& variant, Quantization q) {
  const std::string& weights = variant.types.at(1);
  HostTensor filled({weights, {1, 1, 32, 32}, q});
  for (uint8_t& byte : filled.storage()) byte = 3;
  if (variant.signature.find("fused_shuffle") != std::string::npos) {
    return {{variant.operand(0, {1, 1, 1, 64})},
            {filled, row("fi", {}, 32), row("fs", {1000, -7}, 32, q), integer(128), integer(16), integer(0)}};
  }
  return {{variant.operand(0, {1, 1, 1, 128})},
          {filled, row("ff", {2.5, -0.7}, 32), row("ff", {0.3, 1}, 32), real(0x1p-10f), row("ff", {kUnityMarker}),
           integer(32768), integer(5), integer(0), integer(0)}};
}

Case shuffled_words(const Variant&, Quantization q) {
  return {{{"fi", {1, 1, 1, 128}}}, {row("fi", {65536, 70000}, 64), row("fs", {1000, -7, 3}, 64, q)}};
}

// Class 0 holds boxes 0 (200) and 1 (150), class 1 box 2 (180), in packed words of width 3.
Case suppressions(const Variant& variant, Quantization q) {
  const bool single = variant.signature.find("single") != std::string::npos;
  const size_t first_words = single ? 3 : 2;
  const std::string& words_type = variant.types.at(first_words + 1);
  const std::string& scores_type = variant.types.at(first_words + 5);
  const uint32_t shift = scores_type.back() == 'B' ? 8 : 16;
  const std::vector<double> packed = {double(200), double(1u << shift | 150), 0, double(2u << shift | 180), 0, 0};
  std::vector<HostTensor> inputs = {HostTensor::from_values({"ff", {1, 1, 3, 4}}, {0, 0, 1, 3, 0, 1, 1, 4, 0, 0, 1, 3}),
                                    HostTensor::from_codes({words_type, {1, 1, 2, 3}, q}, packed),
                                    HostTensor::from_values({"fi", {1, 1, 1, 2}}, {2, 1}),
                                    HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0}),
                                    HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0.5}),
                                    HostTensor::from_codes({scores_type, {1, 1, 1, 1}, q}, {7}),
                                    HostTensor::from_values({"fi", {1, 1, 1, 1}}, {-1}),
                                    HostTensor::from_values({"fi", {1, 1, 1, 1}}, {0})};
  while (inputs.size() + first_words < variant.types.size())
    inputs.push_back(HostTensor::from_values({"fi", {1, 1, 1, 2}}, {0, 0}));
  std::vector<TensorSpec> outputs = {{"fi", {1, 1, 4, 3}}, {"fi", {1, 1, 1, 1}}};
  if (single) outputs.push_back({"fi", {1, 1, 1, 4}});
  return {outputs, inputs};
}

Case bias_paddings(const Variant& variant, Quantization q) {
  return {{{"fi", {1, 1, 4, 2}}},
          {HostTensor::from_codes({variant.types.at(1), {1, 1, 1, 30}, q}, std::vector<double>(30, 5))}};
}

const Family kFamilies[] = {
    {"ActivationTables", "genDULMAR(Relu|HardSwish|Prelu)(16b)?Params@.*", activation_tables},
    {"BiasTables",
     "ConvLayer\\.bias_update_and_fused_shuffle@.*|ConvLayer\\.bias_scale_prepare_compensation(\\.a16w16)?@.*",
     bias_tables},
    {"ShuffledWords", "ConvLayer\\.opt\\.bias_scale_shuff\\.a16w16@fi\\*2\\.fs", shuffled_words},
    {"Suppressions", "NonMaxSuppression(_tiled)?\\.reg(\\.single\\.class\\.u16)?@.*\\.f[BH]\\..*", suppressions},
    {"BiasPaddings", "MatMul_SORVIK_bias_pad@.*", bias_paddings},
};

class PreparedWords : public ::testing::TestWithParam<const Family*> {};

TEST_P(PreparedWords, AreTheSameUnderEveryEncodingOfTheirCodes) {
  const Family& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty()) << family.pattern;
  for (const Variant& variant : variants) {
    std::vector<ByteVector> first;
    for (const Quantization& q : kEncodings) {
      const Case c = family.make(variant, q);
      const OpRun run = run_op(variant.signature, c.outputs, c.inputs);
      std::ostringstream where;
      where << variant.signature << " zero " << q.offset << " step " << q.step;
      ASSERT_EQ(run.status, 0) << where.str();
      std::vector<ByteVector> words;
      for (const HostTensor& out : run.outputs) words.push_back(out.storage());
      if (first.empty()) first = words;
      EXPECT_TRUE(words == first) << where.str();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, PreparedWords, ::testing::ValuesIn(each_row(kFamilies)), RowName());

}  // namespace prepared_words
}  // namespace vrek::testing
