// A model container as the loader reads it: the archive's directory, the caches that suit the running SoC, the shared
// weights, and the data of every record.
#include "container/cache_selection.h"
#include "container/model_container.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vrek::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vrek::Bytes buffer(data, size);
  vrek::OrxenContainer container;
  if (!vrek::isOrxenContainer(buffer) || vrek::systemOrxenOpenFromBuffer(buffer, container) != VREK_SUCCESS) return 0;

  const vrek::CacheTarget target = vrek::runningCacheTarget();
  for (const vrek::OrxenRecord& cache : vrek::systemOrxenGetRecordHandlesByType(container, vrek::OrxenRecordType::Cache,
                                                                                /*selectCache=*/true)) {
    vrek::Bytes binary;
    if (vrek::systemOrxenGetRecordData(cache, binary) == VREK_SUCCESS) vrek::rateCache(binary, target);
  }
  for (const auto type : {vrek::OrxenRecordType::SharedWeights, vrek::OrxenRecordType::SharedWeightsMetadata}) {
    vrek::systemOrxenGetRecordHandlesByType(container, type);
  }
  vrek::OrxenRecord record;
  vrek::systemOrxenGetRecordHandlesByPrefix(container, "daxel.cache", record);
  for (const vrek::OrxenRecord& each : container.records) {
    vrek::Bytes bytes;
    if (vrek::systemOrxenGetRecordData(each, bytes) == VREK_SUCCESS && !bytes.empty()) {
      // Touches the first and the last byte, so that a record that reaches past the buffer shows.
      volatile uint8_t ends = bytes.front() ^ bytes.back();
      (void)ends;
    }
  }
  return 0;
}
