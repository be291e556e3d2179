// Embedding lookups whose indices are a plain list in a graph input or a persistent-state tensor: for index k, row k of
// a table in main memory goes by DMA to the next row of a VTCM output.
//
// The concatenating form first copies a whole second tensor to the front of the output. The one-hot product is the same
// lookup, since a one-hot row times the table is the row that it names. Variants with a scratch output bring the
// indices into VTCM first when the graph's inputs may be read only by DMA. All of them return with their copies in
// flight on the graph's ring, except the worker form, which uses a ring of its own and waits for it.
#include <optional>

#include "ops/data_prep/constant_load.h"
#include "ops/io/boundary.h"
#include "ops/io/embedding.h"
#include "ops_framework/op_variants.h"
#include "options/graph_options.h"
#include "platform/align.h"
#include "platform/dma.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The shapes after the table: the selector of the indices and their count, then, in front of the rows of the
// concatenating form, the selector of a tensor and the sizes of what is copied from it.
using Shapes = TensorList<const TensorShape<4>>;
enum Operand : size_t { kIndexSelector = 0, kCount = 1, kFrontSelector = 2, kFrontSizes = 3 };
// The worker's second shape is not read.
enum WorkerOperand : size_t { kWorkerStart = 2, kWorkerCount = 3 };

// How a family names itself when an index lies outside its table, and what it answers then.
struct Family {
  const char* name;
  GraphStatus bad_index;
  int line;
};

constexpr Family kConcatenation{"InputGatherConcatWithInput", GraphStatus::BadInput, 520};
constexpr Family kRows{"InputGather2DDMA", GraphStatus::BadInput, 580};
constexpr Family kWorkerRows{"InputGather2DDMAWorker", GraphStatus::BadInput, 655};
constexpr Family kOneHot{"InputOneHotMatMul", GraphStatus::Failed, 118};

constexpr size_t kFrontElementBytes = sizeof(float);

// `count` indices from position `first` of the selected tensor.
struct IndexList {
  const std::byte* first;
  size_t count;
};

std::optional<IndexList> index_list(const BoundaryBuffer& source, uint64_t first, uint64_t count) {
  if (!source.holds(first * kIndexBytes, count * kIndexBytes)) return std::nullopt;
  return IndexList{source.data() + first * kIndexBytes, count};
}

// Whether `rows` rows of the table fit the output after `front` bytes.
bool holds_rows(const Tensor& out, size_t front, uint64_t rows, const EmbeddingTable& table) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(rows, uint64_t{table.row_bytes()}, &bytes)) return false;
  return range_fits(front, bytes, out.total_storage_bytes());
}

std::optional<EmbeddingTable> rows_of(const GraphHandle& graph, const Tensor& table) {
  return EmbeddingTable::of(graph, table, size_t{table.dim(kDepth)} * table.element_bytes());
}

// Calls copy_row(to, from, bytes) for each index, `to` advancing a row each time. A bad index ends the lookup; the rows
// before it have been issued.
template <typename Index, typename CopyRow>
GraphStatus copy_rows(const Family& family, const EmbeddingTable& table, IndexList indices, std::byte* to,
                      CopyRow copy_row) {
  for (size_t i = 0; i < indices.count; ++i, to += table.row_bytes()) {
    const int32_t index = read_index<Index>(indices.first, i);
    if (!table.has_row(index)) {
      return KIVRA_FAIL(family.bad_index, kGatherSource, family.line,
                        "bad input in %s; weight sel = %d; range is 0...%d\n", family.name, index, table.last_index());
    }
    copy_row(to, table.row(index), table.row_bytes());
  }
  return GraphStatus::Ok;
}

// The indices in `scratch`, copied there by DMA and waited for. Nothing if they do not fit.
std::optional<IndexList> stage(const IndexList& indices, Tensor& scratch, uint32_t flags, DMA_Manager& dma) {
  const size_t bytes = indices.count * kIndexBytes;
  if (bytes > scratch.total_storage_bytes()) return std::nullopt;
  if (bytes != 0) dma.wait_for(dma.do_memcpy(scratch.raw_data(), indices.first, bytes, flags));
  return IndexList{static_cast<const std::byte*>(scratch.raw_data()), indices.count};
}

// One lookup on the graph's ring. `scratch` is given where the indices are to be staged.
template <typename Index>
GraphStatus queue_lookup(const Family& family, Tensor& out, Tensor* scratch, const Tensor& table, Shapes shapes,
                         GraphHandle& graph, bool has_front) {
  const auto source = BoundaryBuffer::source(graph, shapes[kIndexSelector]);
  if (!source) return GraphStatus::BadParameter;
  std::optional<IndexList> indices = index_list(*source, 0, shapes[kCount].dim(kDepth));
  if (!indices) return refuse_lookup("indices");
  const auto rows = rows_of(graph, table);
  if (!rows) return refuse_lookup("table");

  std::optional<BoundaryBuffer> front;
  size_t front_bytes = 0;
  if (has_front) {
    front = BoundaryBuffer::source(graph, shapes[kFrontSelector]);
    if (!front) return GraphStatus::BadParameter;
    const TensorShape<4>& sizes = shapes[kFrontSizes];
    front_bytes = uint64_t{sizes.dim(1)} * sizes.dim(2) * sizes.dim(3) * kFrontElementBytes;
    if (!front->holds(0, front_bytes)) return refuse_lookup("front tensor");
  }
  if (!holds_rows(out, front_bytes, indices->count, *rows)) return refuse_lookup("output");

  DMA_Manager& dma = graph.dma();
  if (scratch) indices = stage(*indices, *scratch, source->dma_flags(), dma);
  if (!indices) return refuse_lookup("scratch");
  auto* to = static_cast<std::byte*>(out.raw_data());
  if (front_bytes != 0) dma.do_memcpy(to, front->data(), front_bytes, front->dma_flags());
  return copy_rows<Index>(family, *rows, *indices, to + front_bytes,
                          [&dma, flags = load_flags(table)](void* row, const void* from, size_t bytes) {
                            dma.do_memcpy(row, from, bytes, flags);
                          });
}

