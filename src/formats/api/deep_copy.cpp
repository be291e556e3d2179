#include "formats/api/deep_copy.h"

#include "formats/bytes.h"

namespace vrek {
namespace {

template <typename T>
bool copyEach(T*& to, const T* from, uint32_t count, bool (&copyOne)(T&, const T&, RecordStorage&),
              RecordStorage& storage) {
  const std::span<const T> elements = arrayOf(from, count);
  to = storage.allocate<T>(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!copyOne(to[i], elements[i], storage)) return false;
  }
  return true;
}

template <typename PerAxis>
PerAxis copyPerAxis(PerAxis encoding, RecordStorage& storage) {
  encoding.scales = storage.copy(arrayOf(encoding.scales, encoding.numElements));
  encoding.offsets = storage.copy(arrayOf(encoding.offsets, encoding.numElements));
  return encoding;
}

Vrek_QuantizeParams_t copyQuantizeParams(Vrek_QuantizeParams_t params, RecordStorage& storage) {
  switch (params.encoding) {
    case VREK_QUANTIZATION_ENCODING_SCALE_OFFSET:
    case VREK_QUANTIZATION_ENCODING_BW_SCALE_OFFSET:
      return params;
    case VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET: {
      Vrek_AxisScaleOffset_t& perAxis = params.axisScaleOffset;
      perAxis.scaleOffsets = storage.copy(arrayOf(perAxis.scaleOffsets, perAxis.numScaleOffsets));
      return params;
    }
    case VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET:
      params.bwAxisScaleOffset = copyPerAxis(params.bwAxisScaleOffset, storage);
      return params;
    case VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED:
      if (const auto* mapped = params.bwAxisScaleOffsetMapped) {
        params.bwAxisScaleOffsetMapped = storage.allocate<Vrek_BwAxisScaleOffsetMapped_t>(1);
        *params.bwAxisScaleOffsetMapped = copyPerAxis(*mapped, storage);
      }
      return params;
    default:
      return {.definition = params.definition, .encoding = VREK_QUANTIZATION_ENCODING_UNDEFINED};
  }
}

bool copyTensorMemory(Vrek_Tensor_t& to, const Vrek_Tensor_t& from, RecordStorage& storage) {
  switch (from.memType) {
    case VREK_TENSORMEMTYPE_RAW:
      to.clientBuf = {storage.copy(asBytes(from.clientBuf.data, from.clientBuf.dataSize)), from.clientBuf.dataSize};
      return true;
    case VREK_TENSORMEMTYPE_MEMHANDLE:
      to.memHandle = from.memHandle;
      return true;
    case VREK_TENSORMEMTYPE_RETRIEVE_RAW:
      if (from.version == VREK_TENSOR_VERSION_2) to.retrieveRaw = from.retrieveRaw;
      return true;
    default:
      return from.memType == VREK_TENSORMEMTYPE_UNDEFINED;
  }
}

bool copyGraphInfo(VrekSystemContext_GraphInfo_t& to, const VrekSystemContext_GraphInfo_t& from,
                   RecordStorage& storage) {
  if (from.version < VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1 ||
      from.version > VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3) {
    return false;
  }
  to = {.version = from.version,
        .graphName = storage.copy(from.graphName),
        .numInputs = from.numInputs,
        .numOutputs = from.numOutputs};
  if (from.version >= VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_2) to.numUpdateableTensors = from.numUpdateableTensors;
  if (from.version >= VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3) to.graphBlobInfoSize = from.graphBlobInfoSize;
  to.graphBlobInfo = storage.copy(asBytes(from.graphBlobInfo, to.graphBlobInfoSize));
  return copyEach(to.inputs, from.inputs, to.numInputs, copyTensor, storage) &&
         copyEach(to.outputs, from.outputs, to.numOutputs, copyTensor, storage) &&
         copyEach(to.updateableTensors, from.updateableTensors, to.numUpdateableTensors, copyTensor, storage);
}

bool agree(uint32_t count, const void* elements) { return (count != 0) == (elements != nullptr); }

bool copyCore(VrekDevice_CoreInfo_t& to, const VrekDevice_CoreInfo_t& from, RecordStorage&) {
  to = {from.version, from.coreId, from.coreType};
  return from.version == VREK_DEVICE_CORE_INFO_VERSION_1;
}

bool copyDevice(VrekDevice_HardwareDeviceInfo_t& to, const VrekDevice_HardwareDeviceInfo_t& from,
                RecordStorage& storage) {
  to = {from.version, from.deviceId, from.deviceType, from.numCores};
  return from.version == VREK_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1 && agree(from.numCores, from.cores) &&
         copyEach(to.cores, from.cores, from.numCores, copyCore, storage);
}

bool copyPlatformInfo(VrekDevice_PlatformInfo_t& to, const VrekDevice_PlatformInfo_t& from, RecordStorage& storage) {
  return from.version == VREK_DEVICE_PLATFORM_INFO_VERSION_1 && deepCopyPlatformInfo(to, from, storage);
}

}  // namespace

