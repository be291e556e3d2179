/*
 * Checks a client's tensors against a graph's and builds the working copies that an execution runs
 * with. matchGraphIoTensors runs one IoMatcher over the inputs and then the outputs: each expected
 * tensor is found by id, sanitizeIoTensor takes over the user's buffer and shape, and splitBatch
 * reduces the shape to one prepared batch plus a multiplier. settleBatch then makes both sides
 * agree on one multiplier, and only after that can checkBufferSizes tell whether raw buffers are
 * long enough. With dynamic shapes the multiplier is 1 and the shape is not split.
 */
#include "backend/objects/io_matching.h"

#include <algorithm>

#include "formats/api/data_types.h"
#include "formats/api/tensor_size.h"
#include "platform/align.h"

namespace vrek::daxel {
namespace {

constexpr Status kUnusableTensor = VREK_TENSOR_ERROR_INVALID_HANDLE;
constexpr Status kMismatch = VREK_GRAPH_ERROR_INVALID_TENSOR;

Status takeBuffer(Vrek_Tensor_t& sanitized, const Vrek_Tensor_t& user) {
  sanitized.memType = user.memType;
  // A memory handle carries no size that is checked here; a raw buffer must have both an address
  // and a length, and other memory types are refused.
  if (user.memType == VREK_TENSORMEMTYPE_MEMHANDLE) {
    if (!user.memHandle) return API_FAIL(kUnusableTensor, "No memHandle provided. Unable to execute.\n");
    sanitized.memHandle = user.memHandle;
    return VREK_SUCCESS;
  }
  if (user.memType != VREK_TENSORMEMTYPE_RAW || !user.clientBuf.data || user.clientBuf.dataSize == 0) {
    return API_FAIL(kUnusableTensor, "Tensor ID %u clientBuf is null\n", sanitized.id);
  }
  sanitized.clientBuf = user.clientBuf;
  return VREK_SUCCESS;
}

Status takeBatch(Vrek_Tensor_t& sanitized, const Vrek_Tensor_t& user, Dimensions prepared) {
  if (prepared.empty()) return VREK_SUCCESS;
  // The test for 0 keeps the remainder from dividing by zero. With a prepared batch of 4, a batch
  // of 8 passes and 6 fails; 0 passes too and is left for splitBatch to refuse.
  if (prepared[0] != 0 && user.dimensions[0] % prepared[0] != 0) {
    return API_FAIL(kUnusableTensor, "Tensor ID %u batch (dim[0]) incompatible. (%u, %u)\n", sanitized.id,
                    user.dimensions[0], prepared[0]);
  }
  sanitized.dimensions[0] = user.dimensions[0];
  for (size_t axis = 1; axis < prepared.size(); ++axis) {
    if (user.dimensions[axis] != prepared[axis]) {
      return API_FAIL(kUnusableTensor, "Tensor ID %u dim %zu mismatch. %u != %u\n", sanitized.id, axis, prepared[axis],
                      user.dimensions[axis]);
    }
  }
  return VREK_SUCCESS;
}

Status takeDynamicShape(Vrek_Tensor_t& sanitized, const Vrek_Tensor_t& user, Dimensions prepared) {
  if (sanitized.type == VREK_TENSOR_TYPE_APP_READ) {
    API_VERBOSE("Sanitize dynamic output tensor with ID %u\n", sanitized.id);
    // The client learns an output's shape from here, so its array is written through the pointer
    // in a const tensor. The rank check in sanitizeIoTensor has made sure that the user's rank
    // covers the prepared one.
    std::ranges::copy(prepared, user.dimensions);
    return VREK_SUCCESS;
  }
  if (sanitized.type != VREK_TENSOR_TYPE_APP_WRITE) {
    return API_FAIL(kMismatch, "Dynamic tensors can only be APP_WRITE and APP_READ type\n");
  }

  API_VERBOSE("Sanitize dynamic input tensor with ID %u\n", sanitized.id);
  const uint8_t* isDynamic = user.version == VREK_TENSOR_VERSION_2 ? user.isDynamicDimension : nullptr;
  for (size_t axis = 0; axis < prepared.size(); ++axis) {
    if (user.dimensions[axis] > prepared[axis]) {
      return API_FAIL(kUnusableTensor,
                      "Tensor ID %u dynamic tensor actual dim (%u) cannot be larger than the prepared dim (%u)\n",
                      sanitized.id, user.dimensions[axis], prepared[axis]);
    }
    // Prepared as 1x128 and given 1x40 with axis 1 flagged, the copy becomes 1x40; an axis without
    // the flag keeps its prepared size.
    if (isDynamic && isDynamic[axis] == 1) sanitized.dimensions[axis] = user.dimensions[axis];
  }
  return VREK_SUCCESS;
}

Status reportMissing(const Vrek_Tensor_t& expected) {
  std::string dimensions;
  for (const uint32_t size : arrayOf(expected.dimensions, expected.rank)) {
    if (!dimensions.empty()) dimensions += 'x';
    dimensions += std::to_string(size);
  }
  API_ERROR("Expected Tensor ID: %u not found in user-provided tensors. Logging missing tensor info below:\n",
            expected.id);
  return API_FAIL(kMismatch,
                  "VrekTensor Info: \n Tensor ID: %u, Name: %s, Version: %u, Type: %u, Data Type: %u, Dimensions: %s\n",
                  expected.id, expected.name, expected.version, expected.type, expected.dataType, dimensions.c_str());
}

Status checkBufferSizes(const TensorCopies& copies, uint32_t batchMultiplier) {
  for (const Vrek_Tensor_t& tensor : copies.tensors()) {
    if (tensor.memType != VREK_TENSORMEMTYPE_RAW) continue;
    // Capped far above any buffer's size, so that the products cannot wrap.
    const uint64_t elements = std::min(tensorElementCount(arrayOf(tensor.dimensions, tensor.rank)), uint64_t{1} << 40);
    // Rounded up to whole bytes: 3 elements of 4 bits are 12 bits and need 2 bytes. The copy's
    // shape is that of a single run, without the multiplier.
    const uint64_t batchBytes = kivra::ceil_div(elements * getDataTypeBitWidth(tensor.dataType), uint64_t{8});
    // Dividing the buffer instead of multiplying the need avoids overflow. Rounding down loses
    // nothing, as the need is a whole number: 7 bytes for 2 batches give 3 each, which fails a
    // need of 4 and meets one of 3.
    if (tensor.clientBuf.dataSize / batchMultiplier < batchBytes) {
      return API_FAIL(kMismatch, "Tensor ID %u has a buffer of %u bytes for %u batches of %" PRIu64 " bytes\n",
                      tensor.id, tensor.clientBuf.dataSize, batchMultiplier, batchBytes);
    }
  }
  return VREK_SUCCESS;
}

class IoMatcher {
 public:
  explicit IoMatcher(const DaxelGraph& graph)
      : dynamicShapes_(graph.settings.get(GraphDaxelSettings::kDynamicInput) ||
                       graph.settings.get(GraphDaxelSettings::kDynamicOutput)),
        needsMemHandles_(graph.settings.get(GraphDaxelSettings::kPakroMode) != 0) {}

