// The verifier checks a union as the table that its type names, and not at all for a type that it does not know. So a
// union is read only through the accessors that test its type, whatever the version beside it says.

#include "formats/context_binary/binary_metadata.h"
#include "formats/context_binary/tensor_tables.h"
#include "formats/schemas/context_binary_generated.h"
#include "formats/verified_buffer.h"

namespace vrek {
namespace {

using BinaryInfo = VrekSystemContext_BinaryInfo_t;
using GraphInfo = VrekSystemContext_GraphInfo_t;
using Root = schema::ContextBinaryMetadata;

// An absent version reads as 0.0.0 and is no error here. A caller that needs the version to be
// present has to test the pointer itself, as apiVersionsOf does.
Vrek_Version_t versionOf(const schema::Version* stored) {
  return stored ? Vrek_Version_t{stored->major(), stored->minor(), stored->patch()} : Vrek_Version_t{};
}

// Unlike a full read, which takes a missing version as zeros, this refuses a table that lacks
// either one. A caller who asks for versions thus never gets a made-up 0.0.0.
Vrek_ApiVersion_t apiVersionsOf(const auto& table) {
  require(table.core_api_version() && table.backend_api_version());
  return {versionOf(table.core_api_version()), versionOf(table.backend_api_version())};
}

// One step for each table.
class MetadataReader {
 public:
  // Storage and extensions are held by reference and must outlive the reader. The records that it
  // returns point into the storage.
  MetadataReader(bool legacyLayout, RecordStorage& storage, PlatformExtensions& extensions)
      : legacyLayout_(legacyLayout), storage_(storage), extensions_(extensions) {}

  // The version picks the accessor, and the accessor tests the union's type. If the version says 3
  // but the union holds a V1 table, the accessor yields null and the read fails, so the two can't
  // disagree unnoticed.
  BinaryInfo read(const schema::ContextBinaryInfo& wrapper) {
    BinaryInfo info{.version = wrapper.version()};
    switch (info.version) {
      case VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1:
        read(required(wrapper.info_as_ContextBinaryInfoV1()), info);
        break;
      case VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2:
        read(required(wrapper.info_as_ContextBinaryInfoV2()), info);
        break;
      case VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3:
        read(required(wrapper.info_as_ContextBinaryInfoV3()), info);
        break;
      default:
        throw BadMetadata();
    }
    return info;
  }

 private:
  // The size is stored twice, as a field and as the vector's length, and both must agree. A field
  // of 5 beside a vector of 4 bytes fails before anything is copied.
  void* readBytes(const flatbuffers::Vector<uint8_t>* bytes, uint32_t size) {
    require(lengthOf(bytes) == size);
    return storage_.copy(elementsOf(bytes));
  }

  // Extensions live in maps outside the storage, so their bytes are charged to it by hand, and
  // before they are copied. An absent vector makes no entry, while an empty one makes an empty
  // entry. If a key occurs twice, the later bytes replace the earlier ones.
  void keepExtension(const flatbuffers::Vector<uint8_t>* bytes, auto& extensions, const auto& key) {
    storage_.charge(lengthOf(bytes));
    if (bytes) extensions[key].assign(bytes->begin(), bytes->end());
  }

  // The extension's key holds the device as well as the core, because cores of two devices can
  // have the same id.
  VrekDevice_CoreInfo_t readCoreInfo(uint32_t deviceId, const schema::CoreInfo& wrapper) {
    const auto& core = required(wrapper.info_as_CoreInfoV1());
    keepExtension(core.core_info_extension(), extensions_.cores, std::pair(deviceId, core.core_id()));
    return {VREK_DEVICE_CORE_INFO_VERSION_1, core.core_id(), core.core_type()};
  }

  VrekDevice_HardwareDeviceInfo_t readDeviceInfo(const schema::HardwareDeviceInfo& wrapper) {
    const auto& device = required(wrapper.info_as_HardwareDeviceInfoV1());
    keepExtension(device.device_info_extension(), extensions_.devices, device.device_id());
    const auto readCore = [&](const schema::CoreInfo& core) { return readCoreInfo(device.device_id(), core); };
    return {VREK_DEVICE_HARDWARE_DEVICE_INFO_VERSION_1, device.device_id(), device.device_type(),
            lengthOf(device.cores()), readTables(device.cores(), storage_, readCore)};
  }

