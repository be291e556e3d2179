#include "container/model_container.h"

#include <algorithm>

#include "container/cache_selection.h"

namespace vrek {
namespace {

struct RecordKind {
  std::string_view prefix;
  std::string_view suffix;
  OrxenRecordType type;
};

// Shared weights may also go by the name that they carry themselves, which is in angle brackets.
constexpr RecordKind kRecordKinds[] = {
    {"daxel.cache", "", OrxenRecordType::Cache},
    {"daxel.shared.weights", "", OrxenRecordType::SharedWeights},
    {"daxel.metadata.shared_weights", "", OrxenRecordType::SharedWeightsMetadata},
    {"<", ">", OrxenRecordType::SharedWeights},
    {"<", ">_metadata", OrxenRecordType::SharedWeightsMetadata},
};

OrxenRecordType typeOf(const OrxenRecord& record) {
  for (const auto& [prefix, suffix, type] : kRecordKinds) {
    if (record.name.starts_with(prefix) && record.name.ends_with(suffix)) return type;
  }
  return OrxenRecordType::Other;
}

std::vector<OrxenRecord> selectCaches(const std::vector<OrxenRecord>& caches) {
  const CacheTarget target = runningCacheTarget();
  std::vector<OrxenRecord> selected;
  CacheFit best = CacheFit::AnySoc;
  for (const OrxenRecord& cache : caches) {
    const CacheFit fit = rateCache(cache.data.value_or(Bytes()), target);
    if (fit > best) selected.clear();
    if (fit >= best) selected.push_back(cache);
    best = std::max(best, fit);
  }
  return selected;
}

}  // namespace

Vrek_ErrorHandle_t systemOrxenOpenFromBuffer(Bytes buffer, OrxenContainer& container) {
  if (buffer.empty()) return kSystemInvalidArgument;
  std::optional<std::vector<zip::Entry>> entries = zip::readDirectory(buffer);
  if (!entries) return kSystemIntegrityError;
  container.records = std::move(*entries);
  return VREK_SUCCESS;
}

std::vector<OrxenRecord> systemOrxenGetRecordHandlesByType(const OrxenContainer& container, OrxenRecordType type,
                                                           bool selectCache) {
  std::vector<OrxenRecord> records = container.records;
  std::erase_if(records, [type](const OrxenRecord& record) { return typeOf(record) != type; });
  return selectCache && type == OrxenRecordType::Cache ? selectCaches(records) : records;
}

Vrek_ErrorHandle_t systemOrxenGetRecordHandlesByPrefix(const OrxenContainer& container, std::string_view prefix,
                                                       OrxenRecord& record) {
  std::vector<OrxenRecord> matches = container.records;
  std::erase_if(matches, [prefix](const OrxenRecord& candidate) { return !candidate.name.starts_with(prefix); });
  if (matches.empty()) return kSystemOperationFailed;
  record = std::ranges::min(matches, {}, [](const OrxenRecord& match) { return match.name.size(); });
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t systemOrxenGetRecordData(const OrxenRecord& record, Bytes& data) {
  if (!record.data) return kSystemOperationFailed;
  data = *record.data;
  return VREK_SUCCESS;
}

}  // namespace vrek
