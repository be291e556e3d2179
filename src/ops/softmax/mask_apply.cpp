// Softmax.mask clears the codes of a softmax's output where a mask leaves a channel out, and keeps the others as they
// are, without renormalizing them. A 16-bit mask, or an 8-bit mask of the same sizes, leaves out the codes at its
// zeros; an 8-bit mask under 8-bit codes holds one code for each channel, taken from its first pixel, and leaves out
// the channels whose code is its zero offset.
//
// MaskedSoftmax_ref and MaskedSoftmax_Crouton_ref are the masked softmax in floats, through the elements' interfaces,
// which the fast forms approximate. A channel takes part where the mask's value is 0 (of either sign); a position
// without one becomes all zeros.

#include <cmath>
#include <limits>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/lines.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

template <typename Mask>
GraphStatus clear_masked(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const TensorOf<Mask>& mask) {
  if (!same_dims(out, in) || !same_dims(mask, in)) return GraphStatus::ShapeMismatch;
  return map_lanes<uint16_t>(out, std::tie(in, mask), [](auto codes, auto kept) {
    return simd::IfThenElseZero(kept != simd::Zero(simd::DFromV<decltype(kept)>()), codes);
  });
}

GraphStatus clear_masked_channels(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const TensorOf<uint8_t>& mask) {
  const size_t depth = in.dim(kDepth);
  if (!same_dims(out, in) || mask.dim(kDepth) != depth) return GraphStatus::ShapeMismatch;
  if (in.element_count() == 0) return GraphStatus::Ok;
  const View<const uint8_t> channels(Region(mask).window({}, {1, 1, 1, static_cast<ptrdiff_t>(depth)}));
  const int32_t zero = mask.interface().offset();
  return map_lanes<int32_t>(out, std::tie(in, channels), [zero](auto codes, auto kept) {
    return simd::IfThenElseZero(kept != simd::splat<int32_t>(zero), codes);
  });
}

GraphStatus masked_softmax_reference(Tensor& out, const Tensor& in, const Tensor& mask, const Tensor& beta_tensor) {
  KIVRA_DEBUG("masked_softmax", 106, "reference maskedsoftmax (%s)\n",
              "int maskedsoftmax_ref_impl(OutTtype &, const InTtype &, const InTtype &, const Tensor &) [OutTtype = "
              "Tensor, InTtype = Tensor]");
  if (!same_dims(out, in) || mask.rank() != in.rank()) return GraphStatus::ShapeMismatch;
  const size_t axis = std::min<size_t>(in.rank(), Index4::kAxes) - 1;
  if (mask.dim(axis) != in.dim(axis)) return GraphStatus::ShapeMismatch;
  const float beta = scalar<float>(beta_tensor);
  const auto softmax = [beta](RealLine y, RealLine x, RealLine kept) {
    const auto takes_part = [&](size_t d) { return kept.read(d) == 0.0f; };
    float largest = -std::numeric_limits<float>::infinity();
    for (size_t d = 0; d < x.size(); ++d) {
      if (takes_part(d)) largest = std::max(largest, x.read(d));
    }
    float sum = 0.0f;
    for (size_t d = 0; d < x.size(); ++d) {
      if (takes_part(d)) sum += std::exp(beta * (x.read(d) - largest));
    }
    const float reciprocal = 1.0f / sum;
    for (size_t d = 0; d < x.size(); ++d) {
      y.write(d, takes_part(d) ? std::exp(beta * (x.read(d) - largest)) * reciprocal : 0.0f);
    }
  };
  return map_lines(out, std::tie(in, mask), axis, softmax);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<clear_masked<uint16_t>>, {"Softmax.mask@{C,c}H*3"}, kVector},
    {op<clear_masked<uint8_t>>, {"Softmax.mask@{C,c}H*2.$1B"}, kVector},
    {op<clear_masked_channels>, {"Softmax.mask@{C,c}B*3"}, kVector},
    {op<masked_softmax_reference>, {"MaskedSoftmax_ref@t*4", "MaskedSoftmax_Crouton_ref@t*4"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
