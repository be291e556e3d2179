// The router's side of an execution: from the client's tensors to the graph runtime's descriptors.
#include <algorithm>
#include <optional>

#include "backend/router/batch_execution.h"
#include "backend/router/profiling.h"
#include "backend/router/router.h"
#include "tensors/tensor.h"

namespace vrek::daxel {
namespace {

constexpr uint32_t kLeastRank = 4;
constexpr Status kUnusableTensor = VREK_GRAPH_ERROR_INVALID_TENSOR;

using FindBoundaryTensor = VelkorNNTensor* (*)(VelkorNNGraph*, int32_t index);

// The runtime checks nothing, and the description that the tensor was matched against came from a binary that need not
// agree with the graph in it. So the buffer is weighed against what the graph really reads or writes.
Status checkTensor(const Vrek_Tensor_t& tensor, uint32_t batchCount, const VelkorNNTensor* boundary) {
  if (tensor.rank > VELKOR_NN_MAX_RANK) {
    return API_FAIL(kUnusableTensor, "Tensor ID %u has the unsupported rank %u\n", tensor.id, tensor.rank);
  }
  if (tensor.memType != VREK_TENSORMEMTYPE_RAW) {
    return API_FAIL(kUnusableTensor, "Tensor ID %u must be in a raw client buffer on this platform\n", tensor.id);
  }
  if (!boundary) return API_FAIL(kUnusableTensor, "Tensor ID %u is not a tensor of the loaded graph\n", tensor.id);

  const size_t required = reinterpret_cast<const kivra::Tensor*>(boundary)->total_storage_bytes();
  if (tensor.clientBuf.dataSize / batchCount >= required) return VREK_SUCCESS;
  return API_FAIL(kUnusableTensor, "Tensor ID %u has a buffer of %u bytes, but the graph needs %u times %zu\n",
                  tensor.id, tensor.clientBuf.dataSize, batchCount, required);
}

velkor_nn_tensordef describe(const Vrek_Tensor_t& tensor, uint32_t batchCount) {
  velkor_nn_tensordef descriptor = {.rank = std::max(tensor.rank, kLeastRank),
                                    .data = tensor.clientBuf.data,
                                    .data_len = tensor.clientBuf.dataSize / batchCount,
                                    .dtype = static_cast<uint32_t>(mapVrekDataTypeToDaxel(tensor.dataType))};
  uint32_t* afterPadding = std::fill_n(descriptor.dims, descriptor.rank - tensor.rank, 1);
  std::copy_n(tensor.dimensions, tensor.rank, afterPadding);
  return descriptor;
}

Status describeAll(const Execution& execution, VelkorNNGraph* core, const TensorCopies& copies,
                   FindBoundaryTensor findBoundary, std::vector<velkor_nn_tensordef>& descriptors) {
  const uint32_t batchCount = execution.tensors.batchMultiplier;
  descriptors.reserve(copies.tensors().size());
  for (const Vrek_Tensor_t& tensor : copies.tensors()) {
    const VelkorNNTensor* boundary = findBoundary(core, static_cast<int32_t>(descriptors.size()));
    if (const Status status = checkTensor(tensor, batchCount, boundary)) return status;
    descriptors.push_back(describe(tensor, batchCount));
  }
  return VREK_SUCCESS;
}

// The runtime writes the shape that each output has after the run into its descriptor, which may have a rank of its
// own. A shape that does not fit the client's rank leaves the prepared one.
void takeOutputShapes(std::span<const velkor_nn_tensordef> descriptors, TensorCopies& outputs) {
  for (size_t index = 0; index < descriptors.size(); ++index) {
    const velkor_nn_tensordef& descriptor = descriptors[index];
    Vrek_Tensor_t& output = outputs.tensors()[index];
    const std::span given(descriptor.dims, std::min<size_t>(descriptor.rank, VELKOR_NN_MAX_RANK));
    const size_t extra = given.size() > output.rank ? given.size() - output.rank : 0;
    if (!std::all_of(given.begin(), given.begin() + extra, [](uint32_t size) { return size == 1; })) continue;

    const std::span shape = given.subspan(extra);
    uint32_t* afterPadding = std::fill_n(output.dimensions, output.rank - shape.size(), 1);
    std::ranges::copy(shape, afterPadding);
  }
}

}  // namespace

Status Router::executeGraph(const Execution& execution) {
  const ExecutionTensors& tensors = execution.tensors;
  if (tensors.batchMultiplier == 0) return API_FAIL(kUnusableTensor, "Cannot execute a batch of 0\n");

  VelkorNNGraph* const graph = core(execution.graph);
  if (graph == nullptr) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Graph %u has no graph of the runtime's\n",
                    execution.graph.handle);
  }
  std::vector<velkor_nn_tensordef> inputs;
  std::vector<velkor_nn_tensordef> outputs;
  if (const Status status = describeAll(execution, graph, tensors.inputs, velkor_nn_get_input_tensor, inputs)) {
    return status;
  }
  if (const Status status = describeAll(execution, graph, tensors.outputs, velkor_nn_get_output_tensor, outputs)) {
    return status;
  }

  // A profile holds what this execution recorded, which it reads back as it ends, before another execution of the
  // graph can add to it or take it.
  uint64_t elapsedUs = 0;
  std::optional<kivra::ExecutionRecords> taken;
  if (execution.writer) taken = recordsToRead(execution);
  const Status status = graphExecuteDynamic(execution.env, graph, inputs, outputs, tensors.batchMultiplier, elapsedUs,
                                            taken ? &*taken : nullptr);
  if (status) return status;
  takeOutputShapes(outputs, execution.tensors.outputs);
  return taken ? recordExecution(execution, std::move(*taken), elapsedUs) : VREK_SUCCESS;
}

}  // namespace vrek::daxel
