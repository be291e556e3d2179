// The reference convolutions and depthwise convolutions, which read every operand as reals, sum in single precision
// and write the output through its own encoding: plain, dilated and stride 2 over the input packed by the reference
// space-to-depth op, with and without padding. Each runs every registered variant of quantized operands over step
// ratios (input step times weight step over output step) from 2^-20 to 2^20, zero points at both ends, codes over the
// whole range and filters of one tap and of nine, against the sum in double precision.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/product_model.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace reference_convolutions {

using product_model::input_code;
using product_model::weight_code;

enum class Kind { kConv, kConvLayer, kDilated, kStride2, kDepthwise, kDepthwiseLayer, kDepthwiseSame };

struct Family {
  const char* name;
  const char* pattern;
  Kind kind;
};

const Family kFamilies[] = {
    {"Conv2d_valid", "Conv2d_valid@[cC][BH]\\*2\\.[fF]B\\.t\\*2", Kind::kConv},
    {"ConvLayer", "ConvLayer@(cB\\*2\\.fB|fB\\*3|fH\\*2\\.fB|fH\\*3)\\.t\\*5", Kind::kConvLayer},
    {"ConvLayer_valid_dilated", "ConvLayer_valid\\.dilated@(cB\\*2\\.fB|cB\\*3|fB\\*3|fH\\*2\\.fB)\\.t\\*4",
     Kind::kDilated},
    {"ConvLayer_stride2", "ConvLayer_stride2@(cB\\*2\\.fB|fB\\*3|fH\\*2\\.fB)\\.t\\*3", Kind::kStride2},
    {"DepthwiseConv2d_valid", "DepthwiseConv2d_valid@c[BH]\\*2\\.fB\\.t\\*2", Kind::kDepthwise},
    {"DepthwiseConvLayer_valid", "DepthwiseConvLayer_valid@(c[BH]\\*2\\.fB|fB\\*3)\\.t\\*3", Kind::kDepthwiseLayer},
    {"DepthwiseConvLayer_same", "DepthwiseConvLayer_same@fB\\*3\\.t\\*3", Kind::kDepthwiseSame},
};

bool is_depthwise(Kind kind) { return kind >= Kind::kDepthwise; }
bool has_bias(Kind kind) { return kind != Kind::kConv && kind != Kind::kDepthwise; }

// An input of odd sizes under a filter of nine taps, and one element under one tap. A depthwise filter gives each
// input channel two outputs; a plain one has four.
struct Shape {
  uint32_t rows, columns, depth, taps;
};
const Shape kShapes[] = {{7, 9, 3, 3}, {1, 1, 1, 1}};

struct Zeros {
  int32_t in, weights, out;
};

const double kRatios[] = {0x1p-20, 0.77 * 0x1p-12, 0.3, 1.37, 0x1p7, 0.77 * 0x1p20};

double largest_of(const std::string& type) { return type.back() == 'H' ? 65535 : 255; }

