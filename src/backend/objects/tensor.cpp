/*
 * Turns a client's tensor description into an object that stays usable after the declaring call
 * returns. The constructor copies the structure as it is and then redirects its pointers, one
 * array at a time, into vectors of the object. After that it gathers the scales and geometry of an
 * updatable tensor, a step that reads through the redirected description and so has to come last.
 * The helpers above the class members pick those values by encoding, and the free functions at the
 * end work on a bare description.
 */
#include "backend/objects/tensor.h"

#include <algorithm>
#include <cmath>

#include "formats/api/data_types.h"
#include "formats/api/record_storage.h"
#include "formats/api/tensor_size.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

// The updatable application types do not match. Their per-axis encodings therefore stay in the
// client's memory, and hasDynamicDimensions answers false for them.
bool isInputOrOutput(const Vrek_Tensor_t& tensor) {
  return tensor.type == VREK_TENSOR_TYPE_APP_WRITE || tensor.type == VREK_TENSOR_TYPE_APP_READ;
}

template <typename T>
void append(std::vector<T>& to, const T* elements, size_t count) {
  const auto source = arrayOf(elements, count);
  to.insert(to.end(), source.begin(), source.end());
}

// Moves an array of the description into `storage`. A null array stays null.
template <typename T>
void own(T*& array, size_t count, std::vector<T>& storage) {
  // The storage must be empty on entry, because elements are added at its end while the array is
  // pointed at its start. It must not grow afterwards either, or the pointer is left dangling. A
  // count of 0 turns the array into null.
  append(storage, array, count);
  array = storage.empty() ? nullptr : storage.data();
}

// Value initialization gives rank 0 and null arrays, and the enums are then set to their undefined
// members by name. The literal name is copied by the constructor that receives this description.
Vrek_Tensor_t undefinedTensor() {
  Vrek_Tensor_t tensor{};
  tensor.version = VREK_TENSOR_VERSION_2;
  tensor.name = "defaultTensor";
  tensor.type = VREK_TENSOR_TYPE_UNDEFINED;
  tensor.dataType = VREK_DATATYPE_UNDEFINED;
  tensor.quantizeParams.definition = VREK_DEFINITION_UNDEFINED;
  tensor.quantizeParams.encoding = VREK_QUANTIZATION_ENCODING_UNDEFINED;
  tensor.memType = VREK_TENSORMEMTYPE_UNDEFINED;
  tensor.sparseParams.layout = VREK_SPARSE_LAYOUT_UNDEFINED;
  return tensor;
}

void collectScales(UpdatableQuantParams& params, const Vrek_ScaleOffset_t* pairs, size_t count) {
  for (const Vrek_ScaleOffset_t& pair : arrayOf(pairs, count)) params.scales.push_back(pair.scale);
}

// A partial block counts when it is at least half full.
size_t countBlocks(Dimensions dimensions, const uint32_t* blockSizes) {
  // Dimensions {10, 9} with block sizes {4, 4} give 10 / 4 + 0.5 = 3.0 and 9 / 4 + 0.5 = 2.75, cut
  // to 3 and 2, so 6 blocks. Without dimensions the count stays 1.
  size_t count = 1;
  for (size_t axis = 0; axis < dimensions.size(); ++axis) {
    if (!blockSizes || blockSizes[axis] == 0) return 0;
    count *= static_cast<size_t>(static_cast<float>(dimensions[axis]) / static_cast<float>(blockSizes[axis]) + 0.5f);
  }
  return count;
}

void collectBlocks(UpdatableQuantParams& params, const Vrek_BlockEncoding_t& encoding, Dimensions dimensions) {
  const size_t blocks = countBlocks(dimensions, encoding.blockSizes);
  // A count of 0 only warns: no scales are taken, and the construction goes on.
  if (blocks == 0) API_WARNING("Invalid block size (= 0) passed in Daxel tensor constructor!\n");
  collectScales(params, encoding.scaleOffsets, blocks);
  append(params.words, encoding.blockSizes, dimensions.size());
}

void collectExpansion(UpdatableQuantParams& params, const Vrek_BlockwiseExpansion_t& encoding, Dimensions dimensions) {
  // The last dimension is the channel axis. With 32 channels and 4 blocks per axis, 32 scales and
  // 128 block scales are read.
  const size_t channels = dimensions.empty() ? 0 : dimensions.back();
  const size_t blocks = channels * encoding.numBlocksPerAxis;
  collectScales(params, encoding.scaleOffsets, channels);
  // The block scales come as an untyped pointer, so the storage type decides the element width,
  // and at most one of the two vectors is filled. For other storage types the channel scales and
  // the words are still kept.
  switch (encoding.blockScaleStorage) {
    case VREK_BLOCK_SCALE_STORAGE_8:
      append(params.blockScales8, static_cast<const uint8_t*>(encoding.blockScales), blocks);
      break;
    case VREK_BLOCK_SCALE_STORAGE_16:
      append(params.blockScales16, static_cast<const uint16_t*>(encoding.blockScales), blocks);
      break;
    case VREK_BLOCK_SCALE_STORAGE_UNDEFINED:
      API_WARNING("Undefined block scale storage type in Daxel tensor constructor\n");
      break;
    default:
      API_WARNING("Unrecognized block scale storage type %u in Daxel tensor constructor\n", encoding.blockScaleStorage);
  }
  params.words = {encoding.numBlocksPerAxis, encoding.blockScaleBitwidth, encoding.blockScaleStorage};
}

