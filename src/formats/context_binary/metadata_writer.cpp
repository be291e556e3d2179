/*
 * Turns a deep-copied binary info and its platform extensions into the bytes of a finished
 * FlatBuffer. A table can't be started while another is open, so the work runs from the inside
 * out: strings, vectors and nested tables are finished first, and their offsets go into the table
 * around them. The steps share one builder, which collects everything until the root is finished.
 * The version numbers in the records choose both the table to build and the union type stored
 * beside it. A record that can't be stored throws, and the entry point at the end turns that into
 * nullopt.
 */
#include "formats/context_binary/binary_metadata.h"
#include "formats/context_binary/tensor_tables.h"
#include "formats/schemas/context_binary_generated.h"

namespace vrek {
namespace {

using flatbuffers::Offset;
using BinaryInfo = VrekSystemContext_BinaryInfo_t;
using GraphInfo = VrekSystemContext_GraphInfo_t;

schema::Version stored(Vrek_Version_t version) { return {version.major, version.minor, version.patch}; }

// One step for each table. The deep copy has already refused unknown versions of all records but tensors.
class MetadataWriter {
 public:
  explicit MetadataWriter(const PlatformExtensions& extensions) : extensions_(extensions) {}

  std::vector<uint8_t> build(const BinaryInfo& info) {
    // The cast relies on the union's types being numbered like the versions, so that version 3
    // names the V3 table. Changing either numbering would store a type that doesn't match the
    // table. The same holds for graphs.
    const auto type = static_cast<schema::ContextBinaryInfoUnion>(info.version);
    const auto wrapper = schema::CreateContextBinaryInfo(builder_, info.version, type, buildContextBinaryInfo(info));
    builder_.Finish(schema::CreateContextBinaryMetadata(builder_, wrapper));
    // The blob's size is the only 64-bit field, and is left out when it is 0.
    require(builder_.GetBufferMinAlignment() == alignof(uint64_t));
    // The bytes are copied out because the builder owns its memory and goes away with the writer.
    return {builder_.GetBufferPointer(), builder_.GetBufferPointer() + builder_.GetSize()};
  }

 private:
  // A null text is stored as an empty string, so the difference between the two is lost.
  auto buildText(const char* text) { return builder_.CreateString(text ? text : ""); }
  auto buildBytes(const void* data, uint32_t size) { return buildVector(builder_, asBytes(data, size)); }
  auto buildTensors(const Vrek_Tensor_t* tensors, uint32_t count) {
    return buildTensorInfos(builder_, arrayOf(tensors, count));
  }

  // An offset of 0 means no value, and the builder then leaves the field out. The reader makes no
  // entry for an absent field, so missing and empty extensions stay distinct when they are read
  // back.
  Offset<flatbuffers::Vector<uint8_t>> buildExtension(const auto& extensions, const auto& key) {
    const auto found = extensions.find(key);
    if (found == extensions.end()) return 0;
    return builder_.CreateVector(found->second);
  }

  // The device id is passed down only for the extension's key. The core's table doesn't store it.
  auto buildCoreInfo(uint32_t deviceId, const VrekDevice_CoreInfo_t& core) {
    const auto extension = buildExtension(extensions_.cores, std::pair(deviceId, core.coreId));
    const auto body = schema::CreateCoreInfoV1(builder_, core.coreId, core.coreType, extension);
    return schema::CreateCoreInfo(builder_, schema::CoreInfoUnion::CoreInfoV1, body.Union());
  }

  auto buildDeviceInfo(const VrekDevice_HardwareDeviceInfo_t& device) {
    const auto cores = buildTables(builder_, arrayOf(device.cores, device.numCores),
                                   [&](const auto& core) { return buildCoreInfo(device.deviceId, core); });
    const auto extension = buildExtension(extensions_.devices, device.deviceId);
    const auto body =
        schema::CreateHardwareDeviceInfoV1(builder_, device.deviceId, device.deviceType, cores, extension);
    return schema::CreateHardwareDeviceInfo(builder_, schema::HardwareDeviceInfoUnion::HardwareDeviceInfoV1,
                                            body.Union());
  }

  // Returns the union's type and value as a pair, since they must be stored together. Without a
  // platform they are NONE and 0, which the reader turns back into null.
  std::pair<schema::PlatformInfoUnion, Offset<void>> buildPlatformInfo(const VrekDevice_PlatformInfo_t* platform) {
    if (!platform) return {schema::PlatformInfoUnion::NONE, 0};
    const auto devices = buildTables(builder_, arrayOf(platform->hwDevices, platform->numHwDevices),
                                     [&](const auto& device) { return buildDeviceInfo(device); });
    return {schema::PlatformInfoUnion::PlatformInfo, schema::CreatePlatformInfo(builder_, devices).Union()};
  }

  auto buildGraphInfoV1(const GraphInfo& graph) {
    // The arrays must be non-null even if their counts are 0. The updateable tensors of version 2
    // have no such rule.
    require(graph.graphName && graph.inputs && graph.outputs);
    const auto name = buildText(graph.graphName);
    const auto inputs = buildTensors(graph.inputs, graph.numInputs);
    const auto outputs = buildTensors(graph.outputs, graph.numOutputs);
    return schema::CreateGraphInfoV1(builder_, name, graph.numInputs, inputs, graph.numOutputs, outputs);
  }

  auto buildGraphInfoV2(const GraphInfo& graph) {
    const auto base = buildGraphInfoV1(graph);
    const auto updateable = buildTensors(graph.updateableTensors, graph.numUpdateableTensors);
    return schema::CreateGraphInfoV2(builder_, base, graph.numUpdateableTensors, updateable);
  }

