/*
 * Turns stored tensor tables into API tensor records whose names, arrays and mapped encodings live
 * in the given storage. Enumeration values pass through the rules of the stored enums, so a value
 * that the format can't hold becomes UNDEFINED. Faults are handled at two levels: a wrong count or
 * rank throws and ends the whole read, while quantization parameters that don't fit only return
 * false, and the tensor is kept with undefined ones. The tensor's version isn't stored but follows
 * from which fields are present.
 */
#include "formats/context_binary/stored_enums.h"
#include "formats/context_binary/tensor_tables.h"
#include "formats/verified_buffer.h"

namespace vrek {
namespace {

// Each of these fails for a null table, which is what a union of another type than the encoding's yields.

bool read(const schema::ScaleOffset* table, Vrek_ScaleOffset_t& pair) {
  if (table) pair = {table->scale(), table->offset()};
  return table != nullptr;
}

bool read(const schema::BwScaleOffset* table, Vrek_BwScaleOffset_t& narrow) {
  if (table) narrow = {table->bitwidth(), table->scale(), table->offset()};
  return table != nullptr;
}

bool read(const schema::AxisScaleOffset* table, Vrek_AxisScaleOffset_t& perAxis, RecordStorage& storage) {
  // The null test must come first, as the count is read from the table. The stored count must
  // equal the vector's length, because the record hands it out as the length of the copied array.
  if (!table || lengthOf(table->scale_offsets()) != table->num_scale_offsets()) return false;
  const auto readPair = [](const schema::ScaleOffset& pair) { return Vrek_ScaleOffset_t{pair.scale(), pair.offset()}; };
  perAxis = {table->axis(), table->num_scale_offsets(), readTables(table->scale_offsets(), storage, readPair)};
  return true;
}

// Serves the plain and the mapped per-axis encodings, whose tables and records have these fields
// in common.
template <typename Table, typename PerAxis>
bool readPerAxis(const Table* table, PerAxis& perAxis, RecordStorage& storage) {
  if (!table) return false;
  const std::span<const float> scales = elementsOf(table->scales());
  const std::span<const int32_t> offsets = elementsOf(table->offsets());
  // Offsets may be left out altogether, but not in part: 3 scales go with 0 or 3 offsets, and 2
  // offsets fail.
  if (scales.size() != table->num_elements() || (!offsets.empty() && offsets.size() != scales.size())) return false;
  perAxis = {.bitwidth = table->bitwidth(),
             .axis = table->axis(),
             .numElements = table->num_elements(),
             .scales = storage.copy(scales),
             .offsets = storage.copy(offsets)};
  return true;
}

bool read(const schema::BwAxisScaleOffsetMapped* table, Vrek_BwAxisScaleOffsetMapped_t*& mapped,
          RecordStorage& storage) {
  // Allocated before the table is tested, so a failure leaves the pointer at an unfilled record.
  // The caller drops it by resetting all the parameters.
  mapped = storage.allocate<Vrek_BwAxisScaleOffsetMapped_t>(1);
  if (!readPerAxis(table, *mapped, storage)) return false;
  // Must follow readPerAxis, which assigns the whole record and would reset the mapping.
  mapped->encodingMapping = metaEncodingMapping(table->encoding_mapping());
  return true;
}

// On false the parameters may be partly filled, and the caller must replace them.
bool readQuantizeParams(const schema::TensorInfo& table, Vrek_QuantizeParams_t& params, RecordStorage& storage) {
  params.definition = metaDefinition(table.quantization_definition());
  // Without the union, the pair comes from the legacy field and the encoding is fixed to
  // SCALE_OFFSET, whatever encoding is stored. If the legacy field is absent too, the read fails.
  if (!table.quantize_params()) {
    params.encoding = VREK_QUANTIZATION_ENCODING_SCALE_OFFSET;
    return read(table.legacy_scale_offset(), params.scaleOffset);
  }
  // An encoding that isn't kept becomes UNDEFINED and ends in the default case. One that is kept
  // but disagrees with the union's type gets a null table from its accessor, so that fails as
  // well.
  params.encoding = metaQuantEncoding(table.quantization_encoding());
  switch (params.encoding) {
    case VREK_QUANTIZATION_ENCODING_SCALE_OFFSET:
      return read(table.quantize_params_as_ScaleOffset(), params.scaleOffset);
    case VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET:
      return read(table.quantize_params_as_AxisScaleOffset(), params.axisScaleOffset, storage);
    case VREK_QUANTIZATION_ENCODING_BW_SCALE_OFFSET:
      return read(table.quantize_params_as_BwScaleOffset(), params.bwScaleOffset);
    case VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET:
      return readPerAxis(table.quantize_params_as_BwAxisScaleOffset(), params.bwAxisScaleOffset, storage);
    case VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET_MAPPED:
      return read(table.quantize_params_as_BwAxisScaleOffsetMapped(), params.bwAxisScaleOffsetMapped, storage);
    default:
      return false;
  }
}

Vrek_SparseParams_t readSparseParams(const schema::TensorInfo& table) {
  const schema::SparseParams* sparse = table.sparse_params();
  // A sparse table beside any other data format is ignored. Fields that aren't listed in these
  // returns are zero.
  if (table.data_format() != VREK_TENSOR_DATA_FORMAT_SPARSE || !sparse) return {VREK_SPARSE_LAYOUT_UNDEFINED};
  const Vrek_SparseLayout_t layout = metaSparseLayout(sparse->layout());
  if (layout != VREK_SPARSE_LAYOUT_HYBRID_COO || !sparse->hybrid_coo()) return {layout};
  return {layout, sparse->hybrid_coo()->num_specified_elements(), sparse->hybrid_coo()->num_sparse_dimensions()};
}

Vrek_Tensor_t readTensorInfo(const schema::TensorInfo& table, RecordStorage& storage) {
  const std::span<const uint32_t> dimensions = elementsOf(table.dimensions());
  const Bytes dynamicFlags = elementsOf(table.is_dynamic_dimension());
  // A rank of 4 needs 4 dimensions and either no dynamic flags or 4 of them, since users of the
  // record take the rank as the length of both arrays.
  require(dimensions.size() == table.rank() && (dynamicFlags.empty() || dynamicFlags.size() == table.rank()));

  Vrek_Tensor_t tensor{.version = VREK_TENSOR_VERSION_1,
                       .id = table.id(),
                       .name = storage.copy(textOf(table.name())),
                       .type = metaTensorType(table.type()),
                       .dataFormat = table.data_format(),
                       .dataType = metaDataType(table.data_type()),
                       .rank = table.rank(),
                       .dimensions = storage.copy(dimensions),
                       .memType = metaMemType(table.mem_type())};
  if (!readQuantizeParams(table, tensor.quantizeParams, storage)) {
    // Replaces the whole struct, so nothing of a half-read encoding remains.
    tensor.quantizeParams = {VREK_DEFINITION_UNDEFINED, VREK_QUANTIZATION_ENCODING_UNDEFINED};
  }
  // Either field alone makes this a version 2 tensor. The test is for presence, so even an empty
  // vector of flags counts.
  if (table.is_dynamic_dimension() || table.sparse_params()) {
    tensor.version = VREK_TENSOR_VERSION_2;
    tensor.isDynamicDimension = storage.copy(dynamicFlags);
    tensor.sparseParams = readSparseParams(table);
  }
  return tensor;
}

}  // namespace

Vrek_Tensor_t* readTensorInfos(const TableVector<schema::TensorInfo>* tables, uint32_t count, RecordStorage& storage) {
  // An absent vector counts as empty and passes with a count of 0.
  require(lengthOf(tables) == count);
  return readTables(tables, storage, [&](const schema::TensorInfo& table) { return readTensorInfo(table, storage); });
}

}  // namespace vrek
