/*
 * Turns API tensors into stored tables inside the caller's FlatBuffers builder. For each tensor,
 * the quantization table, name, vectors and sparse parameters are built first and the tensor's own
 * table last, because FlatBuffers cannot start a string, vector or table while another table is
 * open. A tensor of an unknown version throws BadMetadata and leaves the builder half filled, so
 * the function that catches it must drop the builder's contents.
 */
#include "formats/context_binary/stored_enums.h"
#include "formats/context_binary/tensor_tables.h"

namespace vrek {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// FlatBuffers stores a union as two fields, a type tag and an untyped offset. The constructor is
// implicit so that a function can return the offset of any union table; the tag is derived from
// the table's type, so tag and value cannot disagree.
struct QuantizeParamsValue {
  template <typename Table>
  QuantizeParamsValue(Offset<Table> table)
      : type(schema::QuantizeParamsUnionTraits<Table>::enum_value), value(table.Union()) {}

  schema::QuantizeParamsUnion type;
  Offset<void> value;
};

QuantizeParamsValue build(FlatBufferBuilder& builder, const Vrek_AxisScaleOffset_t& perAxis) {
  // Each pair becomes a table of its own, and the vector holds their offsets.
  const auto pairs = buildTables(builder, arrayOf(perAxis.scaleOffsets, perAxis.numScaleOffsets), [&](auto pair) {
    return schema::CreateScaleOffset(builder, pair.scale, pair.offset);
  });
  return schema::CreateAxisScaleOffset(builder, perAxis.axis, perAxis.numScaleOffsets, pairs);
}

// Scales and offsets go into two parallel vectors of numElements entries, where entry i of both
// belongs to the same element.
QuantizeParamsValue build(FlatBufferBuilder& builder, const Vrek_BwAxisScaleOffset_t& perAxis) {
  const auto scales = buildVector(builder, arrayOf(perAxis.scales, perAxis.numElements));
  const auto offsets = buildVector(builder, arrayOf(perAxis.offsets, perAxis.numElements));
  return schema::CreateBwAxisScaleOffset(builder, perAxis.axis, perAxis.bitwidth, perAxis.numElements, scales, offsets);
}

QuantizeParamsValue build(FlatBufferBuilder& builder, const Vrek_BwAxisScaleOffsetMapped_t& perAxis) {
  const auto scales = buildVector(builder, arrayOf(perAxis.scales, perAxis.numElements));
  const auto offsets = buildVector(builder, arrayOf(perAxis.offsets, perAxis.numElements));
  return schema::CreateBwAxisScaleOffsetMapped(builder, perAxis.axis, perAxis.bitwidth,
                                               metaEncodingMapping(perAxis.encodingMapping), perAxis.numElements,
                                               scales, offsets);
}

// Picks the one union member that the encoding makes valid; reading another would misinterpret the
// union's bytes.
QuantizeParamsValue buildQuantizeParams(FlatBufferBuilder& builder, const Vrek_QuantizeParams_t& params) {
  switch (params.encoding) {
    case VREK_QUANTIZATION_ENCODING_SCALE_OFFSET:
      return schema::CreateScaleOffset(builder, params.scaleOffset.scale, params.scaleOffset.offset);
    case VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET:
      return build(builder, params.axisScaleOffset);
    case VREK_QUANTIZATION_ENCODING_BW_SCALE_OFFSET: {
      const Vrek_BwScaleOffset_t& narrow = params.bwScaleOffset;
      return schema::CreateBwScaleOffset(builder, narrow.bitwidth, narrow.scale, narrow.offset);
    }
    case VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET:
      return build(builder, params.bwAxisScaleOffset);
    case VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED:
      // This member is a pointer, unlike those of the other cases, so a null one is stored like an
      // encoding without a case here.
      if (params.bwAxisScaleOffsetMapped) return build(builder, *params.bwAxisScaleOffsetMapped);
      [[fallthrough]];
    default:
      // A table with default fields keeps the union present. The tensor's real encoding is still
      // stored, in a separate field that buildTensorInfo fills.
      return schema::CreateScaleOffset(builder);
  }
}

Offset<schema::SparseParams> buildSparseParams(FlatBufferBuilder& builder, const Vrek_SparseParams_t& params) {
  const auto counts = schema::CreateHybridCoo(builder, params.numSpecifiedElements, params.numSparseDimensions);
  return schema::CreateSparseParams(builder, metaSparseLayout(params.layout), counts);
}

Offset<schema::TensorInfo> buildTensorInfo(FlatBufferBuilder& builder, const Vrek_Tensor_t& tensor) {
  // Comes before anything is built, because the version decides below which fields of the tensor
  // are read.
  require(tensor.version == VREK_TENSOR_VERSION_1 || tensor.version == VREK_TENSOR_VERSION_2);
  const QuantizeParamsValue quantizeParams = buildQuantizeParams(builder, tensor.quantizeParams);
  const auto name = builder.CreateString(tensor.name ? tensor.name : "");
  const auto dimensions = buildVector(builder, arrayOf(tensor.dimensions, tensor.rank));
  // This is a vector of length 0, which is stored, and not a field left out. The element type is
  // spelled out because it cannot be deduced from empty braces.
  const auto reservedDimensions = buildVector<uint32_t>(builder, {});
  // Both offsets start as null, and FlatBuffers leaves out a field with a null offset. A version 1
  // tensor is thus stored without dynamic flags and sparse parameters.
  Offset<flatbuffers::Vector<uint8_t>> dynamicFlags;
  Offset<schema::SparseParams> sparseParams;
  if (tensor.version == VREK_TENSOR_VERSION_2) {
    // One flag for each dimension, so a tensor of rank 4 stores 4 flags.
    dynamicFlags = buildVector(builder, arrayOf(tensor.isDynamicDimension, tensor.rank));
    sparseParams = buildSparseParams(builder, tensor.sparseParams);
  }
  return schema::CreateTensorInfo(
      builder, tensor.id, metaTensorType(tensor.type), tensor.dataFormat, metaDataType(tensor.dataType),
      metaDefinition(tensor.quantizeParams.definition), /*legacy_scale_offset=*/0, tensor.rank, dimensions,
      reservedDimensions, name, metaMemType(tensor.memType), dynamicFlags, sparseParams,
      metaQuantEncoding(tensor.quantizeParams.encoding), quantizeParams.type, quantizeParams.value);
}

}  // namespace

Offset<TableVector<schema::TensorInfo>> buildTensorInfos(FlatBufferBuilder& builder,
                                                         std::span<const Vrek_Tensor_t> tensors) {
  return buildTables(builder, tensors, [&](const Vrek_Tensor_t& tensor) { return buildTensorInfo(builder, tensor); });
}

}  // namespace vrek
