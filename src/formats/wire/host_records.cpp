#include "formats/wire/host_records.h"

#include "platform/api_log.h"

namespace vrek {

bool readContextConfigRecord(BinaryBuffer& cursor, ContextConfigRecord& record) {
  if (readFields(cursor, record)) return true;
  record.priority = VREK_PRIORITY_DEFAULT;
  return false;
}

bool writeFeatureBufferRecord(BinaryBuffer& cursor, const std::vector<uint64_t>& ids, uint64_t value,
                              const uint32_t* items, uint32_t count, const BufferFeatures& features) {
  if (!items || ids.size() != count) return true;
  bool written = writeFields(cursor, ids, std::vector(items, items + count), value, uint64_t{features.size()});
  for (const auto& [feature, setting] : features) {
    API_VERBOSE("Transporting feature Buffer %u with value %u\n", feature, setting);
    written = written && writeFields(cursor, feature, setting);
  }
  return written;
}

bool writeSingleFeatureBufferRecord(BinaryBuffer& cursor, uint64_t id, uint64_t value, uint32_t item,
                                    const BufferFeatures& features) {
  return writeFeatureBufferRecord(cursor, {id}, value, &item, 1, features);
}

}  // namespace vrek
