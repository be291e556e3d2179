// The ops that fill a tensor with raw bytes of a graph input or of persistent state, whatever that source's shape and
// type. Their data is there when they return.
#include <bit>

#include "ops/io/boundary.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/debug_output.h"
#include "platform/dma.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr char kSource[] = "input_contiguous";

// The value of the fixup operand which says that the source is signed and the output unsigned.
constexpr int32_t kFlipSigns = 1;

GraphStatus copy_from_offset(Tensor& out, const Tensor& selector, int32_t offset, GraphHandle& graph) {
  const auto source = BoundaryBuffer::source(graph, selector);
  if (offset < 0) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 51, "*InputContiguous start offset is negative: %d\n", offset);
  }
  if (!source) return GraphStatus::Failed;
  const size_t bytes = out.total_storage_bytes();
  if (!source->holds(offset, bytes)) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 60,
                      "*InputContiguous copy exceeds input: offset=%d copy=%zu input=%zu\n", offset, bytes,
                      source->tensor().total_storage_bytes());
  }

  const void* const from = source->data();
  void* const to = out.raw_data();
  print_debug_output(kSource,
                     "input_contiguous_core: in.raw_data_const()=%p in_far_ptr=%p out.data_ptr()=%p output_ptr=%p \n",
                     from, from, to, to);
  OverlappedDMA(source->dma_flags()).issue_memcpy(to, source->data() + offset, bytes);
  return GraphStatus::Ok;
}

template <typename Code>
GraphStatus flip_top_bits(Tensor& out) {
  constexpr Code kTopBit = Code{1} << (kBitsOf<Code> - 1);
  for (Code& code : writable_span<Code>(out)) code ^= kTopBit;
  return GraphStatus::Ok;
}

GraphStatus flip_signs(Tensor& out) {
  if (out.dtype() == DType::QUInt8) return flip_top_bits<uint8_t>(out);
  if (out.dtype() == DType::QUInt16) return flip_top_bits<uint16_t>(out);
  return KIVRA_FAIL(GraphStatus::Failed, kSource, 81,
                    "*InputContiguous fixup not supported with output tensor element size %zu\n", out.element_bytes());
}

GraphStatus input_contiguous_compat(Tensor& out, const TensorShape<4>& selector, const Tensor& start,
                                    GraphHandle& graph) {
  return copy_from_offset(out, selector, scalar<int32_t>(start), graph);
}

GraphStatus input_contiguous_shape(Tensor& out, const TensorShape<4>& selector, const TensorShape<4>& start,
                                   const Tensor& fixup, GraphHandle& graph) {
  const GraphStatus status = copy_from_offset(out, selector, static_cast<int32_t>(start.dim(kDepth)), graph);
  if (failed(status) || scalar<int32_t>(fixup) != kFlipSigns) return status;
  return flip_signs(out);
}

// Divides the channels of the first pixel only. The divisor travels as the bits of a size.
GraphStatus input_contiguous_scale(Tensor& out, const TensorShape<4>& selector, const TensorShape<4>& start,
                                   const Tensor& fixup, const TensorShape<4>& scale, GraphHandle& graph) {
  const GraphStatus status = input_contiguous_shape(out, selector, start, fixup, graph);
  if (failed(status) || out.element_count() == 0) return status;
  const auto divisor = std::bit_cast<float>(scale.dim(kDepth));
  for (size_t channel = 0; channel < out.dim(kDepth); ++channel) {
    out.set_float(channel, out.get_float(channel) / divisor);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<input_contiguous_compat>, {"*InputContiguous@{f,F}{B,H,i,f,e,5B,5H,5i,5f,5e}.s4.fi."}, op_flags::kVector},
    {op<input_contiguous_shape>,
     {"*InputContiguous_shape@{f,F}{B,H,s,i,f,e,5B,5H,5i,5f,5e}.s4*2.fi."},
     op_flags::kVector},
    {op<input_contiguous_scale>, {"*InputContiguous_shape_scale@{f,F}{B,H,s,i,f}.s4*2.fi.s4."}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