  Status match(std::span<const Vrek_Tensor_t> provided, std::span<DaxelTensor* const> expected, TensorCopies& copies) {
    // The matcher serves both sides in turn, so what the inputs told must not bind the outputs
    // here; settleBatch compares the two later.
    batchMultiplier_.reset();
    // With equal counts, a repeated id shows up as a missing one: ids 3 and 3 given for 3 and 5
    // fail on 5.
    if (provided.size() != expected.size()) {
      return API_FAIL(kMismatch, "Number of tensors mismatch. Provided %zu tensors, expected %zu tensors.\n",
                      provided.size(), expected.size());
    }
    copies.assign(expected);
    for (size_t index = 0; index < expected.size(); ++index) {
      if (const Status status = matchOne(copies.tensors()[index], provided, expected[index]->preparedDims())) {
        return status;
      }
    }
    return VREK_SUCCESS;
  }

  bool hasDynamicShapes() const { return dynamicShapes_; }
  // The multiple of their prepared batch that the tensors of the last call hold. None has told if each of them has no
  // batch axis or a batch of 0, or if they may have any shape.
  std::optional<uint32_t> batchMultiplier() const { return batchMultiplier_; }

 private:
  Status matchOne(Vrek_Tensor_t& copy, std::span<const Vrek_Tensor_t> provided, Dimensions prepared) {
    if (copy.version != VREK_TENSOR_VERSION_1 && copy.version != VREK_TENSOR_VERSION_2) {
      return API_FAIL(kMismatch, "Unsupported tensor version %u\n", copy.version);
    }
    const auto user = std::ranges::find(provided, copy.id, &Vrek_Tensor_t::id);
    if (user == provided.end()) return reportMissing(copy);

    if (prepared.empty() && copy.type == VREK_TENSOR_TYPE_APP_WRITE) API_VERBOSE("Handling 0D input tensor\n");
    // The log tells the reasons apart, but callers of the match get one status whatever
    // sanitizeIoTensor answered.
    if (sanitizeIoTensor(copy, *user, prepared, dynamicShapes_) != VREK_SUCCESS) return kMismatch;
    if (!dynamicShapes_ && !prepared.empty()) {
      if (const Status status = splitBatch(copy, prepared[0])) return status;
    }
    if (needsMemHandles_ && copy.memType != VREK_TENSORMEMTYPE_MEMHANDLE) {
      return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Pakro feature only supported with shared_buffer\n");
    }
    return VREK_SUCCESS;
  }