bool copyTensor(Vrek_Tensor_t& to, const Vrek_Tensor_t& from, RecordStorage& storage) {
  if (&to == &from) return true;
  to = {.version = from.version,
        .id = from.id,
        .name = storage.copy(from.name),
        .type = from.type,
        .dataFormat = from.dataFormat,
        .dataType = from.dataType,
        .quantizeParams = copyQuantizeParams(from.quantizeParams, storage),
        .rank = from.rank,
        .dimensions = storage.copy(arrayOf(from.dimensions, from.rank)),
        .memType = from.memType};
  if (from.version == VREK_TENSOR_VERSION_2) {
    to.isDynamicDimension = storage.copy(arrayOf(from.isDynamicDimension, from.rank));
    to.sparseParams.layout = from.sparseParams.layout;
    if (from.sparseParams.layout == VREK_SPARSE_LAYOUT_HYBRID_COO) to.sparseParams = from.sparseParams;
  }
  return copyTensorMemory(to, from, storage);
}

bool deepCopyPlatformInfo(VrekDevice_PlatformInfo_t& to, const VrekDevice_PlatformInfo_t& from,
                          RecordStorage& storage) {
  to = {from.version, from.numHwDevices};
  return agree(from.numHwDevices, from.hwDevices) &&
         copyEach(to.hwDevices, from.hwDevices, from.numHwDevices, copyDevice, storage);
}

bool copyContextBinaryInfo(VrekSystemContext_BinaryInfo_t& to, const VrekSystemContext_BinaryInfo_t& from,
                           RecordStorage& storage) {
  if (from.version < VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1 ||
      from.version > VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3) {
    return false;
  }
  to = {.version = from.version,
        .backendId = from.backendId,
        .buildId = storage.copy(from.buildId),
        .coreApiVersion = from.coreApiVersion,
        .backendApiVersion = from.backendApiVersion,
        .socVersion = storage.copy(from.socVersion),
        .contextBlobVersion = from.contextBlobVersion,
        .contextBlobSize = from.contextBlobSize,
        .numContextTensors = from.numContextTensors,
        .numGraphs = from.numGraphs};
  if (from.version == VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3) {
    to.contextMetadataSize = from.contextMetadataSize;
    to.contextMetadata = storage.copy(asBytes(from.contextMetadata, from.contextMetadataSize));
    to.socModel = from.socModel;
  } else {
    to.hwInfoBlobVersion = from.hwInfoBlobVersion;
    to.hwInfoBlobSize = from.hwInfoBlobSize;
    to.hwInfoBlob = storage.copy(asBytes(from.hwInfoBlob, from.hwInfoBlobSize));
  }
  const bool hasPlatform = from.version >= VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2;
  return copyEach(to.contextTensors, from.contextTensors, from.numContextTensors, copyTensor, storage) &&
         copyEach(to.graphs, from.graphs, from.numGraphs, copyGraphInfo, storage) &&
         (!hasPlatform || copyEach(to.platformInfo, from.platformInfo, 1, copyPlatformInfo, storage));
}

}  // namespace vrek
