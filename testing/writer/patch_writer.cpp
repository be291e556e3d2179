#include "testing/writer/patch_writer.h"

#include <bit>

#include "testing/writer/barrel_writer.h"

namespace vrek::testing {

PatchWriter::PatchWriter(uint32_t checksum) {
  constexpr uint32_t kTag = 0x2AFF5A2B, kVersionAndLength = 1 << 16 | 3;
  add_record({kTag, kVersionAndLength, checksum});
}

PatchWriter& PatchWriter::requantize(uint32_t interface_number, Quantization quant) {
  constexpr uint32_t kTag = 0x7551, kTableBytes = 12, kQuantizedDType = 1 << 26;
  return add_record({kTag, kTableBytes, kQuantizedDType | interface_number, static_cast<uint32_t>(quant.offset),
                     std::bit_cast<uint32_t>(quant.step)});
}

PatchWriter& PatchWriter::replace_pool(uint32_t index, std::span<const uint8_t> data) {
  constexpr uint32_t kTag = 0x7043;
  WordStream record;
  record.put({kTag, index, 0});
  record.put_counted_bytes(data.data(), data.size());
  return add_record(record.words());
}

PatchWriter& PatchWriter::add_record(Words record) {
  records_.push_back(std::move(record));
  return *this;
}

ByteVector PatchWriter::serialize() const {
  uint32_t id = 0x10000;
  std::vector<BarrelRecord> records = {core_count_record(1)};
  for (const Words& words : records_) {
    WordStream record;
    record.put(words);
    records.push_back({++id, record.bytes()});
  }
  return write_barrel(static_cast<uint32_t>(records_.size()), records);
}

}  // namespace vrek::testing
