/*
 * Builds test fixtures in stages: recorded graphs become a context blob, the blob is wrapped in a
 * context binary, and named byte records are laid out as a ZIP64 archive. makeContextBinary calls
 * makeContextBlob itself, while makeModelContainer accepts whatever bytes its records hold. Both
 * serializers follow one pattern: describe the contents, ask for the size, allocate, then write,
 * with check turning a refusal into an exception. The API's records hold raw pointers, so the data
 * behind them has to stay in place until the writing is done.
 */
#include "testing/context/context_writer.h"

#include <stdexcept>

#include "formats/context_binary/context_binary_serializer.h"
#include "formats/context_binary/daxel_info.h"
#include "formats/context_blob/context_blob.h"
#include "formats/wire/crc32.h"
#include "testing/byte_fixture.h"
#include "testing/writer/serialize.h"

namespace vrek::testing {
namespace {

using namespace daxel::blob;

void check(Vrek_ErrorHandle_t status) {
  if (status != VREK_SUCCESS) throw std::runtime_error("cannot write the context: " + std::to_string(status));
}

// The result points into both arguments, so neither may move or go away while the record is in
// use.
VrekSystemContext_GraphInfo_t describe(GraphMetadata& graph, daxel::GraphBlobInfo& blobInfo) {
  // A nonzero total wins: sizes of 4 MB and a total of 8 MB give 8 MB, while a total of 0 gives 4
  // MB.
  blobInfo.vtcmSize = graph.vtcmTotalSize != 0 ? graph.vtcmTotalSize : graph.vtcmSize;
  blobInfo.sorvikThreads = graph.sorvikThreads;
  return {.version = VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3,
          .graphName = graph.name.c_str(),
          .numInputs = static_cast<uint32_t>(graph.inputs.size()),
          .inputs = graph.inputs.data(),
          .numOutputs = static_cast<uint32_t>(graph.outputs.size()),
          .outputs = graph.outputs.data(),
          .graphBlobInfoSize = sizeof blobInfo,
          .graphBlobInfo = &blobInfo};
}

Vrek_DataType_t dataTypeOf(const Geometry& geometry) {
  switch (geometry.element()) {
    case Element::kUint8:
      return VREK_DATATYPE_UFIXED_POINT_8;
    case Element::kInt8:
      return VREK_DATATYPE_SFIXED_POINT_8;
    case Element::kUint16:
      return VREK_DATATYPE_UFIXED_POINT_16;
    case Element::kInt16:
      return VREK_DATATYPE_SFIXED_POINT_16;
    case Element::kInt32:
      // The one element whose type depends on quantization; those of 8 and 16 bits above map to
      // fixed point either way.
      return geometry.is_quantized() ? VREK_DATATYPE_SFIXED_POINT_32 : VREK_DATATYPE_INT_32;
    case Element::kInt64:
      return VREK_DATATYPE_INT_64;
    case Element::kFloat16:
      return VREK_DATATYPE_FLOAT_16;
    case Element::kBFloat16:
      return VREK_DATATYPE_BFLOAT_16;
    case Element::kFloat32:
      return VREK_DATATYPE_FLOAT_32;
  }
  return VREK_DATATYPE_UNDEFINED;
}

// The tensors point to names and dimensions that `storage` owns, so it has to live as long as they
// do. Numbers come from the count of tensors so far: with a firstId of 3, the second output gets
// id 4 and the name "output1".
std::vector<Vrek_Tensor_t> describe(const std::vector<TensorSpec>& specs, Vrek_TensorType_t role, uint32_t firstId,
                                    RecordStorage& storage) {
  const std::string prefix = role == VREK_TENSOR_TYPE_APP_WRITE ? "input" : "output";
  std::vector<Vrek_Tensor_t> tensors;
  for (const TensorSpec& spec : specs) {
    const Geometry geometry(spec);
    Vrek_QuantizeParams_t quantization{VREK_DEFINITION_UNDEFINED, VREK_QUANTIZATION_ENCODING_UNDEFINED};
    if (geometry.is_quantized()) {
      quantization = {VREK_DEFINITION_DEFINED, VREK_QUANTIZATION_ENCODING_SCALE_OFFSET};
      // The record's offset has the opposite sign: 128 in the spec is written as -128.
      quantization.scaleOffset = {.scale = spec.quant.step, .offset = -spec.quant.offset};
    }
    tensors.push_back({.version = VREK_TENSOR_VERSION_1,
                       .id = firstId + static_cast<uint32_t>(tensors.size()),
                       .name = storage.copy((prefix + std::to_string(tensors.size())).c_str()),
                       .type = role,
                       .dataType = dataTypeOf(geometry),
                       .quantizeParams = quantization,
                       .rank = static_cast<uint32_t>(spec.dims.size()),
                       .dimensions = storage.copy(std::span(spec.dims))});
  }
  return tensors;
}

constexpr uint16_t kZip64Version = 45;
// A 32-bit field with all bits set sends a ZIP reader to the ZIP64 extra field for the value.
constexpr uint32_t kInZip64Field = 0xFFFFFFFF;

// The fields from the version needed to the name's length, which an entry's two headers share.
ByteString sharedHeaderFields(const ContainerRecord& record) {
  const vrek::Bytes data = record.data;
  uint32_t crc = 0;
  // The CRC-32 of no bytes is 0, so an empty record keeps the initial value.
  if (!data.empty()) crc32_generate({&data, 1}, &crc);
  return ByteString()
      .u16({kZip64Version, /*flags*/ 0, /*stored*/ 0, /*time*/ 0, /*date*/ 0})
      .u32({crc, kInZip64Field, kInZip64Field})
      .u16({static_cast<uint16_t>(record.name.size())});
}

void appendEntry(const ContainerRecord& record, size_t alignment, ByteString& archive, ByteString& directory) {
  const uint64_t size = record.data.size();
  const ByteString fields = sharedHeaderFields(record);
  directory.text("PK\1\2").u16({kZip64Version}).append(fields);
  directory.u16({/*extra*/ 28, /*comment*/ 0, /*disk*/ 0, /*attributes*/ 0}).u32({/*attributes*/ 0, kInZip64Field});
  // The directory entry comes first because archive.size() is still the offset of the local header
  // here. Its extra field takes 28 bytes: 4 for id and length, 24 for two sizes and the offset.
  // The sizes agree since the data is stored uncompressed.
  directory.text(record.name).u16({/*ZIP64*/ 1, 24}).u64({size, size, archive.size()});

  // The extra field is padded up to the data's alignment.
  const ByteString zip64Field = ByteString().u16({1, 16}).u64({size, size});
  archive.text("PK\3\4").append(fields);
  // The archive now ends just before the 16-bit length of the extra field, which the name follows.
  // For a first record with an 11-byte name, extraStart is 28 + 2 + 11 = 41, the ZIP64 field ends
  // at 61, and an alignment of 4096 puts the data at 4096.
  const size_t extraStart = archive.size() + sizeof(uint16_t) + record.name.size();
  const size_t dataStart = kivra::round_up(extraStart + zip64Field.size(), alignment);
  // The padding counts as extra field, so a reader that skips the header by its lengths lands on
  // the data: 4096 - 41 = 4055 in that example.
  archive.u16({static_cast<uint16_t>(dataStart - extraStart)}).text(record.name).append(zip64Field);
  archive.padTo(dataStart).append(record.data);
}

}  // namespace

// The returned reference lets a caller adjust the metadata, but the next call may reallocate the
// vector and invalidate it.
GraphMetadata& ContextContents::addGraph(std::string name, const SerializedGraph& graph) {
  constexpr uint64_t kFirstGraphId = 256;
  const auto storage = std::make_shared<RecordStorage>();
  const auto inputCount = static_cast<uint32_t>(graph.inputs.size());
  // The id counts `graphs` before this graph joins it, so both vectors must grow together. With
  // two inputs, these get 1 and 2 and the first output gets 3. The storage is shared so that
  // copies of the metadata keep valid names and dimensions.
  metadata.graphs.push_back({.name = std::move(name),
                             .id = kFirstGraphId + graphs.size(),
                             .vtcmSize = graph.vtcm_bytes,
                             .inputs = describe(graph.inputs, VREK_TENSOR_TYPE_APP_WRITE, 1, *storage),
                             .outputs = describe(graph.outputs, VREK_TENSOR_TYPE_APP_READ, 1 + inputCount, *storage),
                             .tensorStorage = storage});
  graphs.push_back(graph.graph);
  // An index here isn't a graph's index: if just the second graph has weights, they are at 0.
  if (!graph.weights.empty()) sharedWeights.push_back(graph.weights);
  return metadata.graphs.back();
}

std::vector<uint8_t> makeContextBlob(const ContextContents& contents) {
  // Sizes are listed in the order of the vectors, because the slots below are fetched by the same
  // indices.
  BlobSizeRequest request{.context = contents.metadata};
  for (const auto& graph : contents.graphs) request.graphSizes.push_back(graph.size());
  for (const auto& weights : contents.sharedWeights) request.sharedWeightSizes.push_back(weights.size());

  GBCSerializer writer;
  uint64_t size = 0;
  check(writer.calculateSize(request, size));
  std::vector<uint8_t> blob(size);
  check(writer.initializeForWriting(request, blob));

  MutableBytes slot;
  for (size_t i = 0; i < contents.graphs.size(); ++i) {
    check(writer.getGraphWriteSlot(i, slot));
    std::ranges::copy(contents.graphs[i], slot.begin());
  }
  for (size_t i = 0; i < contents.sharedWeights.size(); ++i) {
    check(writer.getWeightWriteSlot(i, slot));
    std::ranges::copy(contents.sharedWeights[i], slot.begin());
  }
  return blob;
}

std::vector<uint8_t> makeContextBinary(const ContextContents& contents) {
  const std::vector<uint8_t> blob = makeContextBlob(contents);
  // describe hands out mutable pointers into the graphs, which the const `contents` can't give,
  // hence the copy.
  std::vector<GraphMetadata> graphs = contents.metadata.graphs;
  // Sized in advance: graphInfos points at the elements, and growth would move them.
  std::vector<daxel::GraphBlobInfo> blobInfos(graphs.size());
  std::vector<VrekSystemContext_GraphInfo_t> graphInfos;
  for (size_t i = 0; i < graphs.size(); ++i) graphInfos.push_back(describe(graphs[i], blobInfos[i]));
  daxel::ContextBinaryInfo contextInfo{.dspArch = contents.dspArch};

  ContextBinarySerializer writer;
  check(writer.setContextBinaryInfo({.version = VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3,
                                     .backendId = contents.backendId,
                                     .coreApiVersion = {2, 40, 0},
                                     .backendApiVersion = contents.backendApiVersion,
                                     .contextBlobVersion = kContextBlobVersion,
                                     .contextBlobSize = blob.size(),
                                     .numGraphs = static_cast<uint32_t>(graphInfos.size()),
                                     .graphs = graphInfos.data(),
                                     .contextMetadataSize = sizeof contextInfo,
                                     .contextMetadata = &contextInfo,
                                     .socModel = contents.socModel}));
  check(writer.setContextBlobAlignment(kContextBlobAlignment));
  check(writer.setContextBlob(blob));
  uint64_t size = 0;
  check(writer.serializeContextBinaryInfo(size));
  std::vector<uint8_t> binary(size);
  check(writer.writeContextBinary(binary, size));
  return binary;
}

std::vector<uint8_t> makeModelContainer(const std::vector<ContainerRecord>& records, size_t alignment) {
  ByteString archive;
  ByteString directory;
  for (const ContainerRecord& record : records) appendEntry(record, alignment, archive, directory);

  const uint64_t directoryStart = archive.size();
  // The directory is included in this size, so it is also the offset of the ZIP64 end record that
  // comes next.
  const uint64_t directoryEnd = archive.append(directory).size();
  // The 44 bytes are two versions in 4, two disk numbers in 8 and four 64-bit values in 32.
  archive.text("PK\6\6").u64({/*bytes that follow*/ 44}).u16({kZip64Version, kZip64Version}).u32({/*disks*/ 0, 0});
  archive.u64({records.size(), records.size(), directory.size(), directoryStart});
  archive.text("PK\6\7").u32({/*disk*/ 0}).u64({directoryEnd}).u32({/*disks*/ 1});
  // A reader finds this record at the end of the archive, then the locator before it, and through
  // that the ZIP64 record with the real values. Without records the archive is still complete,
  // with 56 + 20 + 22 = 98 bytes.
  archive.text("PK\5\6").u16({/*disks*/ 0, 0, 0xFFFF, 0xFFFF}).u32({kInZip64Field, kInZip64Field}).u16({/*comment*/ 0});
  return archive;
}

}  // namespace vrek::testing
