// The quantized convolutions of the matrix unit. Their operands are the output, the input, signed weights and the bias
// and scale table, then the dilation if there is one, and then as many as they have of flags and control words.
//
// A convolution of one image has its job made when the graph is compiled; any other makes it at every execution.

#include <optional>

#include "ops/conv/layers/conv_job.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

using matrix::Generation;
using CompiledJob = std::optional<ConvJob>;

// Both positions count within `options`, which begins after the table, or after the dilation in
// the dilated op.
constexpr size_t kFlags = 0;
constexpr size_t kControls = 1;

// Null when the options hold flags alone or nothing at all. The same test picks the generation in
// `make_request`, so the kernel chosen and the list handed to `run` agree.
const Tensor* controls_of(Inputs options) { return options.size() > kControls ? &options[kControls] : nullptr; }

// The request holds references to its operands, so it must not outlive the call that made it. A
// job copies the flags and the dilation out of it and may be kept.
ConvRequest make_request(ConvForm form, const Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& table,
                         Inputs options) {
  // The presence of a control list decides the generation, whatever the list holds.
  return {form,  controls_of(options) ? Generation::Gen3 : Generation::Gen1, out, in, weights,
          table, options.empty() ? ConvFlags() : ConvFlags(options[kFlags])};
}

template <ConvForm kForm>
CompiledJob compile_conv(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& table, Inputs options) {
  // An empty result leaves the job to `conv_layer_quant`. A request that cannot be met is not
  // empty: its job carries the refusal, which comes out when it is run.
  if (in.dim(kBatch) != 1) return std::nullopt;
  return ConvJob(make_request(kForm, out, in, weights, table, options), true);
}

template <ConvForm kForm>
GraphStatus conv_layer_quant(const CompiledJob& compiled, Tensor& out, const Tensor& in, const Tensor& weights,
                             const Tensor& table, Inputs options) {
  const ConvRequest request = make_request(kForm, out, in, weights, table, options);
  // `serves` compares flags and dilation but no sizes, so a kept job relies on operands of the
  // sizes it was compiled for, which its room was made for too.
  if (compiled && compiled->serves(request)) return compiled->run(out, in, weights, table, controls_of(options));
  // The low-power form has no fallback without a compiled job, so more than one input image is
  // refused here. A compiled job whose flags have changed is still remade below.
  if (!compiled && kForm == ConvForm::LowPower) return GraphStatus::Unsupported;
  // This job lives for one execution, so it is not `kept`: it has neither room nor widened
  // weights, and `run` calls the kernel directly.
  return ConvJob(request).run(out, in, weights, table, controls_of(options));
}

// ---- Six bands of eight rows, each with a predicate that skips it

constexpr size_t kFirstPredicate = 2;
// `run` divides the first row by 8 to find its row of blocks, so a band must start on a multiple
// of 8.
constexpr uint32_t kBandRows = 8;

ConvJob compile_bands(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& table, Inputs options) {
  return ConvJob(make_request(ConvForm::Stride1, out, in, weights, table, options), true);
}

// A band whose predicate is nonzero is skipped and its output rows stay as they were. If all are
// skipped, even a refused job returns Ok, because `run` is not called.
GraphStatus mobilebert_conv_layer_quant_gen3(const ConvJob& compiled, Tensor& out, const Tensor& in,
                                             const Tensor& weights, const Tensor& table, Inputs options) {
  const ConvRequest request = make_request(ConvForm::Stride1, out, in, weights, table, options);
  // Made at most once, before the loop, so that the bands share it. `remade` owns the job that
  // `job` may refer to.
  const std::optional<ConvJob> remade = compiled.serves(request) ? std::nullopt : std::optional(ConvJob(request));
  const ConvJob& job = remade ? *remade : compiled;
  // Band 2 covers rows 16 to 23. With 20 output rows it stops after row 19, and band 3, starting
  // at row 24, does nothing.
  for (uint32_t band = 0; kFirstPredicate + band < options.size(); ++band) {
    if (read_record<uint8_t>(options[kFirstPredicate + band]) != 0) continue;
    const GraphStatus status =
        job.run(out, in, weights, table, controls_of(options), band * kBandRows, (band + 1) * kBandRows);
    if (failed(status)) return status;
  }
  return GraphStatus::Ok;
}

// ---- Dilation

constexpr const char* kDilatedSource = "dilated_conv_opt";
constexpr size_t kMostCompiledTapLines = 64;

// The sum of the sides, not their product: a filter of 7 by 7 taps counts 14.
size_t tap_lines(const Tensor& weights) { return size_t{weights.dim(kFilterRows)} + weights.dim(kFilterColumns); }