  // Nests V1 in V2 in V3, which is the order in which the reader unwraps them.
  auto buildGraphInfoV3(const GraphInfo& graph) {
    const auto base = buildGraphInfoV2(graph);
    const auto blobInfo = buildBytes(graph.graphBlobInfo, graph.graphBlobInfoSize);
    return schema::CreateGraphInfoV3(builder_, base, graph.graphBlobInfoSize, blobInfo);
  }

  Offset<void> buildGraphInfo(const GraphInfo& graph) {
    switch (graph.version) {
      case VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1:
        return buildGraphInfoV1(graph).Union();
      case VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_2:
        return buildGraphInfoV2(graph).Union();
      // This can only be version 3, because the deep copy let no unknown version through. A new
      // version needs its own case here, or it would be written as a V3 table.
      default:
        return buildGraphInfoV3(graph).Union();
    }
  }

  auto buildGraphInfos(const BinaryInfo& info) {
    return buildTables(builder_, arrayOf(info.graphs, info.numGraphs), [&](const GraphInfo& graph) {
      const auto type = static_cast<schema::GraphInfoUnion>(graph.version);
      return schema::CreateGraphInfo(builder_, graph.version, type, buildGraphInfo(graph));
    });
  }

  // Builds a table of version 1 or 3 from the fields that they share and those that `addOwnFields` adds.
  template <typename TableBuilder>
  auto buildInfoTable(const BinaryInfo& info, auto&& addOwnFields) {
    // Everything that is stored by offset is built before the table below is opened, since the
    // builder allows no nesting.
    const auto buildId = buildText(info.buildId);
    const auto socVersion = buildText(info.socVersion);
    const auto tensors = buildTensors(info.contextTensors, info.numContextTensors);
    const auto graphs = buildGraphInfos(info);
    // Versions are structs, which are copied into the table itself when they are added. These
    // locals need to live only until then.
    const schema::Version coreApi = stored(info.coreApiVersion);
    const schema::Version backendApi = stored(info.backendApiVersion);
    const schema::Version contextBlob = stored(info.contextBlobVersion);

    TableBuilder table(builder_);
    // Only the 64-bit size field is written, never the 32-bit one of the older layout, so the
    // result must be read as the current layout. The order of the calls decides where fields lie
    // and hence the exact bytes, though readers find them in any order.
    table.add_context_blob_size(info.contextBlobSize);
    table.add_backend_id(info.backendId);
    table.add_build_id(buildId);
    table.add_core_api_version(&coreApi);
    table.add_backend_api_version(&backendApi);
    table.add_soc_version(socVersion);
    table.add_context_blob_version(&contextBlob);
    table.add_num_context_tensors(info.numContextTensors);
    table.add_context_tensors(tensors);
    table.add_num_graphs(info.numGraphs);
    table.add_graphs(graphs);
    // Runs while the table is open, so the callback may add only scalars, structs and offsets that
    // are already finished.
    addOwnFields(table);
    return table.Finish();
  }

  auto buildContextBinaryInfoV1(const BinaryInfo& info) {
    // Built here and not in the callback, where the table would already be open.
    const auto hwInfoBlob = buildBytes(info.hwInfoBlob, info.hwInfoBlobSize);
    const schema::Version hwInfoBlobVersion = stored(info.hwInfoBlobVersion);
    return buildInfoTable<schema::ContextBinaryInfoV1Builder>(info, [&](auto& table) {
      table.add_hw_info_blob_version(&hwInfoBlobVersion);
      table.add_hw_info_blob_size(info.hwInfoBlobSize);
      table.add_hw_info_blob(hwInfoBlob);
    });
  }

  auto buildContextBinaryInfoV2(const BinaryInfo& info) {
    const auto base = buildContextBinaryInfoV1(info);
    const auto [platformType, platform] = buildPlatformInfo(info.platformInfo);
    return schema::CreateContextBinaryInfoV2(builder_, base, platformType, platform);
  }

  auto buildContextBinaryInfoV3(const BinaryInfo& info) {
    const auto contextMetadata = buildBytes(info.contextMetadata, info.contextMetadataSize);
    const auto platform = buildPlatformInfo(info.platformInfo);
    return buildInfoTable<schema::ContextBinaryInfoV3Builder>(info, [&](auto& table) {
      table.add_context_metadata_size(info.contextMetadataSize);
      table.add_context_metadata(contextMetadata);
      table.add_soc_model(info.socModel);
      table.add_platform_info(platform.second);
      table.add_platform_info_type(platform.first);
    });
  }

  Offset<void> buildContextBinaryInfo(const BinaryInfo& info) {
    switch (info.version) {
      case VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1:
        return buildContextBinaryInfoV1(info).Union();
      case VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2:
        return buildContextBinaryInfoV2(info).Union();
      default:
        return buildContextBinaryInfoV3(info).Union();
    }
  }

  const PlatformExtensions& extensions_;
  // Keeps all that was written to it, so a writer serves a single build.
  flatbuffers::FlatBufferBuilder builder_;
};

}  // namespace

// Each call uses a fresh writer. Only bad metadata becomes nullopt; other exceptions, such as a
// lack of memory, reach the caller.
std::optional<std::vector<uint8_t>> buildContextBinaryMetadata(const OwnedBinaryInfo& info,
                                                               const PlatformExtensions& extensions) {
  try {
    return MetadataWriter(extensions).build(info.record);
  } catch (const BadMetadata&) {
    return std::nullopt;
  }
}

}  // namespace vrek
