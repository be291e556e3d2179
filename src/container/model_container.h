// An Orxen model container: a ZIP archive whose entries are named records. Among them are caches, each a context binary
// prepared for some SoC, and the weights that their graphs share.
//
// The container is read where it lies, and the buffer must outlive it and the data of its records. Nothing writes one.
#pragma once

#include "container/zip_archive.h"
#include "formats/system_status.h"

namespace vrek {

enum class OrxenRecordType : uint32_t { Other = 0, Cache = 7, SharedWeights = 19, SharedWeightsMetadata = 20 };

using OrxenRecord = zip::Entry;

struct OrxenContainer {
  std::vector<OrxenRecord> records;
};

// Tells a container from a context binary by its first and last bytes alone.
inline bool isOrxenContainer(Bytes buffer) { return zip::looksLikeZip64(buffer); }

Vrek_ErrorHandle_t systemOrxenOpenFromBuffer(Bytes buffer, OrxenContainer& container);

// With `selectCache`, only the caches that best suit the running SoC. A loader needs exactly one.
std::vector<OrxenRecord> systemOrxenGetRecordHandlesByType(const OrxenContainer& container, OrxenRecordType type,
                                                           bool selectCache = false);

// Of the records whose names start with `prefix`, the one with the shortest name.
Vrek_ErrorHandle_t systemOrxenGetRecordHandlesByPrefix(const OrxenContainer& container, std::string_view prefix,
                                                       OrxenRecord& record);

// Fails for a compressed or encrypted record.
Vrek_ErrorHandle_t systemOrxenGetRecordData(const OrxenRecord& record, Bytes& data);

}  // namespace vrek