void collectVector(UpdatableQuantParams& params, const Vrek_VectorEncoding_t& encoding) {
  append(params.scales, encoding.perAxis.scales, encoding.perAxis.numElements);
  params.words = {encoding.tableWords[0], encoding.tableWords[1], encoding.tableBytes[0], encoding.tableBytes[1],
                  encoding.tableBytes[2]};
}

// Keeps scales and geometry but no offsets. An encoding without a case here, or a null pointer to
// an expansion or vector encoding, gives empty values.
UpdatableQuantParams collect(const Vrek_QuantizeParams_t& quantization, Dimensions dimensions) {
  UpdatableQuantParams params;
  switch (quantization.encoding) {
    case VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET:
      collectScales(params, quantization.axisScaleOffset.scaleOffsets, quantization.axisScaleOffset.numScaleOffsets);
      break;
    case VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET:
      append(params.scales, quantization.bwAxisScaleOffset.scales, quantization.bwAxisScaleOffset.numElements);
      break;
    case VREK_QUANTIZATION_ENCODING_BLOCK:
      collectBlocks(params, quantization.block, dimensions);
      break;
    case VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION:
      if (quantization.blockwiseExpansion) collectExpansion(params, *quantization.blockwiseExpansion, dimensions);
      break;
    case VREK_QUANTIZATION_ENCODING_VECTOR:
      if (quantization.vector) collectVector(params, *quantization.vector);
      break;
  }
  return params;
}

}  // namespace

DaxelTensor::DaxelTensor() : DaxelTensor(undefinedTensor()) {}

DaxelTensor::DaxelTensor(const Vrek_Tensor_t& description) : clientTensor(description) {
  setName(description.name ? description.name : "");
  own(clientTensor.dimensions, description.rank, currentDims_);
  // Kept apart from currentDims_, which clientTensor.dimensions points into: a write through that
  // pointer leaves the prepared dimensions unchanged.
  preparedDims_ = currentDims_;
  // The flags are read for version 2 only. Clearing the pointer first keeps own from reading
  // through it for another version.
  if (description.version != VREK_TENSOR_VERSION_2) clientTensor.isDynamicDimension = nullptr;
  own(clientTensor.isDynamicDimension, description.rank, dynamicDimFlags_);
  if (isInputOrOutput(description)) ownAxisEncoding();
  refreshUpdatableQuantParams();
  settings.set(TensorDaxelSettings::kDynamicDimensions, hasDynamicDimensions(description));
}

void DaxelTensor::setName(std::string name) {
  name_ = std::move(name);
  // Has to follow each change of name_, since moving a string in can replace its buffer.
  clientTensor.name = name_.c_str();
}

void DaxelTensor::ownAxisEncoding() {
  Vrek_QuantizeParams_t& quantization = clientTensor.quantizeParams;
  if (quantization.encoding == VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET) {
    own(quantization.axisScaleOffset.scaleOffsets, quantization.axisScaleOffset.numScaleOffsets, axisScaleOffsets_);
  } else if (quantization.encoding == VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET) {
    own(quantization.bwAxisScaleOffset.scales, quantization.bwAxisScaleOffset.numElements, bwScales_);
    own(quantization.bwAxisScaleOffset.offsets, quantization.bwAxisScaleOffset.numElements, bwOffsets_);
  }
}

bool DaxelTensor::isUpdatableType() const {
  // Relies on the order of the enum's values: whatever lies between the two bounds, both included,
  // counts as updatable.
  return clientTensor.type >= VREK_TENSOR_TYPE_UPDATEABLE_STATIC &&
         clientTensor.type <= VREK_TENSOR_TYPE_UPDATEABLE_APP_WRITE;
}

void DaxelTensor::refreshUpdatableQuantParams() {
  // An updatable output cannot be replaced, but its quantization can.
  if (isUpdatableType() || clientTensor.type == VREK_TENSOR_TYPE_UPDATEABLE_APP_READ) {
    // The result is built from scratch, so a second refresh replaces the old values and does not
    // add to them.
    updatable_ = collect(clientTensor.quantizeParams, currentDims_);
  }
}

bool hasDynamicDimensions(const Vrek_Tensor_t& tensor) {
  if (tensor.version != VREK_TENSOR_VERSION_2 || !isInputOrOutput(tensor)) return false;
  return std::ranges::any_of(arrayOf(tensor.isDynamicDimension, tensor.rank), [](uint8_t flag) { return flag != 0; });
}

uint64_t calculateTensorDataSize(const Vrek_Tensor_t& tensor) {
  if (tensor.rank == 0 || !tensor.dimensions) return 0;
  const float bytes = std::ceil(tensorByteSizeFloat(arrayOf(tensor.dimensions, tensor.rank), tensor.dataType));
  // Converting a float of 2^64 or more to uint64_t is undefined, so such a size becomes
  // UINT64_MAX. Partial bytes were rounded up before: 1.5 bytes count as 2.
  return bytes < 0x1p64f ? static_cast<uint64_t>(bytes) : UINT64_MAX;
}

}  // namespace vrek::daxel
