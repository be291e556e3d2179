// The ops that bring a graph input or persistent state into the graph, whole or as one contiguous range.

#include <array>
#include <string>

#include "ops/io/boundary.h"
#include "ops/io/conversion.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

template <bool kAnyType>
GraphStatus input(Tensor& out, const TensorShape<4>& selector, const Tensor&, const Tensor&, GraphHandle& graph) {
  const auto source = BoundaryBuffer::source(graph, selector);
  if (!source) return KIVRA_FAIL(GraphStatus::Failed, "input", 44, "bad input to input_impl.\n");
  KIVRA_DEBUG("input", 45,
              "(fake) input execute int input_impl(Ttype &, const TensorShape<4> &, const TensorShape<4> &, "
              "const TensorShape<4> &, kivra::GHandleX) [Ttype = %s] out=%p\n",
              kAnyType ? "Tensor" : (std::string("ConcreteTensor<Tdefs::") + out.type().name + '>').c_str(),
              static_cast<void*>(&out));

  convert_in_order(out, source->tensor());
  return GraphStatus::Ok;
}

// Queues the copy of as many bytes as `out` has, starting at `corner` of a source with the sizes `full`.
GraphStatus queue_range(Tensor& out, const BoundaryBuffer& source, std::span<const uint32_t> full,
                        std::span<const uint32_t> corner, GraphHandle& graph) {
  if (out.element_count() == 0) return GraphStatus::Ok;
  constexpr std::array<uint32_t, kMaxRank> kOneElement = {1, 1, 1, 1, 1, 1};
  const size_t bytes = out.element_count() * out.element_bytes();
  const auto first = source.window(full, corner, std::span(kOneElement).first(full.size()), out.element_bytes());
  if (!first || !source.holds(first->start - source.data(), bytes)) {
    return KIVRA_FAIL(GraphStatus::Failed, "input", 110, "slice reaches outside its source\n");
  }
  runtime_graph2::dma_memcpy(graph, out.raw_data(), first->start, bytes, source.dma_flags());
  return GraphStatus::Ok;
}

// Slices along the source's dimension 1. A source of rank 5 loses its dimension 0, so in the output, the padding and
// `source_shape` that is dimension 0.
GraphStatus input_slice(Tensor& out, const TensorShape<4>& pad_before, const Tensor& start, const Tensor&,
                        const TensorShape<4>& selector, const Tensor&, const TensorShape<4>& source_shape,
                        GraphHandle& graph) {
  const auto source = BoundaryBuffer::source(graph, selector);
  if (!source) return GraphStatus::Failed;

  const size_t axis = start.rank() == 4 ? kHeight : kBatch;
  const int64_t first_row = static_cast<int32_t>(start.dim(1) - pad_before.dim(axis));
  if (first_row < 0 || first_row + out.dim(axis) > source_shape.dim(axis)) {
    return KIVRA_FAIL(GraphStatus::Failed, "input", 103, "InputSlice with requested padding\n");
  }
  const std::array<uint32_t, 5> full = {1, source_shape.dim(axis), source_shape.dim(axis + 1),
                                        source_shape.dim(axis + 2), source_shape.dim(axis + 3)};
  const std::array<uint32_t, 5> corner = {start.dim(0), static_cast<uint32_t>(first_row)};
  return queue_range(out, *source, full, corner, graph);
}

GraphStatus input_5d(Tensor& out, const TensorShape<5>& start, const TensorShape<4>& selector, GraphHandle& graph) {
  const auto source = BoundaryBuffer::source(graph, selector);
  if (!source) return GraphStatus::Failed;
  return queue_range(out, *source, std::span(source->tensor().shape().max_dims).first(5), start.dims(), graph);
}

constexpr OpVariant kVariants[] = {
    {op<input<true>>, {"*Input@t.s4*3."}, op_flags::kVector},
    {op<input<false>>, {"*Input@f{f,B,b,h,g}.s4*3."}, op_flags::kVector},
    {op<input_slice>,
     {"*InputSlice@F{B,b,h,H,f,i,l,s,e,g}.s4*6.", "*InputSlice@F{B,H,b,h,e,g,f,i}.s4.s5*2.s4.s5.s4."},
     op_flags::kDma},
    {op<input_5d>, {"*Input5D@F5{B,H,f,e,g,i}.s5.s4."}, op_flags::kDma},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
