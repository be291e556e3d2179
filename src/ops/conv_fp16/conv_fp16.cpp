// Float16 and bfloat16 convolutions on the matrix unit. Operands: the output, the input, the filter in either 16-bit
// layout, the parameter words, the option number and, in the staged forms, the list of control words (its count
// first).
//
// Stride 1 reads the input's logical image. Stride 2 reads an image that has been folded for it, from the first
// element of its first block, with its taps in phase order. Every form goes through one engine; the plan sizes its
// work areas once. Each execution widens the current image into them, and the weights where their bytes have changed.

#include <cmath>
#include <optional>

#include "kernels/matrix_fp16/conv_engine.h"
#include "ops/conv/weight_tensor.h"
#include "ops/conv_fp16/fp16_weights.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/graph_handle.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "options/graph_options.h"

namespace kivra {
namespace {

using matrix::TapOrder;
using matrix_fp16::ConvGeometry;
using matrix_fp16::Element;
using matrix_fp16::kBlockChannels;

constexpr size_t kStride2 = 2;
constexpr uint32_t kPositiveOnly = 1u << 0;
constexpr uint32_t kGroupedStride2 = 1u << 1;
constexpr uint32_t kMatrixAdd = 1u << 5;

// The option number, truncated towards zero: negative numbers give 0, and NaN or numbers of 2^32 and more all ones.
uint32_t option_word(const Tensor& option, size_t index = 0) {
  const float value = scalar<float>(option, index);
  if (std::isnan(value) || value >= 0x1p32f) return 0xFFFFFFFF;
  return value <= 0 ? 0 : static_cast<uint32_t>(value);
}

enum class Form : uint8_t { Stride1, Stride2, Dilated };

// What a plan reads from its operands' words rather than their shapes: the option word, the dilation, and the count
// of the control list, where the list holds that many words.
struct PlanWords {
  uint32_t options;
  size_t dilation_height = 1, dilation_width = 1;
  size_t listed = 1;

