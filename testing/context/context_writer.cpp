#include "testing/context/context_writer.h"

#include <stdexcept>

#include "formats/context_binary/context_binary_serializer.h"
#include "formats/context_binary/daxel_info.h"
#include "formats/context_blob/context_blob.h"
#include "formats/wire/crc32.h"
#include "testing/byte_fixture.h"

namespace vrek::testing {
namespace {

using namespace daxel::blob;

void check(Vrek_ErrorHandle_t status) {
  if (status != VREK_SUCCESS) throw std::runtime_error("cannot write the context: " + std::to_string(status));
}

VrekSystemContext_GraphInfo_t describe(GraphMetadata& graph, daxel::GraphBlobInfo& blobInfo) {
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

constexpr uint16_t kZip64Version = 45;
constexpr uint32_t kInZip64Field = 0xFFFFFFFF;

// The fields from the version needed to the name's length, which an entry's two headers share.
ByteString sharedHeaderFields(const ContainerRecord& record) {
  const Bytes data = record.data;
  uint32_t crc = 0;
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
  directory.text(record.name).u16({/*ZIP64*/ 1, 24}).u64({size, size, archive.size()});

  // The extra field is padded up to the data's alignment.
  const ByteString zip64Field = ByteString().u16({1, 16}).u64({size, size});
  archive.text("PK\3\4").append(fields);
  const size_t extraStart = archive.size() + sizeof(uint16_t) + record.name.size();
  const size_t dataStart = kivra::round_up(extraStart + zip64Field.size(), alignment);
  archive.u16({static_cast<uint16_t>(dataStart - extraStart)}).text(record.name).append(zip64Field);
  archive.padTo(dataStart).append(record.data);
}

}  // namespace

std::vector<uint8_t> makeContextBlob(const ContextContents& contents) {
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
  std::vector<GraphMetadata> graphs = contents.metadata.graphs;
  std::vector<daxel::GraphBlobInfo> blobInfos(graphs.size());
  std::vector<VrekSystemContext_GraphInfo_t> graphInfos;
  for (size_t i = 0; i < graphs.size(); ++i) graphInfos.push_back(describe(graphs[i], blobInfos[i]));
  daxel::ContextBinaryInfo contextInfo{.dspArch = contents.dspArch};

  ContextBinarySerializer writer;
  check(writer.setContextBinaryInfo({.version = VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3,
                                     .backendId = daxel::kBackendId,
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
  const uint64_t directoryEnd = archive.append(directory).size();
  archive.text("PK\6\6").u64({/*bytes that follow*/ 44}).u16({kZip64Version, kZip64Version}).u32({/*disks*/ 0, 0});
  archive.u64({records.size(), records.size(), directory.size(), directoryStart});
  archive.text("PK\6\7").u32({/*disk*/ 0}).u64({directoryEnd}).u32({/*disks*/ 1});
  archive.text("PK\5\6").u16({/*disks*/ 0, 0, 0xFFFF, 0xFFFF}).u32({kInZip64Field, kInZip64Field}).u16({/*comment*/ 0});
  return archive;
}

}  // namespace vrek::testing
