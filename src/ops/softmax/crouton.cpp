// Softmax along the channels of quantized blocks, in fixed point. Zero offsets play no part.
#include <bit>
#include <type_traits>

#include "kernels/softmax/crouton_softmax.h"
#include "kernels/softmax/small_depth_softmax.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Calls visit(output pixel, input pixel) for this slice's share of the pixels, or visit_pair for the first pixels of
// pairs that share their words in both. Slices share out pairs of columns, since 16-bit blocks interleave those.
template <BlockFormat kFormat, typename Visitor, typename PairVisitor = std::nullptr_t>
GraphStatus for_each_pixel(Tensor& out, const Tensor& in, OsS slice, Visitor visit, PairVisitor visit_pair = nullptr) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  if (!has_images(out, in)) return GraphStatus::Unsupported;
  if (in.element_count() == 0) return GraphStatus::Ok;
  const size_t width = in.dim(kWidth);
  const size_t lead = out.pad(kWidth) % 2;
  const size_t row_pairs = ceil_div(lead + width, size_t{2});
  const size_t batch_pairs = in.dim(kHeight) * row_pairs;
  const IndexRange share = slice_range(in.dim(kBatch) * batch_pairs, slice);

  for (size_t b = share.first / batch_pairs; b * batch_pairs < share.last; ++b) {
    const auto to = image_of<kFormat>(out, b);
    const auto from = image_of<kFormat>(in, b);
    const size_t start = b * batch_pairs;
    for (size_t pair = std::max(share.first, start); pair < std::min(share.last, start + batch_pairs); ++pair) {
      const size_t y = (pair - start) / row_pairs;
      const size_t left = (pair - start) % row_pairs * 2;
      const size_t first = std::max(left, lead) - lead, end = std::min(left + 2 - lead, width);
      if constexpr (!std::is_null_pointer_v<PairVisitor>) {
        if (end - first == 2 && starts_pair(to, y, first) && starts_pair(from, y, first)) {
          visit_pair(to.pixel(y, first), from.pixel(y, first));
          continue;
        }
      }
      for (size_t x = first; x < end; ++x) visit(to.pixel(y, x), from.pixel(y, x));
    }
  }
  return GraphStatus::Ok;
}

template <BlockFormat kFormat>
GraphStatus walk(Tensor& out, const Tensor& in, const softmax_params& params, OsS slice) {
  const size_t depth = in.dim(kDepth);
  if constexpr (kFormat.element_bytes == 1) {
    return for_each_pixel<kFormat>(out, in, slice,
                                   [&](auto to, auto from) { softmax_b_approx_crouton(to, from, depth, params); });
  } else {
    return for_each_pixel<kFormat>(
        out, in, slice, [&](auto to, auto from) { softmax_h_approx_crouton(to, from, depth, params); },
        [&](auto to, auto from) { softmax_h_approx_crouton_pair(to, from, depth, params); });
  }
}

softmax_params computed_params(const Tensor& out, const Tensor& in, float beta) {
  return softmax_params::of(beta, in.interface_scale(), out.interface_scale(), in.element_bytes());
}

softmax_params computed_params(const Tensor& out, const Tensor& in, const Tensor& beta) {
  return computed_params(out, in, scalar<float>(beta));
}

// The host gives three of the numbers, which pass through a float. The step's shift is fixed, so that the usual steps
// of 1/256 and 1/65536 arrive as 4096 and 65536.
softmax_params fixed_params(const Tensor& in, Inputs numbers) {
  const auto number = [&](size_t index) { return truncate_to<uint32_t>(scalar<float>(numbers[index])); };
  return {number(0), number(1), number(2), in.element_bytes() == 1 ? 20u : 32u};
}

// `operands` are beta, or the three numbers.
template <BlockFormat kFormat, bool kFixed>
GraphStatus softmax_crouton_impl(Tensor& out, const Tensor& in, Inputs operands, OsS slice) {
  KIVRA_DEBUG("softmax", 112, "FAST softmax approximation\n");
  return walk<kFormat>(out, in, kFixed ? fixed_params(in, operands) : computed_params(out, in, operands[0]), slice);
}

template <BlockFormat kFormat, bool kFixed>
GraphStatus softmax_crouton_scratch_impl(Tensor& out, Tensor& /*scratch*/, const Tensor& in, Inputs operands,
                                         OsS slice) {
  return softmax_crouton_impl<kFormat, kFixed>(out, in, operands, slice);
}

