/*
 * Creates and reads the records of one model container through the system interface. Shared
 * weights are added first, each with an optional metadata record that depends on it, and then the
 * cache, which looks the weights up by name and is made to depend on them. Reading goes the other
 * way: from the metadata records to the weights behind them. Handles that the calls return are
 * collected in owned_ and released together by the destructor, so the methods have no cleanup of
 * their own on failure.
 */
#include "backend/serialization/container_records.h"

#include "platform/api_log.h"
#include "soc/soc_info_provider.h"

namespace vrek::daxel {
namespace {

// For answers that came without an error but cannot be used, such as a null name or empty data,
// and for weights that a cache names but that cannot be found.
constexpr Status kUnusable = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
constexpr const char* kRecordIdentifier = "daxel";

// A chip named "AB12" gives "daxel.cache.ab12.", and an unknown one gives "daxel.cache." alone.
// Only the letters A to Z are changed, whatever the locale.
std::string cacheNamePrefix(uint32_t socModel) {
  const soc::SocInfo& soc = soc::SocInfoProvider::getInstance().getSocInfo(static_cast<int32_t>(socModel));
  std::string prefix = "daxel.cache.";
  if (soc.getSocModel() == soc::kUnknownSocModel) return prefix;
  for (const char letter : soc.getSocName()) prefix += letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter;
  return prefix + '.';
}

}  // namespace

// A destructor cannot return a status, so a failed release is logged and the remaining handles are
// still released. Null handles are passed over.
ContainerRecords::~ContainerRecords() {
  for (const Record record : owned_) {
    const Status status = record ? system_.freeRecord(record) : VREK_SUCCESS;
    if (status) API_WARNING("systemOrxenFreeRecord failed with error %" PRIu64 "\n", status);
  }
}

// Creates, writes and finalizes in that order, and stops at the first failure. The caller receives
// the handle for setting relations but must not free it.
Status ContainerRecords::createOrxenRecord(const SystemInterface::RecordDescription& description, Bytes data,
                                           Record& record) {
  const auto failedTo = [](const char* attempt, Status status) {
    return API_FAIL(status, "Failed to %s with error %" PRIu64 "\n", attempt, status);
  };
  if (const Status status = system_.createRecord(container_, description, record)) {
    return failedTo("create Orxen record", status);
  }
  // Owned as soon as it exists, so that it is released even if a later step fails.
  owned_.push_back(record);
  if (const Status status = system_.writeRecordData(record, data)) return failedTo("write Orxen record data", status);
  if (const Status status = system_.finalizeRecord(record)) return failedTo("finalize Orxen record", status);

  // The name is needed for the log alone, yet failing to read it fails the call.
  const char* name = nullptr;
  if (const Status status = system_.getRecordName(record, name)) return failedTo("get Orxen record name", status);
  if (!name) return API_FAIL(kUnusable, "Orxen record name is null after successful getRecordName call\n");
  API_VERBOSE("Successfully created and added Orxen record '%s' with size %zu\n", name, data.size());
  return VREK_SUCCESS;
}

// ---- Shared weights ----

Status ContainerRecords::readSharedWeights(Record metadata, uint32_t index, ExistingSharedWeights& found) {
  if (!metadata) return API_FAIL(kUnusable, "Invalid metadata record handle at index %u\n", index);
  std::vector<Record> weights;
  if (const Status status = system_.getDependentRecords(metadata, weights)) {
    return API_FAIL(status, "Error getting dependency records for shared weight metadata record %u\n", index);
  }
  // Taken over before the count is checked, so that surplus handles are released as well.
  own(weights);
  if (weights.size() != 1) {
    return API_FAIL(kUnusable,
                    "Incorrect number (%zu) dependent weight records retrieved for weight metadata record %u\n",
                    weights.size(), index);
  }
  // Loads the weights and then their metadata. Both must have contents, as neither is of use
  // without the other.
  for (const auto& [record, data] : {std::pair(weights.front(), &found.weights), {metadata, &found.metadata}}) {
    if (const Status status = system_.getRecordData(record, *data)) {
      return API_FAIL(status, "Failed to read weight blob %u with error %" PRIu64 "\n", index, status);
    }
    if (data->empty()) return API_FAIL(kUnusable, "Invalid weight blob data at index %u\n", index);
  }
  API_VERBOSE("Loaded existing weight blob %u: ptr = %p, size=%zu bytes, metadata ptr = %p, metadataSize=%zu bytes\n",
              index, found.weights.data(), found.weights.size(), found.metadata.data(), found.metadata.size());
  return VREK_SUCCESS;
}

Status ContainerRecords::getExistingReferenceSharedWeights(std::vector<ExistingSharedWeights>& existing) {
  std::vector<Record> records;
  if (const Status status = system_.getRecordsByType(container_, OrxenRecordType::SharedWeightsMetadata, records)) {
    return API_FAIL(status, "Failed to get metadata records from Orxen with error %" PRIu64 "\n", status);
  }
  own(records);
  // A container without shared weights is a normal case and leaves the list unchanged.
  if (records.empty()) {
    API_VERBOSE("No existing shared weight blobs found in Orxen\n");
    return VREK_SUCCESS;
  }
  API_VERBOSE("Found %zu existing shared weight metadata blobs in Orxen\n", records.size());
  for (uint32_t index = 0; index < records.size(); ++index) {
    // The entry is added before it is read, so after a failure the last one may be incomplete and
    // the list must be dropped.
    if (const Status status = readSharedWeights(records[index], index, existing.emplace_back())) return status;
  }
  API_VERBOSE("Successfully loaded %zu existing reference shared weight blobs from orxen\n", existing.size());
  return VREK_SUCCESS;
}

Status ContainerRecords::addSharedWeights(const std::string& name, Bytes weights, Bytes metadata) {
  Record weightRecord = nullptr;
  if (const Status status = createOrxenRecord({name, OrxenRecordType::SharedWeights}, weights, weightRecord)) {
    return API_FAIL(status, "Failed to create shared weight record\n");
  }
  // Weights without metadata stand alone. getExistingReferenceSharedWeights searches by metadata
  // records, so it will not offer them to later contexts.
  if (metadata.empty()) return VREK_SUCCESS;

  Record metadataRecord = nullptr;
  if (const Status status =
          createOrxenRecord({name + "_metadata", OrxenRecordType::SharedWeightsMetadata}, metadata, metadataRecord)) {
    return API_FAIL(status, "Failed to create shared weight metadata record\n");
  }
  // The dependent record comes first. Swapped, readSharedWeights would not get from the metadata
  // to its weights.
  const Status status = system_.setRecordRelation(metadataRecord, weightRecord);
  if (status) {
    API_ERROR("Error in setting record relation between shared weight record and shared weight metadata record\n");
  }
  return status;
}

// ---- The cache ----

std::string ContainerRecords::getCacheRecordName(uint32_t socModel) {
  const std::string prefix = cacheNamePrefix(socModel);
  for (uint32_t counter = 0;; ++counter) {
    const std::string candidate = prefix + std::to_string(counter);
    bool taken = false;
    if (system_.recordExists(container_, candidate, taken) || !taken) return candidate;
  }
}

Status ContainerRecords::addCache(Bytes binary, uint32_t socModel, const std::set<std::string>& sharedWeightNames) {
  Record cache = nullptr;
  if (const Status status =
          createOrxenRecord({getCacheRecordName(socModel), OrxenRecordType::Cache, kRecordIdentifier}, binary, cache)) {
    return API_FAIL(status, "Failed to create cache record\n");
  }
  // Relations need the cache's handle, so the cache record already exists when a missing name
  // makes this fail.
  for (const std::string& name : sharedWeightNames) {
    Record weights = nullptr;
    if (const Status status = system_.findRecord(container_, name, OrxenRecordType::SharedWeights, weights)) {
      return API_FAIL(kUnusable, "Failed to get shared weights record '%s' from Orxen with error %" PRIu64 "\n",
                      name.c_str(), status);
    }
    owned_.push_back(weights);
    if (const Status status = system_.setRecordRelation(cache, weights)) {
      return API_FAIL(status, "Error setting record relation between cache record and shared weight record\n");
    }
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
