// Delivers a float16 tensor as float32 into a window of a graph output or of persistent state, in any layout of the
// tensor. Only the window is written, and it must lie inside its destination.
#include "ops/io/boundary.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

GraphStatus output_cast(const TensorOf<Float16>& in, const TensorShape<4>& extent, const TensorShape<4>& full,
                        const TensorShape<4>& start, const TensorShape<4>& selector, GraphHandle& graph) {
  const auto destination = BoundaryBuffer::destination(graph, selector);
  if (!destination) {
    return KIVRA_FAIL(GraphStatus::Failed, "fp_cast_op_crouton", 386, "Invalid graph output number: %u!\n",
                      selector.dim(3));
  }
  const Dims4 sizes = get_dims_4d(extent);
  if (get_dims_4d(in) != sizes) return GraphStatus::ShapeMismatch;
  const auto window = destination->window(get_dims_4d(full), get_dims_4d(start), sizes, sizeof(float));
  if (!window) {
    return KIVRA_FAIL(GraphStatus::Failed, "fp_cast_op_crouton", 390, "window reaches outside its destination\n");
  }
  const auto& strides = window->strides;
  const Region to(AddressMap::strided(window->start, sizeof(float), {strides[0], strides[1], strides[2], strides[3]}),
                  Index4(sizes));
  return map_lanes(View<float>(to), in, [](auto x) { return x; });
}

constexpr OpVariant kVariants[] = {
    {op<output_cast>, {"*OutputCast_fp16_to_fp32@{c,C,f,F}e.s4*4."}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