HostTensor reals(const std::vector<double>& values) {
  return HostTensor::from_values({"ff", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

class Case {
 public:
  Case(const Family& family, const Variant& variant, const Shape& shape, double ratio, Zeros zeros)
      : kind_(family.kind),
        variant_(variant),
        shape_(shape),
        outputs_(is_depthwise(kind_) ? shape.depth * kMultiplier : 4),
        dilation_(kind_ == Kind::kDilated && shape.taps > 1 ? 2 : 1),
        stride_(kind_ == Kind::kStride2 ? 2 : 1),
        in_(input(zeros.in)),
        filter_(filter(zeros.weights)),
        out_step_(static_cast<float>(in_.spec().quant.step * filter_.spec().quant.step / ratio)),
        out_(variant.operand(0, {1, output_size(shape.rows), output_size(shape.columns), outputs_},
                             {zeros.out, out_step_})) {
    // A convolution counts a scale that is not positive as 1; a depthwise one takes it as it is.
    const double scales[] = {1, 0.75, 0x1p-3, 0, -1.37};
    for (uint32_t c = 0; c < outputs_; ++c) {
      biases_.push_back((c % 2 ? -37.5 : 21.25) * out_step_);
      scales_.push_back(scales[c % 5]);
    }
  }

  // The first few output codes further from the exact ones than single precision allows, or the status.
  std::string misses() const {
    GraphWriter graph;
    TensorId input = graph.preset(in_);
    if (kind_ == Kind::kStride2) {
      TensorSpec packed = in_.spec();
      packed.dims = {1, (shape_.rows + 1) / 2, (shape_.columns + 1) / 2, 128};
      const std::string type = in_.spec().type;
      input = graph.op("ConvLayer_SpaceToDepth_stride2@" + type + "*2.s4", packed,
                       {input, graph.shape({shape_.taps, shape_.taps, 1, 1})});
    }
    std::vector<TensorId> inputs = {input, graph.constant(filter_), graph.shape({1, stride_, stride_, 1})};
    if (has_bias(kind_)) inputs.push_back(graph.constant(reals(biases_)));
    inputs.push_back(graph.constant(reals(scales_)));
    if (kind_ == Kind::kDilated) inputs.push_back(graph.constant(reals({1.0 * dilation_, 1.0 * dilation_})));
    if (kind_ == Kind::kConvLayer) {
      inputs.push_back(graph.scalar(0));
      inputs.push_back(graph.scalar(0));
    }
    const TensorId out = graph.op(variant_.signature, out_, inputs);
    const Inspection run = inspect(graph);
    if (run.status != 0) return "status " + std::to_string(run.status);
    return codes_off(run[out]);
  }

 private:
  static constexpr uint32_t kMultiplier = 2;

  HostTensor input(int32_t zero) const {
    const double largest = largest_of(variant_.types[1]);
    const Dims dims = {1, shape_.rows, shape_.columns, shape_.depth};
    const TensorSpec spec = variant_.operand(1, dims, {zero, largest > 255 ? 0x1p-12f : 1.0f / 64});
    return HostTensor::from_codes(spec, codes_of(dims, [&](const Index& at) {
                                    return input_code(at[1] * shape_.columns + at[2], at[3],
                                                      shape_.rows * shape_.columns, largest);
                                  }));
  }

  HostTensor filter(int32_t zero) const {
    const double largest = largest_of(variant_.types[2]);
    const Dims dims = {shape_.taps, shape_.taps, shape_.depth, is_depthwise(kind_) ? kMultiplier : outputs_};
    return HostTensor::from_codes(variant_.operand(2, dims, {zero, 1.0f / 32}), codes_of(dims, [&](const Index& at) {
                                    return weight_code((at[0] * shape_.taps + at[1]) * shape_.depth + at[2],
                                                       at[3] + at[2], largest);
                                  }));
  }

  uint32_t output_size(uint32_t size) const {
    if (kind_ == Kind::kDepthwiseSame) return size;
    return (size - ((shape_.taps - 1) * dilation_ + 1)) / stride_ + 1;
  }

  template <typename Code>
  static std::vector<double> codes_of(const Dims& dims, Code code) {
    std::vector<double> codes;
    for_each_index(dims, [&](const Index& at) { codes.push_back(code(at)); });
    return codes;
  }

  // Calls `add(input value, weight value)` for each tap of output element `at` that lands on the input.
  template <typename Add>
  void each_tap(const Index& at, Add add) const {
    const int top = kind_ == Kind::kDepthwiseSame ? (static_cast<int>(shape_.taps) - 1) / 2 : 0;
    for (int row = 0; row < static_cast<int>(shape_.taps); ++row) {
      for (int column = 0; column < static_cast<int>(shape_.taps); ++column) {
        const int y = at[1] * static_cast<int>(stride_) + row * static_cast<int>(dilation_) - top;
        const int x = at[2] * static_cast<int>(stride_) + column * static_cast<int>(dilation_) - top;
        if (y < 0 || x < 0 || y >= static_cast<int>(shape_.rows) || x >= static_cast<int>(shape_.columns)) continue;
        if (is_depthwise(kind_)) {
          const int d = at[3] / static_cast<int>(kMultiplier), m = at[3] % static_cast<int>(kMultiplier);
          add(in_.value({0, y, x, d}), filter_.value({row, column, d, m}));
          continue;
        }
        for (int i = 0; i < static_cast<int>(shape_.depth); ++i) {
          add(in_.value({0, y, x, i}), filter_.value({row, column, i, at[3]}));
        }
      }
    }
  }

  std::string codes_off(const HostTensor& got) const {
    const double largest = largest_of(out_.type);
    std::ostringstream wrong;
    int count = 0;
    for_each_index(out_.dims, [&](const Index& at) {
      const double scale = scales_[at[3]] > 0 || is_depthwise(kind_) ? scales_[at[3]] : 1;
      double sum = has_bias(kind_) ? biases_[at[3]] : 0, magnitude = std::abs(sum);
      each_tap(at, [&](double value, double weight) {
        sum += value * weight;
        magnitude += std::abs(value * weight);
      });
      // Single precision loses some 2^-24 of the terms at each of at most 28 additions, and as much of the code in
      // the step's reciprocal and the fused addition of the zero, before the code is rounded.
      const double exact = out_.quant.offset + scale * sum / out_step_;
      const double allowed =
          0.5 + 1e-3 + 0x1p-18 * std::abs(scale) * magnitude / out_step_ + 0x1p-21 * (std::abs(exact) + largest);
      const double low = std::clamp(exact - allowed, 0.0, largest), high = std::clamp(exact + allowed, 0.0, largest);
      if ((got.code(at) < low || got.code(at) > high) && count++ < 4) {
        wrong << "at " << at[1] << "," << at[2] << "," << at[3] << ": " << got.code(at) << " for " << exact << "; ";
      }
    });
    if (count > 4) wrong << count << " in all";
    return wrong.str();
  }

  Kind kind_;
  const Variant& variant_;
  Shape shape_;
  uint32_t outputs_, dilation_, stride_;
  HostTensor in_, filter_;
  float out_step_;
  TensorSpec out_;
  std::vector<double> biases_, scales_;
};

class ReferenceConvolutions : public ::testing::TestWithParam<const Family*> {};

TEST_P(ReferenceConvolutions, FollowTheSumAtEveryRatio) {
  const Family& family = *GetParam();
  const std::vector<Variant> variants = variants_matching(family.pattern);
  ASSERT_FALSE(variants.empty());
  for (const Variant& variant : variants) {
    const int32_t in_largest = static_cast<int32_t>(largest_of(variant.types[1]));
    const int32_t weight_largest = static_cast<int32_t>(largest_of(variant.types[2]));
    const int32_t out_largest = static_cast<int32_t>(largest_of(variant.types[0]));
    const Zeros zeros[] = {{0, weight_largest, out_largest},
                           {in_largest, 0, 0},
                           {(in_largest + 1) / 2, (weight_largest + 1) / 2, (out_largest + 1) / 2}};
    for (const Shape& shape : kShapes) {
      for (const double ratio : kRatios) {
        for (const Zeros zero : zeros) {
          EXPECT_EQ(Case(family, variant, shape, ratio, zero).misses(), "")
              << variant.signature << " " << shape.rows << "x" << shape.columns << "x" << shape.depth << " ratio "
              << ratio << " zeros " << zero.in << ", " << zero.weights << ", " << zero.out;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, ReferenceConvolutions, ::testing::ValuesIn(each_row(kFamilies)),
                         [](const auto& info) { return std::string(info.param->name); });

// The packing for stride 2 writes each element through the output's encoding: between two encodings it requantizes.
// A filter of 2 x 2 over an even width puts image pixel (y, x) at packed pixel (y / 2, x / 2), in the slot of its row
// and column parity.
TEST(ReferencePackingForStride2, RequantizesBetweenEncodings) {
  const std::vector<Variant> variants = variants_matching("ConvLayer_SpaceToDepth_stride2@[cf][BH]\\*2\\.s4(\\.t)?");
  ASSERT_EQ(variants.size(), 8u);
  const Dims image = {1, 4, 6, 3};
  for (const Variant& variant : variants) {
    const double largest = largest_of(variant.types[1]);
    for (const double ratio : kRatios) {
      for (const auto& [in_zero, out_zero] : {std::pair{0.0, largest}, std::pair{largest, 0.0}}) {
        std::vector<double> codes;
        for_each_index(image, [&](const Index& at) {
          codes.push_back(input_code(at[1] * image[2] + at[2], at[3], image[1] * image[2], largest));
        });
        const HostTensor in =
            HostTensor::from_codes(variant.operand(1, image, {static_cast<int32_t>(in_zero), 0.01f}), codes);
        const Quantization out_quant{static_cast<int32_t>(out_zero), static_cast<float>(0.01 / ratio)};
        std::vector<HostTensor> inputs = {in, HostTensor::shape({2, 2, 1, 1})};
        if (variant.types.size() > 3) inputs.push_back(HostTensor::scalar(0));
        const OpRun run = run_op(variant.signature, {variant.operand(0, {1, 2, 3, 128}, out_quant)}, inputs);
        ASSERT_EQ(run.status, 0) << variant.signature;
        std::ostringstream wrong;
        for_each_index(image, [&](const Index& at) {
          const int channel = at[3] + (at[1] % 2 ? 64 : 0) + (at[2] % 2 ? 32 : 0);
          const double exact = std::clamp(out_zero + in.value(at) / out_quant.step, 0.0, largest);
          const double got = run.output().code({0, at[1] / 2, at[2] / 2, channel});
          if (std::abs(got - exact) > 0.5 + 1e-3 + 0x1p-20 * std::abs(exact)) {
            wrong << "at " << at[1] << "," << at[2] << "," << at[3] << ": " << got << " for " << exact << "; ";
          }
        });
        EXPECT_EQ(wrong.str(), "") << variant.signature << " ratio " << ratio << " zeros " << in_zero << ", "
                                   << out_zero;
      }
    }
  }
}

const TableRows kFamilyRows(kFamilies);
const TableRows kPackingRows{"ConvLayer_SpaceToDepth_stride2@[cf][BH]\\*2\\.s4(\\.t)?"};

}  // namespace reference_convolutions
}  // namespace vrek::testing