  friend bool operator==(const PlanWords&, const PlanWords&) = default;
};

PlanWords plan_words(const Tensor& option, const Tensor* controls, const Tensor* dilation) {
  PlanWords words{.options = option_word(option)};
  if (dilation != nullptr) {
    words.dilation_height = try_scalar<float>(*dilation, 0) ? option_word(*dilation, 0) : 0;
    words.dilation_width = try_scalar<float>(*dilation, 1) ? option_word(*dilation, 1) : 0;
  }
  if (controls != nullptr) {
    words.listed = std::min<size_t>(try_scalar<uint32_t>(*controls).value_or(0),
                                    controls->element_count() - std::min<size_t>(controls->element_count(), 1));
  }
  return words;
}

template <Form kForm>
struct ConvPlan {
  GraphStatus status = GraphStatus::Ok;
  // The plan is made when the graph loads, from words that an operand outside the constants may hold only once an
  // execution has written them. An execution that finds other words makes a plan of its own.
  PlanWords words;
  ConvGeometry geometry;
  // Float16 weights are kept as their bits where the sums widen them, other weights as floats.
  matrix_fp16::KeptWeights weights;
  matrix_fp16::KeptFloat16Weights float16_weights;
  bool keeps_float16 = false;
  WorkArea<float> image, row_sums;
  WorkArea<matrix_fp16::DecodedStage> stages;  // room for as many as the control list had when the plan was made
  size_t image_height = 0, image_width = 0, image_depth = 0;
  size_t kept_rows = 0;  // of the widened image
};

template <Form kForm>
ConvPlan<kForm> plan_conv(const Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& option,
                          const Tensor* controls, const Tensor* dilation = nullptr) {
  constexpr bool kFolded = kForm == Form::Stride2;
  ConvPlan<kForm> plan{.words = plan_words(option, controls, dilation)};
  ConvGeometry& g = plan.geometry;
  const uint32_t options = plan.words.options;
  g.filter_height = weights.dim(kFilterRows);
  g.filter_width = weights.dim(kFilterColumns);
  g.stride = kFolded ? kStride2 : 1;
  g.dilation_height = plan.words.dilation_height;
  g.dilation_width = plan.words.dilation_width;
  g.out_height = out.dim(kHeight);
  g.out_width = out.dim(kWidth);
  g.out_depth = out.dim(kDepth);
  if (!kFolded) {
    plan.image_height = in.dim(kHeight);
    plan.image_width = in.dim(kWidth);
    plan.image_depth = round_up<size_t>(in.dim(kDepth), kBlockChannels);
    g.grouped = kForm == Form::Dilated ? in.dim(kDepth) > kBlockChannels && weights.dim(kInputs) <= kBlockChannels
                                       : in.dim(kDepth) > weights.dim(kInputs);
  } else {
    plan.image_height = 2 * size_t{in.dim(kHeight)};
    plan.image_width = 2 * size_t{in.dim(kWidth)};
    plan.image_depth = in.dim(kDepth) / 4 / kBlockChannels * kBlockChannels;
    g.grouped = (options & kGroupedStride2) != 0;
  }
  g.depth = g.grouped ? kBlockChannels : (kFolded ? plan.image_depth : in.dim(kDepth));
  // The later generation's add sums the 1 x 1 products of a pixel's two blocks of channels, the two inputs that the
  // host has joined in depth, so the input must hold exactly two.
  const bool adds = kForm == Form::Stride1 && controls != nullptr && (options & kMatrixAdd) != 0 &&
                    g.filter_height == 1 && g.filter_width == 1;

  const bool empty = g.out_height == 0 || g.out_width == 0 || g.out_depth == 0 || out.dim(kBatch) == 0;
  const bool fits = g.dilation_height > 0 && g.dilation_width > 0 && g.filter_height > 0 && g.filter_width > 0 &&
                    out.dim(kBatch) <= in.dim(kBatch) && weights.dim(kOutputs) >= g.out_depth &&
                    g.reach_height() <= plan.image_height && g.reach_width() <= plan.image_width &&
                    in.pad(kDepth) % kBlockChannels == 0 && out.pad(kDepth) % kBlockChannels == 0 &&
                    (!kFolded || in.dim(kDepth) % (4 * kBlockChannels) == 0) &&
                    (!g.grouped || round_up<size_t>(g.out_depth, kBlockChannels) <= plan.image_depth) &&
                    (!adds || (plan.image_depth == 2 * kBlockChannels && weights.dim(kInputs) >= in.dim(kDepth)));
  if (empty) return plan;
  if (!fits) {
    plan.status = GraphStatus::ShapeMismatch;
    return plan;
  }
  const size_t source_bytes = fp16_weight_layout(weights).bytes();
  plan.keeps_float16 = in.dtype() != DType::BFloat16 && matrix_fp16::sums_widen_float16();
  if (plan.keeps_float16) {
    plan.float16_weights = matrix_fp16::KeptFloat16Weights(source_bytes, g.weight_floats());
  } else {
    plan.weights = matrix_fp16::KeptWeights(source_bytes, g.weight_floats());
  }
  plan.kept_rows = std::min(matrix_fp16::RowWidener::kept_rows(g), plan.image_height);
  plan.image = WorkArea<float>(plan.kept_rows * plan.image_width * plan.image_depth);
  plan.row_sums = WorkArea<float>(g.out_width * g.tiles() * matrix_fp16::kTileChannels);
  plan.stages = WorkArea<matrix_fp16::DecodedStage>(g.out_depth * std::max<size_t>(plan.words.listed, 1));
  return plan;
}

// The stages that the parameter words and the control list describe, once both have been checked against the output.
std::optional<matrix_fp16::OutputStages> stages_of(const ConvGeometry& g, Element element, const Tensor& words,
                                                   const Tensor* controls, uint32_t options, bool saturate) {
  matrix_fp16::OutputStages stages{.element = element, .saturate = saturate};
  const size_t blocks = ceil_div<size_t>(g.out_depth, kBlockChannels);
  if (controls == nullptr) {
    stages.positive_only = (options & kPositiveOnly) != 0;
    const auto span = try_parameter_span<uint32_t>(words, g.out_depth);
    if (!span) return std::nullopt;
    stages.words = span->data();
    return stages;
  }
  const auto count = try_scalar<uint32_t>(*controls, 0);
  if (!count) return std::nullopt;
  const auto list = try_parameter_span<uint32_t>(*controls, size_t{*count} + 1);
  if (!list) return std::nullopt;
  const auto span = try_parameter_span<uint32_t>(words, blocks * *count * 2 * kBlockChannels);
  if (!span) return std::nullopt;
  stages.count = *count;
  stages.controls = list->data() + 1;
  stages.words = span->data();
  return stages;
}

template <Form kForm>
GraphStatus run_conv(const ConvPlan<kForm>& plan, Tensor& out, const Tensor& in, const Tensor& weights,
                     const Tensor& words, const Tensor& option, const Tensor* controls, const Tensor* dilation,
                     GraphHandle& graph) {
  if (plan.words != plan_words(option, controls, dilation)) {
    return run_conv(plan_conv<kForm>(out, in, weights, option, controls, dilation), out, in, weights, words, option,
                    controls, dilation, graph);
  }
  if (failed(plan.status) || plan.image.items_per_part() == 0) return plan.status;
  const ConvGeometry& g = plan.geometry;
  const Element element = in.dtype() == DType::BFloat16 ? Element::BFloat16 : Element::Float16;
  const uint32_t options = option_word(option);
  const auto stages = stages_of(g, element, words, controls, options, graph.options().fp16_clamp_overflow);
  if (!stages) return GraphStatus::ShapeMismatch;
  const std::span<matrix_fp16::DecodedStage> decoded = plan.stages.part(OsS{});
  if (decoded.size() < matrix_fp16::decoded_stages(*stages, g.out_depth)) return GraphStatus::ShapeMismatch;
  matrix_fp16::decode_stages(*stages, g.out_depth, decoded.data());

  const size_t weight_bytes = fp16_weight_layout(weights).bytes();
  const std::span<const int8_t> stored = stored_weights(weights);
  if (stored.size() < weight_bytes) return GraphStatus::ShapeMismatch;
  constexpr TapOrder kOrder = kForm == Form::Stride1   ? TapOrder::Strips
                              : kForm == Form::Stride2 ? TapOrder::Phases
                                                       : TapOrder::Rows;
  const std::span<const std::byte> source = std::as_bytes(stored.first(weight_bytes));
  const std::span<float> image = plan.image.part(OsS{});
  const auto convolve_batches = [&](const auto* kept) {
    for (Coord b = 0; b < out.dim(kBatch); ++b) {
      // Both images start at their tensors' logical origins, wherever the padding puts them in the blocks.
      matrix_fp16::RowWidener rows(image_of<kCrouton16>(in, b), element, kForm == Form::Stride2, image, plan.kept_rows);
      matrix_fp16::convolve(g, rows, kept, *stages, decoded.data(), image_of<kCrouton16>(out, b),
                            plan.row_sums.part(OsS{}));
    }
  };
  if (plan.keeps_float16) {
    convolve_batches(
        plan.float16_weights.of(source, [&](std::span<uint16_t> to) { arrange_weights(weights, kOrder, g, to); }));
  } else {
    convolve_batches(
        plan.weights.of(source, [&](std::span<float> to) { widen_weights(weights, kOrder, element, g, to); }));
  }
  return GraphStatus::Ok;
}

template <Form kForm>
ConvPlan<kForm> plan_generic(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor&,
                             const Tensor& option) {
  return plan_conv<kForm>(out, in, weights, option, nullptr);
}

template <Form kForm>
GraphStatus conv_layer_fp16(const ConvPlan<kForm>& plan, Tensor& out, const Tensor& in, const Tensor& weights,
                            const Tensor& words, const Tensor& option, GraphHandle& graph) {
  return run_conv<kForm>(plan, out, in, weights, words, option, nullptr, nullptr, graph);
}

template <Form kForm>
ConvPlan<kForm> plan_staged(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor&, const Tensor& option,
                            const Tensor& controls) {
  return plan_conv<kForm>(out, in, weights, option, &controls);
}

template <Form kForm>
GraphStatus conv_layer_fp16_gen3(const ConvPlan<kForm>& plan, Tensor& out, const Tensor& in, const Tensor& weights,
                                 const Tensor& words, const Tensor& option, const Tensor& controls,
                                 GraphHandle& graph) {
  return run_conv<kForm>(plan, out, in, weights, words, option, &controls, nullptr, graph);
}

// ---- Dilated, of stride 1: the option is a ReLU flag, applied when odd, and the dilation comes before it.

ConvPlan<Form::Dilated> plan_dilated(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor&,
                                     const Tensor& dilation, const Tensor& relu) {
  return plan_conv<Form::Dilated>(out, in, weights, relu, nullptr, &dilation);
}

GraphStatus dilated_conv_fp16(const ConvPlan<Form::Dilated>& plan, Tensor& out, const Tensor& in, const Tensor& weights,
                              const Tensor& words, const Tensor& dilation, const Tensor& relu, GraphHandle& graph) {
  return run_conv<Form::Dilated>(plan, out, in, weights, words, relu, nullptr, &dilation, graph);
}

ConvPlan<Form::Dilated> plan_dilated_gen3(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor&,
                                          const Tensor& dilation, const Tensor& relu, const Tensor& controls) {
  return plan_conv<Form::Dilated>(out, in, weights, relu, &controls, &dilation);
}

GraphStatus dilated_conv_fp16_gen3(const ConvPlan<Form::Dilated>& plan, Tensor& out, const Tensor& in,
                                   const Tensor& weights, const Tensor& words, const Tensor& dilation,
                                   const Tensor& relu, const Tensor& controls, GraphHandle& graph) {
  return run_conv<Form::Dilated>(plan, out, in, weights, words, relu, &controls, &dilation, graph);
}

using op_flags::kMatrix;

constexpr OpVariant kVariants[] = {
    {compiled_op<conv_layer_fp16<Form::Stride1>, plan_generic<Form::Stride1>>,
     {"ConvLayer.fp16.s1.tcm@Ce*2.X{w,p}e.Fi.t"},
     kMatrix},
    {compiled_op<conv_layer_fp16<Form::Stride2>, plan_generic<Form::Stride2>>,
     {"ConvLayer.fp16.s2.tcm@Ce*2.X{w,p}e.Fi.t"},
     kMatrix},
    {compiled_op<conv_layer_fp16_gen3<Form::Stride1>, plan_staged<Form::Stride1>>,
     {"ConvLayer.fp16.s1.tcm@Ce*2.X{w,p}e.Fi.t.fi", "ConvLayer.fp16.s1.tcm@Cg*2.X{w,p}f.Fi.t.fi"},
     kMatrix},
    {compiled_op<conv_layer_fp16_gen3<Form::Stride2>, plan_staged<Form::Stride2>>,
     {"ConvLayer.fp16.s2.tcm@Ce*2.X{w,p}e.Fi.t.fi", "ConvLayer.fp16.s2.tcm@Cg*2.X{w,p}f.Fi.t.fi"},
     kMatrix},
    {compiled_op<dilated_conv_fp16, plan_dilated>, {"DilatedConvLayer_s1.fp16@Ce*2.Xwe.Fi.t*2"}, kMatrix},
    {compiled_op<dilated_conv_fp16_gen3, plan_dilated_gen3>,
     {"DilatedConvLayer_s1.fp16@Ce*2.Xwe.Fi.t*2.fi", "DilatedConvLayer_s1.fp16@Cg*2.Xwf.Fi.t*2.fi"},
     kMatrix},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