Tensor* staging(GraphHandle& graph, Tensor& scratch) { return graph.options().io_dma_only ? &scratch : nullptr; }

template <typename Index>
GraphStatus gather_after_input(Tensor& out, const Tensor& table, Shapes shapes, GraphHandle& graph) {
  return queue_lookup<Index>(kConcatenation, out, nullptr, table, shapes, graph, true);
}

template <typename Index>
GraphStatus gather_after_input_staged(Tensor& out, Tensor& scratch, const Tensor& table, Shapes shapes,
                                      GraphHandle& graph) {
  return queue_lookup<Index>(kConcatenation, out, staging(graph, scratch), table, shapes, graph, true);
}

template <typename Index, const Family& kFamily>
GraphStatus gather_rows(Tensor& out, const Tensor& table, Shapes shapes, GraphHandle& graph) {
  return queue_lookup<Index>(kFamily, out, nullptr, table, shapes, graph, false);
}

template <typename Index, const Family& kFamily>
GraphStatus gather_rows_staged(Tensor& out, Tensor& scratch, const Tensor& table, Shapes shapes, GraphHandle& graph) {
  return queue_lookup<Index>(kFamily, out, staging(graph, scratch), table, shapes, graph, false);
}

// One slice of a lookup that several ops share: `count` indices from `start`, into an output of only their rows. Has a
// ring of its own, which bounds what it keeps in flight, and is complete on return, so that it can run on any thread.
GraphStatus gather_rows_on_worker(Tensor& out, const Tensor& table, Shapes shapes, GraphHandle& graph) {
  const auto source = BoundaryBuffer::source(graph, shapes[kIndexSelector]);
  if (!source) return GraphStatus::BadParameter;
  const auto indices = index_list(*source, shapes[kWorkerStart].dim(kDepth), shapes[kWorkerCount].dim(kDepth));
  if (!indices) return refuse_lookup("indices");
  const auto rows = rows_of(graph, table);
  if (!rows) return refuse_lookup("table");
  if (!holds_rows(out, 0, indices->count, *rows)) return refuse_lookup("output");

  OverlappedDMA dma(load_flags(table));
  return copy_rows<int32_t>(kWorkerRows, *rows, *indices, static_cast<std::byte*>(out.raw_data()),
                            [&dma](void* row, const void* from, size_t bytes) { dma.issue_memcpy(row, from, bytes); });
}

using op_flags::kDma;

constexpr OpVariant kVariants[] = {
    {op<gather_after_input<int32_t>>, {"{,*}InputGatherConcatWithInput@Ff.ff.s4*4."}, kDma},
    {op<gather_after_input<float>>, {"{,*}InputGatherConcatWithInput.fp32@Ff.ff.s4*4."}, kDma},
    {op<gather_after_input_staged<int32_t>>, {"*InputGatherConcatWithInput@Ff.Fi.ff.s4*4."}, kDma},
    {op<gather_after_input_staged<float>>, {"*InputGatherConcatWithInput.fp32@Ff*2.ff.s4*4."}, kDma},
    {op<gather_rows<int32_t, kRows>>, {"{,*}InputGather2DDMA@Fe.fe.s4*2."}, kDma},
    {op<gather_rows<float, kRows>>, {"{,*}InputGather2DDMA.fp32@Fe.fe.s4*2."}, kDma},
    {op<gather_rows_staged<int32_t, kRows>>, {"*InputGather2DDMA@Fe.Fi.fe.s4*2."}, kDma},
    {op<gather_rows_staged<float, kRows>>, {"*InputGather2DDMA.fp32@Fe.Ff.fe.s4*2."}, kDma},
    {op<gather_rows_on_worker>, {"*InputGather2DDMAWorker@Fe.fe.s4*4."}, op_flags::kVector},
    {op<gather_rows<int32_t, kOneHot>>, {"{,*}InputOneHotMatMul@Fe.fe.s4*2."}, kDma},
    {op<gather_rows<float, kOneHot>>, {"{,*}InputOneHotMatMulFloat@Fe.fe.s4*2."}, kDma},
    {op<gather_rows_staged<int32_t, kOneHot>>, {"*InputOneHotMatMul@Fe.Fi.fe.s4*2."}, kDma},
    {op<gather_rows_staged<float, kOneHot>>, {"*InputOneHotMatMulFloat@Fe.Ff.fe.s4*2."}, kDma},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
