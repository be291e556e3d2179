// Moves of tensors that lie in one buffer between main memory and VTCM. All of the input's storage goes unchanged, so
// the output may have any shape that is large enough.

#include "ops/data_prep/constant_load.h"
#include "ops/data_prep/move_flags.h"
#include "ops_framework/op_variants.h"
#include "platform/dma.h"

namespace kivra {
namespace {

bool has_room(const Tensor& out, const Tensor& in) { return out.total_storage_bytes() >= in.total_storage_bytes(); }

// Complete on return, and free to run on any thread.
GraphStatus copy_buffer(Tensor& out, const Tensor& in) {
  if (!has_room(out, in)) return GraphStatus::ShapeMismatch;
  if (in.total_storage_bytes() != 0) dmaCopySync(out.raw_data(), in.raw_data(), in.total_storage_bytes());
  return GraphStatus::Ok;
}

GraphStatus queue_buffer(Tensor& out, const Tensor& in, GraphHandle& graph) {
  if (!has_room(out, in)) return GraphStatus::ShapeMismatch;
  return queue_load(graph, out.raw_data(), in.raw_data(), in.total_storage_bytes(), 0);
}

// What a load of weights takes from its tensors' shapes and types, which are those of the graph as it loaded.
struct WeightsLoad {
  size_t bytes;
  uint32_t flags;
  bool fits;
};

WeightsLoad plan_weights(Tensor& out, const Tensor& in) {
  return {in.total_storage_bytes(), load_flags(in), has_room(out, in)};
}

// Weights that the last execution has left in VTCM stay there.
GraphStatus load_weights(const WeightsLoad& load, Tensor& out, const Tensor& in, GraphHandle& graph) {
  if (!load.fits) return GraphStatus::ShapeMismatch;
  return load_unless_kept(graph, out.raw_data(), in.raw_data(), load.bytes, load.flags);
}

constexpr OpVariant kVariants[] = {
    {op<copy_buffer>,
     {"flat_to_vtcm@F{B,b,H,h,e,g,f,i,s,l,5B,5b,5H,5e,5g,5f,5i}.f$1.",
      "flat_from_vtcm@f{B,b,H,h,e,g,f,i,s,l,5B,5b,5H,5e,5g,5f,5i}.F$1.", "flat_from_vtcm@fi*2.",
      "flat_to_vtcm@X{we,wf,pe,pf}.x$1.", "flat_from_vtcm@x{wb,we,wf,pe,pf}.X$1.",
      "ConvLayer.opt.weights_to_vtcm@F5{B,H,e,g}.f5$1.", "ConvLayer.opt.activations_to_vtcm@Ff.ff.",
      "ConvLayer.opt.activations_from_vtcm@ff.Ff."},
     kVectorMove},
    {op<copy_buffer>,
     {"flatfloat16_to_weights@fw.fe.", "weights_to_flatfloat16@fe.fw.", "ConvLayer.opt.activations_from_vtcm@ff*2."}},
    {op<queue_buffer>, {"flat_to_vtcm@X{wb,pb,sb}.x$1.", "flat_from_vtcm@x{pb,sb}.X$1."}, kDmaMove},
    {compiled_op<load_weights, plan_weights>,
     {"ConvLayer.opt.weights_to_vtcm@X{wb,pb,sb,we,pe,wf,pf}.x$1.",
      "ConvLayer.opt.weights_to_vtcm@F{w,b,B,H,h,e,g,i,s,f}.f$1.", "ConvLayer.opt.bias_to_vtcm@F{e,g,i,s,f}.f$1."},
     kDmaMove},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