ConvRequest dilated_request(const Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& table,
                            const Tensor& dilation, Inputs options) {
  ConvRequest request = make_request(ConvForm::Dilated, out, in, weights, table, options);
  // Replaces the default of 1. `serves` compares both values, so a dilation that differs from the
  // compiled one gets a new job.
  request.dilation_height = scalar<uint32_t>(dilation, 0);
  request.dilation_width = scalar<uint32_t>(dilation, 1);
  return request;
}

CompiledJob compile_dilated(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& table,
                            const Tensor& dilation, Inputs options) {
  // A filter of 32 by 32 taps counts 64 and is still compiled; one of 33 by 32 is left to each
  // execution.
  if (out.dim(kBatch) != 1 || tap_lines(weights) > kMostCompiledTapLines) return std::nullopt;
  KIVRA_DEBUG(kDilatedSource, 479, ">>>>>>>>>>>>>>>>>>> HEY HEY compiler for %s\n", __PRETTY_FUNCTION__);
  return ConvJob(dilated_request(out, in, weights, table, dilation, options), true);
}

GraphStatus conv_dilated_layer_quant(const CompiledJob& compiled, Tensor& out, const Tensor& in, const Tensor& weights,
                                     const Tensor& table, const Tensor& dilation, Inputs options) {
  const ConvRequest request = dilated_request(out, in, weights, table, dilation, options);
  if (compiled && compiled->serves(request)) return compiled->run(out, in, weights, table, controls_of(options));

  KIVRA_DEBUG(
      kDilatedSource, 308,
      "DilatedConvLayer execute... outdims=%ux%ux%ux%u dims=%ux%ux%ux%u weights=%ux%ux%ux%u dilation=%ux%u, (%s)\n",
      out.dim(0), out.dim(1), out.dim(2), out.dim(3), in.dim(0), in.dim(1), in.dim(2), in.dim(3), weights.dim(0),
      weights.dim(1), weights.dim(2), weights.dim(3), request.dilation_height, request.dilation_width,
      __PRETTY_FUNCTION__);
  // The unit itself cannot walk so many taps. The engine can, but the host should know.
  if (tap_lines(weights) >= kMostCompiledTapLines) {
    // This changes nothing in the result: the job below is made alike for filters of any size. A
    // compiled job that serves has returned before this point.
    KIVRA_WARNING(kDilatedSource, 321, "DilatedConvLayer_valid using reference code (%s)\n", __PRETTY_FUNCTION__);
  }
  return ConvJob(request).run(out, in, weights, table, controls_of(options));
}

// Pairs the two functions of one form, so that what `compile_conv` returns arrives as the first
// argument of `conv_layer_quant`.
template <ConvForm kForm>
constexpr const OpFunction& kConv = compiled_op<conv_layer_quant<kForm>, compile_conv<kForm>>;

constexpr OpVariant kVariants[] = {
    {kConv<ConvForm::Stride1>,
     {"ConvLayer_s1.opt@C{B,H}*2.X{wb,pb,sb}.Fi.t", "ConvLayer_s1.opt@C{B,H}*2.{Xwb,Xpb,Xsb,Fb}.Fi.t.fi",
      "ConvLayer_s1.opt@CHB.CB.Xsb.Fi.t.fi"},
     op_flags::kMatrix},
    // The last operand only fills the unit's idle rows, and has no part in the result.
    {kConv<ConvForm::LowPower>, {"ConvLayer_s1.opt@CH*2.X{pb,sb}.Fi.t.fi.CH"}, op_flags::kMatrix},
    {kConv<ConvForm::Stride2>,
     {"ConvLayer_s2.opt@C{B,H}*2.X{wb,pb}.Fi", "ConvLayer_s2.opt@C{B,H}*2.X{wb,pb}.Fi.t",
      "ConvLayer_s2.opt@C{B,H}*2.X{wb,pb}.Fi.t.fi", "ConvLayer_s2.opt@CH*2.Fb.Fi.t.fi"},
     op_flags::kMatrix},
    {compiled_op<mobilebert_conv_layer_quant_gen3, compile_bands>,
     {"MobileBertConvLayer_s1.opt@CB*2.X{wb,pb,sb}.Fi.t.fi.qB*6"},
     op_flags::kMatrix},
    {compiled_op<conv_dilated_layer_quant, compile_dilated>,
     {"DilatedConvLayer_s1.opt@{CB*2.Xwb,CB*2.Xpb,CH*2.Xwb}.Fi.{t,t*2,t*2.fi}"},
     op_flags::kMatrix},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