  // The extensions are cleared first, even if no platform info follows, so that entries from an
  // earlier read don't mix with this one's.
  VrekDevice_PlatformInfo_t* readPlatformInfo(const auto& table) {
    extensions_ = {};
    // This tests the union whatever its type. An absent one is valid and gives null, but one that
    // is present with another type fails in the next step.
    if (!table.platform_info()) return nullptr;
    const auto* devices = required(table.platform_info_as_PlatformInfo()).hardware_devices();
    auto* platform = storage_.allocate<VrekDevice_PlatformInfo_t>(1);
    *platform = {VREK_DEVICE_PLATFORM_INFO_VERSION_1, lengthOf(devices),
                 readTables(devices, storage_, [&](const auto& device) { return readDeviceInfo(device); })};
    return platform;
  }

  void read(const schema::GraphInfoV1& table, GraphInfo& graph) {
    // An empty name leaves graphName null rather than pointing at an empty string.
    if (*textOf(table.graph_name()) != '\0') graph.graphName = storage_.copy(textOf(table.graph_name()));
    graph.numInputs = table.num_inputs();
    graph.inputs = readTensorInfos(table.inputs(), graph.numInputs, storage_);
    graph.numOutputs = table.num_outputs();
    graph.outputs = readTensorInfos(table.outputs(), graph.numOutputs, storage_);
  }

  // The graph tables are nested: a V3 table holds its base, and a V2 table holds a V1 table. Each
  // overload fills the base's fields first and then its own, all in the same record.
  void read(const schema::GraphInfoV2& table, GraphInfo& graph) {
    read(required(table.base_info()), graph);
    graph.numUpdateableTensors = table.num_updateable_tensors();
    graph.updateableTensors = readTensorInfos(table.updateable_tensors(), graph.numUpdateableTensors, storage_);
  }

  void read(const schema::GraphInfoV3& table, GraphInfo& graph) {
    read(required(table.base_info()), graph);
    graph.graphBlobInfoSize = table.graph_blob_info_size();
    graph.graphBlobInfo = readBytes(table.graph_blob_info(), graph.graphBlobInfoSize);
  }

  // Each graph has its own version, which need not match that of the binary info or of the other
  // graphs.
  GraphInfo readGraphInfo(const schema::GraphInfo& wrapper) {
    GraphInfo graph{.version = wrapper.version()};
    switch (graph.version) {
      case VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_1:
        read(required(wrapper.info_as_GraphInfoV1()), graph);
        break;
      case VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_2:
        read(required(wrapper.info_as_GraphInfoV2()), graph);
        break;
      case VREK_SYSTEM_CONTEXT_GRAPH_INFO_VERSION_3:
        read(required(wrapper.info_as_GraphInfoV3()), graph);
        break;
      default:
        throw BadMetadata();
    }
    return graph;
  }

  // The fields that versions 1 and 3 share.
  void readCommonFields(const auto& table, BinaryInfo& info) {
    info.backendId = table.backend_id();
    // Null is the fallback here, so a missing build id stays distinct from an empty one.
    info.buildId = storage_.copy(textOf(table.build_id(), nullptr));
    info.socVersion = storage_.copy(textOf(table.soc_version()));
    info.coreApiVersion = versionOf(table.core_api_version());
    info.backendApiVersion = versionOf(table.backend_api_version());
    info.contextBlobVersion = versionOf(table.context_blob_version());
    // The layout is the caller's knowledge and isn't derived from the table. The older layout
    // keeps the size in a 32-bit field, the current one in another field of 64 bits.
    info.contextBlobSize = legacyLayout_ ? table.context_blob_size32() : table.context_blob_size();
    info.numContextTensors = table.num_context_tensors();
    info.contextTensors = readTensorInfos(table.context_tensors(), info.numContextTensors, storage_);

    info.numGraphs = table.num_graphs();
    // With a count of 0 the vector isn't looked at and graphs stays null. Any other count must
    // match the vector's length exactly. The context tensors above are stricter, as their count is
    // compared even when it is 0.
    if (info.numGraphs == 0) return;
    require(lengthOf(table.graphs()) == info.numGraphs);
    info.graphs = readTables(table.graphs(), storage_, [&](const auto& graph) { return readGraphInfo(graph); });
  }

  void read(const schema::ContextBinaryInfoV1& table, BinaryInfo& info) {
    readCommonFields(table, info);
    info.hwInfoBlobVersion = versionOf(table.hw_info_blob_version());
    info.hwInfoBlobSize = table.hw_info_blob_size();
    info.hwInfoBlob = readBytes(table.hw_info_blob(), info.hwInfoBlobSize);
  }

  // The V1 overload fills the base's fields, but info.version stays 2, since it was taken from the
  // wrapper and no overload writes it.
  void read(const schema::ContextBinaryInfoV2& table, BinaryInfo& info) {
    read(required(table.base_info()), info);
    info.platformInfo = readPlatformInfo(table);
  }

