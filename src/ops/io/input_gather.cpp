// Embedding lookups at the start of a graph: for each index in a window of a graph input, one row of a table goes by
// DMA to the next place of the output.
//
// The table is an operand, or another graph input. Variants with a scratch output can first bring the indices into
// VTCM, so that the processor never touches the caller's memory.
#include <algorithm>
#include <array>

#include "ops/data_prep/constant_load.h"
#include "ops/io/boundary.h"
#include "ops/io/embedding.h"
#include "ops_framework/op_variants.h"
#include "options/graph_options.h"
#include "platform/dma.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The shapes that end the operands of every variant. The indices are a matrix, by the height and width of its extent.
using IndexShapes = TensorList<const TensorShape<4>>;
enum IndexShape : size_t { kSelector = 0, kExtent = 2, kStart = 3 };

struct IndexWindow {
  const std::byte* first;
  uint32_t rows;
  uint32_t columns;
  size_t row_stride;

  size_t count() const { return size_t{rows} * columns; }
};

void trace_dims(int line, const char* name, const Tensor& tensor) {
  KIVRA_DEBUG(kGatherSource, line, "InputGather2DDMAQuant: %s [%u, %u, %u, %u]\n", name, tensor.dim(0), tensor.dim(1),
              tensor.dim(2), tensor.dim(3));
}

std::array<uint32_t, 2> height_and_width(const Tensor& tensor) { return {tensor.dim(kHeight), tensor.dim(kWidth)}; }

std::optional<IndexWindow> find_indices(const BoundaryBuffer& source, const Tensor& out, IndexShapes shapes) {
  const auto extent = height_and_width(shapes[kExtent]);
  const uint32_t rows = std::min(out.dim(kHeight), extent[0]);
  const uint32_t columns = std::min(out.dim(kWidth), extent[1]);
  const auto window = source.window(extent, height_and_width(shapes[kStart]), std::array{rows, columns}, kIndexBytes);
  if (!window) return std::nullopt;
  return IndexWindow{window->start, rows, columns, window->strides[0]};
}

// Copies the indices into `scratch`, where they lie without gaps. Nothing if they do not fit.
std::optional<IndexWindow> stage(const IndexWindow& indices, Tensor& scratch, uint32_t dma_flags) {
  if (indices.count() > scratch.total_storage_elements()) return std::nullopt;
  const size_t row_bytes = indices.columns * kIndexBytes;
  if (indices.count() != 0) {
    runtime_graph2::dma_memcpy2d_overlapped(scratch.raw_data(), indices.first, row_bytes, indices.rows, row_bytes,
                                            indices.row_stride, dma_flags);
  }
  return IndexWindow{static_cast<const std::byte*>(scratch.raw_data()), indices.rows, indices.columns, row_bytes};
}

// One lookup. With a scratch tensor, the indices are staged.
struct Lookup {
  Tensor& out;
  Tensor* scratch;
  const Tensor& table;
  IndexShapes shapes;
  GraphHandle& graph;

  // Calls copy_row(to, from, bytes) for each index. A bad one ends the lookup with the message of `error_line`.
  template <typename Index>
  GraphStatus run(const BoundaryBuffer& source, int error_line, auto copy_row) const {
    auto indices = find_indices(source, out, shapes);
    if (!indices) return refuse_lookup("indices");
    if (scratch) indices = stage(*indices, *scratch, source.dma_flags());
    if (!indices) return refuse_lookup("scratch");
    const auto rows = EmbeddingTable::of(graph, table, table.dim(kDepth) * out.element_bytes());
    if (!rows) return refuse_lookup("table");
    if (indices->count() * rows->row_bytes() > out.total_storage_bytes()) return refuse_lookup("output");

    auto* to = static_cast<std::byte*>(out.raw_data());
    for (size_t h = 0; h < indices->rows; ++h) {
      for (size_t w = 0; w < indices->columns; ++w, to += rows->row_bytes()) {
        const int32_t index = read_index<Index>(indices->first + h * indices->row_stride, w);
        if (!rows->has_row(index)) {
          return KIVRA_FAIL(GraphStatus::BadInput, kGatherSource, error_line,
                            "bad input in InputGather2DDMAQuant; weight sel = %d; range is 0..%d\n", index,
                            rows->last_index());
        }
        copy_row(to, rows->row(index), rows->row_bytes());
      }
    }
    return GraphStatus::Ok;
  }