GraphStatus softmax_crouton_smalld_impl(Tensor& out, Tensor& /*scratch*/, const Tensor& in, const Tensor& beta,
                                        OsS slice) {
  KIVRA_DEBUG("softmax", 231, "FAST softmax approximation smalld (d_in <= 256)\n");
  return walk<kCrouton8>(out, in, computed_params(out, in, beta), slice);
}

// This variant has the operands of the fixed form, but takes the first for beta and works out the rest itself, once,
// when the graph loads. Beta may lie where only an execution writes it, so each execution compares the bits of the
// beta that it finds with those that the numbers were worked out from.
struct BetaPlan {
  uint32_t beta_bits;
  softmax_params params;
};

BetaPlan compile_softmax(Tensor& out, const Tensor& in, const Tensor& beta_operand) {
  const float beta = scalar<float>(beta_operand);
  return {std::bit_cast<uint32_t>(beta), computed_params(out, in, beta)};
}

GraphStatus softmax_crouton_compiled_exec(const BetaPlan& plan, Tensor& out, const Tensor& in, Inputs numbers,
                                          OsS slice) {
  const float beta = scalar<float>(numbers[0]);
  if (std::bit_cast<uint32_t>(beta) == plan.beta_bits) return walk<kCrouton16>(out, in, plan.params, slice);
  return walk<kCrouton16>(out, in, computed_params(out, in, beta), slice);
}

GraphStatus softmax_small_d_crouton_impl(Tensor& out, const Tensor& in, const Tensor& tables, OsS slice) {
  const size_t depth = in.dim(kDepth);
  if (depth < SmallDepthSoftmax::kMinDepth || depth > SmallDepthSoftmax::kMaxDepth) {
    return KIVRA_FAIL(GraphStatus::Failed, "softmax_smalld", 550, "bad depth for small_d\n");
  }
  if (in.pad(kHeight) != 0 || in.pad(kWidth) != 0) {
    return KIVRA_FAIL(GraphStatus::Failed, "softmax_smalld", 572, "Fatal error in %s function\n",
                      "softmax_small_d_crouton_layout");
  }
  const SmallDepthSoftmax softmax(read_record<SmallDepthSoftmax::Record>(tables), depth);
  return for_each_pixel<kCrouton8>(out, in, slice, [&](auto to, auto from) { softmax(to.chunk(0), from.chunk(0)); });
}

constexpr OpVariant kVariants[] = {
    {op<softmax_crouton_impl<kCrouton8, false>>, {"Softmax_Crouton@{c,C}B*2.t"}, op_flags::kVector},
    {op<softmax_crouton_impl<kCrouton8, true>>, {"Softmax_Crouton@{c,C}B*2.{ni,fi}*3"}, op_flags::kVector},
    {op<softmax_crouton_impl<kCrouton16, false>>, {"Softmax_Crouton@{c,C}H*2.t"}, op_flags::kVector},
    {op<softmax_crouton_impl<kCrouton16, true>>,
     {"Softmax_Crouton@{c,C}H*2.ni*3", "Softmax_Crouton@cH*2.fi*3"},
     op_flags::kVector},
    {compiled_op<softmax_crouton_compiled_exec, compile_softmax>, {"Softmax_Crouton@CH*2.fi*3"}, op_flags::kVector},
    {op<softmax_crouton_impl<kH1WideCrouton16, false>>, {"Softmax_Crouton@{w,W}1H*2.t"}, op_flags::kVector},

    {op<softmax_crouton_scratch_impl<kCrouton8, false>>,
     {"Softmax_Crouton_Scratch@{c,C}B.{f,F}i.$1B.t"},
     op_flags::kVector},
    {op<softmax_crouton_scratch_impl<kCrouton8, true>>,
     {"Softmax_Crouton_Scratch@{c,C}B.{f,F}i.$1B.{ni,fi}*3"},
     op_flags::kVector},
    {op<softmax_crouton_scratch_impl<kCrouton16, false>>,
     {"Softmax_Crouton_Scratch@{c,C}H.{f,F}i.$1H.t"},
     op_flags::kVector},
    {op<softmax_crouton_scratch_impl<kCrouton16, true>>,
     {"Softmax_Crouton_Scratch@{c,C}H.{f,F}i.$1H.{ni,fi}*3"},
     op_flags::kVector},
    {op<softmax_crouton_smalld_impl>, {"Softmax_Crouton_Scratch_Smalld@{c,C}B.{f,F}i.$1B.t"}, op_flags::kVector},

    {op<softmax_small_d_crouton_impl>, {"Softmax_Crouton_smalld@{c,C}B*2.fi"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