  // Turns the copy's batch into a number of runs of the prepared one.
  Status splitBatch(Vrek_Tensor_t& copy, uint32_t preparedBatch) {
    // A batch of 8 on a prepared 2 leaves 2 in the copy and gives a multiplier of 4. takeBatch has
    // already refused remainders, so the division below is exact.
    const uint32_t batch = std::exchange(copy.dimensions[0], preparedBatch);
    if (batch == 0 && preparedBatch == 0) return VREK_SUCCESS;
    if (batch == 0 || preparedBatch == 0) {
      return API_FAIL(kMismatch, "Graph I/O tensor (ID %u) has batch that is not a multiple of prepared batch!\n",
                      copy.id);
    }
    const uint32_t multiplier = batch / preparedBatch;
    API_VERBOSE("Graph I/O tensor (ID %u) has batch size %u\n", copy.id, multiplier);
    // The first tensor with a batch sets the multiplier, and each later one must equal it.
    if (batchMultiplier_.value_or(multiplier) != multiplier) {
      return API_FAIL(kMismatch, "Graph I/O tensor (ID %u) has batch size %u where the others have %u\n", copy.id,
                      multiplier, *batchMultiplier_);
    }
    batchMultiplier_ = multiplier;
    return VREK_SUCCESS;
  }

  bool dynamicShapes_;
  bool needsMemHandles_;
  std::optional<uint32_t> batchMultiplier_;
};

// Inputs that give no batch leave it to the outputs, if they have no batch axis or are constants.
Status settleBatch(const TensorCopies& inputs, std::optional<uint32_t> inputBatch, std::optional<uint32_t> outputBatch,
                   uint32_t& batch) {
  if (inputBatch) {
    if (outputBatch.value_or(*inputBatch) != *inputBatch) {
      return API_FAIL(kMismatch, "Mismatching input and output batch sizes (%u, %u)\n", *inputBatch, *outputBatch);
    }
    batch = *inputBatch;
    return VREK_SUCCESS;
  }
  const auto tensors = inputs.tensors();
  // An input that has axes but gave no multiplier has a batch of 0, which is accepted only if at
  // least one input is a constant.
  if (std::ranges::any_of(tensors, [](const Vrek_Tensor_t& tensor) { return tensor.rank > 0; })) {
    if (std::ranges::find(tensors, VREK_TENSOR_TYPE_STATIC, &Vrek_Tensor_t::type) == tensors.end()) {
      return API_FAIL(kMismatch, "Detected an input batch of 0 for non-static input tensor\n");
    }
    API_VERBOSE("Static input detected, using output batch dimension instead...\n");
  }
  // If neither side told a batch, the graph runs once.
  batch = outputBatch.value_or(1);
  return VREK_SUCCESS;
}

}  // namespace

Status sanitizeIoTensor(Vrek_Tensor_t& sanitized, const Vrek_Tensor_t& user, Dimensions preparedDims,
                        bool dynamicShapes) {
  // Must come before the shape is taken, since takeDynamicShape chooses between input and output
  // by the copy's type. A user type outside these three, such as a constant's, leaves the copy's
  // type in place.
  if (user.type == VREK_TENSOR_TYPE_APP_WRITE || user.type == VREK_TENSOR_TYPE_APP_READ ||
      user.type == VREK_TENSOR_TYPE_NULL) {
    API_VERBOSE("Set sanitized tensor type %u to user tensor type %u\n", sanitized.type, user.type);
    sanitized.type = user.type;
  }
  if (const Status status = takeBuffer(sanitized, user)) return status;

  // A tensor that comes without a shape is taken to have the graph's own, which the copy already
  // holds.
  if (!user.dimensions) return VREK_SUCCESS;
  // Extra trailing axes are let through and not read; with fewer, the loops would read past the
  // user's array.
  if (user.rank < preparedDims.size()) {
    return API_FAIL(kUnusableTensor, "Tensor ID %u rank mismatch. %zu != %u\n", sanitized.id, preparedDims.size(),
                    user.rank);
  }
  return dynamicShapes ? takeDynamicShape(sanitized, user, preparedDims) : takeBatch(sanitized, user, preparedDims);
}

Status matchGraphIoTensors(const DaxelGraph& graph, std::span<const Vrek_Tensor_t> inputs,
                           std::span<const Vrek_Tensor_t> outputs, ExecutionTensors& matched) {
  IoMatcher matcher(graph);
  if (const Status status = matcher.match(inputs, graph.inputs, matched.inputs)) return status;
  // Must be read before the outputs are matched, as the next match resets it.
  const std::optional<uint32_t> inputBatch = matcher.batchMultiplier();
  if (const Status status = matcher.match(outputs, graph.outputs, matched.outputs)) return status;
  if (matcher.hasDynamicShapes()) {
    matched.batchMultiplier = 1;  // the runtime takes the shapes whole
  } else if (const Status status =
                 settleBatch(matched.inputs, inputBatch, matcher.batchMultiplier(), matched.batchMultiplier)) {
    return status;
  }
  if (const Status status = checkBufferSizes(matched.inputs, matched.batchMultiplier)) return status;
  return checkBufferSizes(matched.outputs, matched.batchMultiplier);
}

}  // namespace vrek::daxel
