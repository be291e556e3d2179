// A bias for each channel, added to every pixel.
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The generic form gives its output the input's sizes, within the storage that the graph gave it; the float form
// writes into its output as prepared, which must have the input's sizes.
template <bool kSetsSizes>
GraphStatus biasadd_impl(Tensor& out, const Tensor& in, const Tensor& bias) {
  const auto dim = [&](size_t axis) { return static_cast<ptrdiff_t>(in.dim(axis)); };
  KIVRA_DEBUG("biasadd", 19, "biasadd execute... dims=%zdx%zdx%zdx%zd\n", dim(kBatch), dim(kHeight), dim(kWidth),
              dim(kDepth));
  KIVRA_DEBUG("biasadd", 20, "in=%p out=%p\n", static_cast<const void*>(&in), static_cast<const void*>(&out));
  if (bias.dim(kDepth) != in.dim(kDepth)) return GraphStatus::ShapeMismatch;
  if (kSetsSizes ? !out.set_dims(in) : !same_dims(out, in)) return GraphStatus::ShapeMismatch;
  // The first row of the bias, whatever its other sizes.
  const Reals biases(bias, Region(bias).window({}, {1, 1, 1, bias.dim(kDepth)}));
  return map_reals(out, std::tie(in, biases), [](float value, float offset) { return value + offset; });
}

constexpr OpVariant kVariants[] = {
    {op<biasadd_impl<true>>, {"BiasAdd@t*3"}},
    {op<biasadd_impl<false>>, {"BiasAdd@ff*2.t"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
