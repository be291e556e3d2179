// The ops that deliver a tensor to a graph output or to persistent state, whole or into a window. The destination is
// flat: flat tensors go there by DMA, and blocked ones are converted on the way.

#include "ops/io/boundary.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

GraphStatus refuse_window() {
  return KIVRA_FAIL(GraphStatus::Failed, "output", 60, "window reaches outside its destination\n");
}

// Sizes that an op set on `in` during this execution go on to the graph's output, where the caller finds them. An
// output of higher rank takes them behind sizes of 1; one of lower rank, only if the sizes that it lacks are 1.
GraphStatus carry_run_time_dims(const GraphHandle& graph, const Tensor& selector, const Tensor& in) {
  if (!in.has_run_time_dims() || runtime_graph2::selects_persistent_state(selector)) return GraphStatus::Ok;
  Tensor* const out = runtime_graph2::output_select(graph, selector);
  const std::span<const uint32_t> sizes = in.dims();
  const size_t rank = out ? out->rank() : 0;
  std::array<uint32_t, kMaxRank> dims;
  dims.fill(1);
  const size_t dropped = sizes.size() > rank ? sizes.size() - rank : 0;
  const bool fits = out && std::all_of(sizes.begin(), sizes.begin() + dropped, [](uint32_t size) { return size == 1; });
  if (fits) std::ranges::copy(sizes.subspan(dropped), dims.begin() + (rank - (sizes.size() - dropped)));
  if (fits && out->set_dims(std::span(dims).first(rank))) return GraphStatus::Ok;
  return KIVRA_FAIL(GraphStatus::ShapeMismatch, "output", 62, "sizes set at run time do not fit the graph's output\n");
}

GraphStatus output_via_dma(const Tensor& in, const Tensor&, const TensorShape<4>& selector, GraphHandle& graph) {
  const auto destination = BoundaryBuffer::destination(graph, selector);
  if (!destination) return KIVRA_FAIL(GraphStatus::Failed, "output", 303, "bad output select in output_via_dma.\n");
  if (const GraphStatus status = carry_run_time_dims(graph, selector, in); failed(status)) return status;

  const size_t bytes = in.element_count() * in.element_bytes();
  KIVRA_DEBUG("output", 305, "out=%p in=%p size=%zd\n", static_cast<void*>(destination->data()), in.raw_data(), bytes);
  if (!destination->holds(0, bytes)) return refuse_window();
  if (bytes != 0)
    runtime_graph2::dma_memcpy(graph, destination->data(), in.raw_data(), bytes, destination->dma_flags());
  return GraphStatus::Ok;
}

// Queues the transfers that spread a dense tensor over a window, each as large as the window's strides allow.
class WindowWriter {
 public:
  WindowWriter(const Tensor& in, const BoundaryWindow& window, uint32_t flags, GraphHandle& graph)
      : in_(in), window_(window), flags_(flags), graph_(graph) {}

  // Writes the part that spans the axes from `axis` on.
  void write(size_t axis, std::byte* to, const std::byte* from) const {
    const size_t stride = window_.strides[axis];
    const size_t step = bytes_from(axis + 1);
    if (is_contiguous_from(axis)) {
      runtime_graph2::dma_memcpy(graph_, to, from, bytes_from(axis), flags_);
    } else if (is_contiguous_from(axis + 1)) {
      runtime_graph2::dma_memcpy2d(graph_, to, from, step, in_.dim(axis), stride, step, flags_);
    } else {
      for (size_t i = 0; i < in_.dim(axis); ++i) write(axis + 1, to + i * stride, from + i * step);
    }
  }

 private:
  size_t bytes_from(size_t axis) const { return size_of_axes(in_, axis, in_.rank()) * in_.element_bytes(); }

  bool is_contiguous_from(size_t axis) const {
    for (; axis < in_.rank(); ++axis) {
      if (in_.dim(axis) > 1 && window_.strides[axis] != bytes_from(axis + 1)) return false;
    }
    return true;
  }

  const Tensor& in_;
  const BoundaryWindow& window_;
  uint32_t flags_;
  GraphHandle& graph_;
};

