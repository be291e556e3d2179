// tanh_16, sigmoid_16, Swish_16 and SwiGLU_16 over every code against the functions in double precision, with the
// parameter words that the host derives from the steps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/records/activation_records.h"
#include "testing/registered_variants.h"
#include "tests/ops/unary/codes.h"

namespace vrek::testing {
namespace tanh16 {

constexpr int32_t kRefused = kivra::to_result(kivra::GraphStatus::BadParameter);

double logistic(double x) { return 1 / (1 + std::exp(-x)); }

// The code that a tanh or sigmoid of `x` should write in the fixed encoding of its output.
double fixed_code(bool is_signed, bool sigmoid, double x) {
  if (is_signed) return std::clamp(32768 * (sigmoid ? logistic(x) : std::tanh(x)), -32768.0, 32767.0);
  return std::clamp(sigmoid ? 65536 * logistic(x) : 32768 + 32768 * std::tanh(x), 0.0, 65535.0);
}

TEST(Tanh16, EveryCodeFollowsTheFunctionWhicheverNameRunsIt) {
  const auto variants = variants_matching("(tanh_16|sigmoid_16)@.*");
  EXPECT_EQ(variants.size(), 16u);
  for (const Variant& variant : variants) {
    const bool is_signed = variant.types[1] == "fh" || variant.types[1] == "Fh";
    for (const Quantization quant : {Quantization{32768, 1.0f / 4096}, Quantization{30000, 0.0007f}}) {
      for (const bool sigmoid : {false, true}) {
        SCOPED_TRACE(variant.signature + (sigmoid ? " sigmoid " : " tanh ") + std::to_string(quant.step));
        const TensorSpec in = variant.operand(1, {1, 16, 64, 64}, quant, {0, 3, 1, 0});
        std::vector<double> codes = every_code(65536);
        if (is_signed) {
          for (double& code : codes) code -= 32768;
        }
        const OpRun run = run_op(variant.signature, {variant.operand(0, in.dims)},
                                 {HostTensor::from_codes(in, codes), tanh16_words(quant, sigmoid)});
        ASSERT_EQ(run.status, 0);
        const std::vector<double> results = run.output().codes();
        double worst = 0;
        for (size_t i = 0; i < codes.size(); ++i) {
          const double x = double{quant.step} * (codes[i] - (is_signed ? 0 : quant.offset));
          worst = std::max(worst, std::fabs(results[i] - fixed_code(is_signed, sigmoid, x)));
        }
        // The cubic is good to about 4 parts in 2^15 (measured: 3.3 codes, 4.3 for the unsigned sigmoid's 2^-16).
        EXPECT_LE(worst, 5);
      }
    }
  }
}

TEST(Tanh16, WorkedCodesAndTheScalarFormAgree) {
  const TensorSpec spec{"fH", {1, 1, 1, 5}};
  const auto in = HostTensor::from_codes(spec, {32768, 0, 65535, 32767, 32769});
  const auto words = [](uint32_t multiplier, int32_t shift, uint32_t mode) {
    return RecordWords().word(multiplier).word(static_cast<uint32_t>(shift)).word(32768).word(mode);
  };
  // At the zero P is 0; far off it P is 32766; one step either side differs by the asymmetry of the complement.
  const std::vector<double> tanh = run_op("sigmoid_16@fH*2.fi", {spec}, {in, words(16384, 2, 0)}).output().codes();
  EXPECT_THAT(tanh, ::testing::ElementsAre(32768, 1, 65534, 32767 - (tanh[4] - 32768), tanh[4]));
  const std::vector<double> sigmoid = run_op("tanh_16@fH*2.fi", {spec}, {in, words(16384, 2, 7)}).output().codes();
  EXPECT_THAT(sigmoid, ::testing::ElementsAre(32768, 0, 65534, ::testing::_, ::testing::_));

  // A shift of -1 leaves the vector form for the element form; the same argument as multiplier 4m and shift 1.
  const TensorSpec all{"fH", {1, 1, 256, 256}};
  const auto codes = HostTensor::from_codes(all, every_code(65536));
  for (const uint32_t mode : {0u, 1u}) {
    const OpRun lanes = run_op("tanh_16@fH*2.fi", {all}, {codes, words(4 * 3001, 1, mode)});
    const OpRun elements = run_op("tanh_16@fH*2.fi", {all}, {codes, words(3001, -1, mode)});
    EXPECT_EQ(lanes.output().codes(), elements.output().codes()) << mode;
  }
  EXPECT_EQ(run_op("tanh_16@fH*2.fi", {spec}, {in, RecordWords().word(1).word(1).word(1)}).status, kRefused);
}

// The sigmoid is tanh brought to its own encoding: (tanh + 32768) / 2 rounded down on signed codes, and the unsigned
// tanh with its lowest bit cleared, for the same argument at every code, in the vector form and the element form.
TEST(Tanh16, TheSigmoidIsTheHalvedTanh) {
  const Quantization quant{32768, 1.0f / 4096};
  const std::vector<uint32_t> vector_words = tanh16_words(quant, true).values();
  for (const bool is_signed : {false, true}) {
    for (const bool element_form : {false, true}) {
      SCOPED_TRACE(std::to_string(is_signed) + " " + std::to_string(element_form));
      // A shift of -1 takes the element form.
      std::vector<uint32_t> words = element_form ? std::vector<uint32_t>{3001, ~0u, 32768, 1} : vector_words;
      const TensorSpec spec{is_signed ? "fh" : "fH", {1, 1, 256, 256}, is_signed ? Quantization{0, quant.step} : quant};
      std::vector<double> codes = every_code(65536);
      if (is_signed) {
        for (double& code : codes) code -= 32768;
      }
      const HostTensor in = HostTensor::from_codes(spec, codes);
      const std::string signature = std::string("tanh_16@") + spec.type + "*2.fi";
      words[3] = 1;
      const std::vector<double> sigmoid = run_op(signature, {spec}, {in, RecordWords().words(words)}).output().codes();
      words[3] = 0;
      const std::vector<double> tanh = run_op(signature, {spec}, {in, RecordWords().words(words)}).output().codes();
      ASSERT_EQ(sigmoid.size(), codes.size());
      ASSERT_EQ(tanh.size(), codes.size());
      for (size_t i = 0; i < codes.size(); ++i) {
        const auto t = static_cast<int32_t>(tanh[i]);
        ASSERT_EQ(sigmoid[i], is_signed ? (t + 32768) >> 1 : t & 0xFFFE) << codes[i];
      }
    }
  }
}

TEST(Swish16, EveryCodeIsNearXTimesItsSigmoid) {
  const Quantization in{32768, 1.0f / 2048}, out{1000, 1.0f / 1024};
  const auto variants = variants_matching("Swish_16@.*");
  EXPECT_EQ(variants.size(), 6u);
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.signature);
    const TensorSpec spec = variant.operand(1, {1, 16, 64, 64}, in, {0, 2, 1, 0});
    const OpRun run = run_op(variant.signature, {variant.operand(0, spec.dims, out)},
                             {HostTensor::from_codes(spec, every_code(65536)), swish16_words(in, out)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> results = run.output().codes();
    double worst = 0;
    for (int code = 0; code < 65536; ++code) {
      const double x = double{in.step} * (code - in.offset);
      const double exact = std::clamp(x * logistic(x) / out.step + out.offset, 0.0, 65535.0);
      worst = std::max(worst, std::fabs(results[code] - exact));
    }
    // Measured: 0.81 codes.
    EXPECT_LE(worst, 1.5);
  }
  const TensorSpec spec{"fH", {1, 1, 1, 2}, in};
  EXPECT_EQ(run_op("Swish_16@fH*2.fi", {{"fH", spec.dims, out}},
                   {HostTensor::from_codes(spec, {1, 2}), RecordWords().word(1).word(1).word(1).word(1).word(1)})
                .status,
            kRefused);
}

TEST(SwiGlu16, ProductOfTheSwishAndTheSecondInput) {
  const Quantization a{32768, 1.0f / 4096}, swish{8192, 1.0f / 4096}, b{32768, 1.0f / 8192}, out{32768, 1.0f / 2048};
  for (const char* signature : {"SwiGLU_16@cH*3.fi", "SwiGLU_16@CH*3.fi"}) {
    const char* type = signature[10] == 'c' ? "cH" : "CH";
    const TensorSpec gate{type, {1, 3, 9, 40}, a, {0, 1, 2, 0}};
    const TensorSpec value{type, gate.dims, b};
    const auto x = HostTensor::random(gate, 3, 0, 65535), y = HostTensor::random(value, 4, 20000, 45000);
    const OpRun run = run_op(signature, {{type, gate.dims, out}}, {x, y, swiglu16_words(a, swish, b, out)});
    ASSERT_EQ(run.status, 0);
    const std::vector<double> xs = x.codes(), ys = y.codes(), results = run.output().codes();
    for (size_t i = 0; i < xs.size(); ++i) {
      const double real_a = a.step * (xs[i] - a.offset), real_b = b.step * (ys[i] - b.offset);
      // The swish value is cut to its own codes (from below) before the product.
      const double s = std::clamp(std::floor(real_a * logistic(real_a) / swish.step + swish.offset), 0.0, 65535.0);
      const double exact = std::clamp((s - swish.offset) * swish.step * real_b / out.step + out.offset, 0.0, 65535.0);
      ASSERT_NEAR(results[i], exact, 2 + 4 * std::fabs(real_b) * swish.step / out.step) << xs[i] << " " << ys[i];
    }
  }
  const TensorSpec gate{"cH", {1, 2, 3, 40}, a}, value{"cH", gate.dims, b};
  const RecordWords words = swiglu16_words(a, swish, b, out);
  const auto x = HostTensor::random(gate, 5), y = HostTensor::random(value, 6);
  std::vector<uint32_t> short_words = words.values();
  short_words.pop_back();
  EXPECT_EQ(run_op("SwiGLU_16@cH*3.fi", {{"cH", gate.dims, out}}, {x, y, RecordWords().words(short_words)}).status,
            kRefused);
  // The second input has the first's dims; one that would broadcast to them is refused too.
  const TensorSpec one_row{"cH", {1, 1, 3, 40}, b};
  EXPECT_EQ(run_op("SwiGLU_16@cH*3.fi", {{"cH", gate.dims, out}}, {x, HostTensor::random(one_row, 6), words}).status,
            kShapeMismatch);
}

// The swish value that SwiGLU multiplies is cut to its code from below, where Swish_16 rounds its result: with the
// offset four eighths lower, Swish_16 writes that cut value, and a product of 8 times it in eighths gives it back.
TEST(SwiGlu16, TheSwishValueIsCutNotRounded) {
  const Quantization in{32768, 1.0f / 2048}, out{1000, 1.0f / 1024};
  const TensorSpec spec{"cH", {1, 16, 64, 64}, in};
  const HostTensor codes = HostTensor::from_codes(spec, every_code(65536));
  std::vector<uint32_t> words = swish16_words(in, out).values();
  ASSERT_EQ(words.size(), 6u);
  std::vector<uint32_t> swiglu = words;
  for (const uint32_t word : {0u, 0x7FFFFFFFu, 0u, 0u, 0u})
    swiglu.push_back(word);  // b's zero, Q31 1, 0 bias and zeros
  const OpRun product = run_op(
      "SwiGLU_16@cH*3.fi", {{"cH", spec.dims, out}},
      {codes, HostTensor::from_codes({"cH", spec.dims}, std::vector<double>(65536, 8)), RecordWords().words(swiglu)});
  words[5] -= 4;
  const OpRun cut = run_op("Swish_16@cH*2.fi", {{"cH", spec.dims, out}}, {codes, RecordWords().words(words)});
  ASSERT_EQ(product.status, 0);
  ASSERT_EQ(cut.status, 0);
  EXPECT_EQ(product.output().codes(), cut.output().codes());
}

}  // namespace tanh16
}  // namespace vrek::testing