  // Returns with the copies in flight on the graph's ring.
  template <typename Index>
  GraphStatus queue() const {
    const auto source = BoundaryBuffer::source(graph, shapes[kSelector]);
    if (!source) return GraphStatus::BadParameter;
    trace_dims(152, "in eff", shapes[kExtent]);
    trace_dims(153, "size", out);
    return run<Index>(*source, 179,
                      [&dma = graph.dma(), flags = load_flags(table)](void* to, const void* from, size_t bytes) {
                        dma.do_memcpy(to, from, bytes, flags);
                      });
  }
};

GraphStatus refuse_table_selector(int line) {
  return KIVRA_FAIL(GraphStatus::BadParameter, kGatherSource, line,
                    "input select failed in DoubleInputGather2DDMAQuant\n");
}

template <typename Index>
GraphStatus gather(Tensor& out, const Tensor& table, IndexShapes shapes, GraphHandle& graph) {
  return Lookup{out, nullptr, table, shapes, graph}.queue<Index>();
}

template <typename Index>
GraphStatus gather_with_scratch(Tensor& out, Tensor& scratch, const Tensor& table, IndexShapes shapes,
                                GraphHandle& graph) {
  return Lookup{out, graph.options().io_dma_only ? &scratch : nullptr, table, shapes, graph}.queue<Index>();
}

template <typename Index>
GraphStatus gather_from_input(Tensor& out, const TensorShape<4>& selector, IndexShapes shapes, GraphHandle& graph) {
  const auto table = BoundaryBuffer::source(graph, selector);
  return table ? gather<Index>(out, table->tensor(), shapes, graph) : refuse_table_selector(382);
}

template <typename Index>
GraphStatus gather_from_input_with_scratch(Tensor& out, Tensor& scratch, const TensorShape<4>& selector,
                                           IndexShapes shapes, GraphHandle& graph) {
  const auto table = BoundaryBuffer::source(graph, selector);
  return table ? gather_with_scratch<Index>(out, scratch, table->tensor(), shapes, graph) : refuse_table_selector(403);
}

// Has a ring of its own, so that it can run on any thread, and is complete on return.
GraphStatus gather_on_worker(Tensor& out, Tensor& scratch, const Tensor& table, IndexShapes shapes,
                             GraphHandle& graph) {
  const auto source = BoundaryBuffer::source(graph, shapes[kSelector]);
  if (!source) {
    return KIVRA_FAIL(GraphStatus::BadParameter, kGatherSource, 277, "input select failed in InputGather2DDMAQuant\n");
  }
  trace_dims(287, "in eff", shapes[kExtent]);
  trace_dims(288, "size", out);
  trace_dims(289, "start", shapes[kStart]);

  OverlappedDMA dma(load_flags(table));
  const auto copy_row = [&](void* to, const void* from, size_t bytes) { dma.issue_memcpy(to, from, bytes); };
  return Lookup{out, &scratch, table, shapes, graph}.run<int32_t>(*source, 329, copy_row);
}

// The upper bit means something to the host only.
constexpr uint32_t kGatherFlags = 0x10000000 | op_flags::kDma;

constexpr OpVariant kVariants[] = {
    {op<gather<int32_t>>, {"{,*}InputGather2DDMAQuant@{FB.fB,FH.fH}.s4*5."}, kGatherFlags},
    {op<gather<float>>, {"{,*}InputGather2DDMAQuant.fp@{FB.fB,FH.fH}.s4*5."}, kGatherFlags},
    {op<gather_with_scratch<int32_t>>, {"*InputGather2DDMAQuant@F{B,H}.Fi.f$1.s4*5."}, kGatherFlags},
    {op<gather_with_scratch<float>>, {"*InputGather2DDMAQuant.fp@F{B,H}.Ff.f$1.s4*5."}, kGatherFlags},
    {op<gather_from_input<int32_t>>, {"*InputGather2DDMAQuant@F{B,b}.s4*6."}, kGatherFlags},
    {op<gather_from_input<float>>, {"*InputGather2DDMAQuant.fp@F{B,b}.s4*6."}, kGatherFlags},
    {op<gather_from_input_with_scratch<int32_t>>, {"*InputGather2DDMAQuant@F{B,b}.Fi.s4*6."}, kGatherFlags},
    {op<gather_from_input_with_scratch<float>>, {"*InputGather2DDMAQuant.fp@F{B,b}.Ff.s4*6."}, kGatherFlags},
    {op<gather_on_worker>, {"*InputGather2DDMAQuantWorker@FB.Fi.fB.s4*5."}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