// Whether the slice was prepared to fill its whole destination from the origin, the form in which a graph output of
// five axes goes out.
bool fills_destination(const Tensor& in, const Tensor& full, const Tensor& start) {
  for (size_t axis = 0; axis < in.rank(); ++axis) {
    if (start.dim(axis) != 0 || full.dim(axis) != in.prepared_shape().dims[axis]) return false;
  }
  return true;
}

// A slice that fills its destination and whose sizes were set at run time goes out as a whole output does: the
// caller is told its sizes and finds its values packed in them. Other slices keep their place in `full`.
GraphStatus output_slice_via_dma(const Tensor& in, const Tensor& full, const Tensor& start,
                                 const TensorShape<4>& selector, GraphHandle& graph) {
  const auto destination = BoundaryBuffer::destination(graph, selector);
  if (!destination) return KIVRA_FAIL(GraphStatus::Failed, "output", 339, "bad input in output_slice_via_dma.\n");
  const bool whole = in.has_run_time_dims() && fills_destination(in, full, start);
  if (whole) {
    if (const GraphStatus status = carry_run_time_dims(graph, selector, in); failed(status)) return status;
  }
  if (in.element_count() == 0) return GraphStatus::Ok;

  const auto window = destination->window(whole ? in.dims() : full.dims(), start.dims(), in.dims(), in.element_bytes());
  if (!window) return refuse_window();
  WindowWriter(in, *window, destination->dma_flags(), graph)
      .write(0, window->start, static_cast<const std::byte*>(in.raw_data()));
  return GraphStatus::Ok;
}

GraphStatus out_via_tiles(const Tensor& in, const Dims4& full, const Dims4& corner, const Dims4& sizes,
                          const Tensor& selector, GraphHandle& graph) {
  const auto destination = BoundaryBuffer::destination(graph, selector);
  if (!destination) return KIVRA_FAIL(GraphStatus::Failed, "output", 54, "bad input in out_via_tiles.\n");

  // A window that is larger than the tensor receives the padding behind it, as far as there is any.
  const Region stored = Region::with_padding(in);
  const auto window = destination->window(full, corner, sizes, in.element_bytes());
  if (!window || !stored.contains(padding_of(in), sizes)) return refuse_window();

  const auto& strides = window->strides;
  const auto to =
      AddressMap::strided(window->start, in.element_bytes(), {strides[0], strides[1], strides[2], strides[3]});
  copy({to, sizes}, stored.window(padding_of(in), sizes));
  return GraphStatus::Ok;
}

// A tensor whose sizes were set at run time goes out whole, in its own sizes, in place of the prepared ones.
GraphStatus output_via_tile(const Tensor& in, const TensorShape<4>& full, const TensorShape<4>& selector,
                            GraphHandle& graph) {
  const Dims4 sizes = get_dims_4d(in.has_run_time_dims() ? in : full);
  if (const GraphStatus status = carry_run_time_dims(graph, selector, in); failed(status)) return status;
  return out_via_tiles(in, sizes, {}, sizes, selector, graph);
}

GraphStatus output_slice_via_tile(const Tensor& in, const TensorShape<4>& full, const TensorShape<4>& start,
                                  const TensorShape<4>& selector, GraphHandle& graph) {
  return out_via_tiles(in, get_dims_4d(full), get_dims_4d(start), get_dims_4d(in), selector, graph);
}

constexpr OpVariant kVariants[] = {
    {op<output_via_dma>, {"*Output@{f,F}{B,H,b,h,s,i,l,f,e,g}.s4*2."}, op_flags::kDma},
    {op<output_slice_via_dma>,
     {"*OutputSlice@{f,F}{B,H,b,h,s,i,l,f,e,g}.s4*3.", "*OutputSlice@Xsb.s4*3.",
      "*OutputSlice@{f,F}5{B,H,i,f,e,g}.s5*2.s4."},
     op_flags::kDma},
    {op<output_via_tile>, {"*Output@{c,C}{B,b,H,h,s,e,g,i}.s4*2."}, op_flags::kVector},
    {op<output_slice_via_tile>,
     {"*OutputSlice@{c,C}{B,b,H,h,s,e,g,i}.s4*3.", "*OutputSlice@W1H.s4*3."},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