  // Version 3 doesn't nest a V1 table but repeats the shared fields. The hwInfoBlob fields
  // therefore keep their initial zeros.
  void read(const schema::ContextBinaryInfoV3& table, BinaryInfo& info) {
    readCommonFields(table, info);
    info.platformInfo = readPlatformInfo(table);
    info.contextMetadataSize = table.context_metadata_size();
    info.contextMetadata = readBytes(table.context_metadata(), info.contextMetadataSize);
    info.socModel = table.soc_model();
  }

  bool legacyLayout_;
  RecordStorage& storage_;
  PlatformExtensions& extensions_;
};

}  // namespace

struct StoredMetadata::Buffer {
  explicit Buffer(Bytes stored) : root(stored) {}

  // Where the field with the 64-bit offset lies; null if it is absent.
  const uint8_t* wideBlobField() const {
    // The offset counts from the field's own position, so the address is needed and not just the
    // value. The cast is there because generated tables inherit privately from flatbuffers::Table.
    return reinterpret_cast<const flatbuffers::Table&>(*root).GetAddressOf(Root::VT_CONTEXT_BLOB64);
  }

  // Follows that field to a 64-bit length and the bytes behind it, with the checks that the verifier would make.
  std::optional<Bytes> wideBlob() const {
    // For a field at position 16 that holds 40, the length lies at 56, which is a multiple of 8,
    // and the bytes begin at 64. A sum that would overflow saturates, and no length can be loaded
    // there. Adding 8 to start can't overflow, because the length was already found inside the
    // buffer.
    if (!wideBlobField() || root->context_blob64() == 0) return std::nullopt;
    const uint64_t start = saturatingAdd(root.offsetOf(wideBlobField()), root->context_blob64());
    const std::optional<uint64_t> length = loadAt<uint64_t>(root.stored(), start);
    if (!length || start % alignof(uint64_t) != 0) return std::nullopt;
    return sliceAt(root.stored(), start + sizeof(uint64_t), *length);
  }

  VerifiedBuffer<Root> root;
};

StoredMetadata::StoredMetadata(Bytes stored) : buffer_(std::make_unique<Buffer>(stored)) {}
// Defined here because the unique_ptr can destroy a Buffer only where that type is complete.
StoredMetadata::~StoredMetadata() = default;

// The root is tested first, since looking for the wide field dereferences it. An absent wide field
// is fine, but one that is present must lead to a complete blob. The other methods use the root
// without a test, so they may be called only after this has returned true.
bool StoredMetadata::isVerified() const { return buffer_->root && (!buffer_->wideBlobField() || buffer_->wideBlob()); }

// Goes only as far as the table that holds the versions and copies no records. For version 2 that
// is the V1 table inside it.
std::optional<Vrek_ApiVersion_t> StoredMetadata::readApiVersions() const {
  try {
    const schema::ContextBinaryInfo& wrapper = required(buffer_->root->info());
    switch (wrapper.version()) {
      case VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_1:
        return apiVersionsOf(required(wrapper.info_as_ContextBinaryInfoV1()));
      case VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_2:
        return apiVersionsOf(required(required(wrapper.info_as_ContextBinaryInfoV2()).base_info()));
      case VREK_SYSTEM_CONTEXT_BINARY_INFO_VERSION_3:
        return apiVersionsOf(required(wrapper.info_as_ContextBinaryInfoV3()));
      default:
        return std::nullopt;
    }
  } catch (const BadMetadata&) {
    return std::nullopt;
  }
}

// A blob behind the 32-bit offset wins if it isn't empty; otherwise the 64-bit field is tried. The
// result points into the stored bytes, and is nullopt if neither field leads to a blob.
std::optional<Bytes> StoredMetadata::embeddedBlob() const {
  const Bytes narrow = buffer_->root.storedBytes(buffer_->root->context_blob());
  return narrow.empty() ? buffer_->wideBlob() : narrow;
}

// The extensions are filled during the read, so after a nullopt they may hold entries of the
// metadata that failed.
std::optional<OwnedBinaryInfo> StoredMetadata::readContextBinaryInfo(bool legacyLayout,
                                                                     PlatformExtensions& extensions) const {
  try {
    // The record points into this storage, so the two travel together in one object. The limit
    // bounds how much a small input can make the reader copy.
    OwnedBinaryInfo info = {.storage = RecordStorage(buffer_->root.copyLimit())};
    info.record = MetadataReader(legacyLayout, info.storage, extensions).read(required(buffer_->root->info()));
    return info;
  } catch (const std::exception&) {  // bad metadata, or no memory for it
    return std::nullopt;
  }
}

}  // namespace vrek
