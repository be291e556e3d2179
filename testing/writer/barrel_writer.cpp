/*
 * Lays a barrel out as a header with a table of ids and sizes, followed by the records' bytes in
 * table order. Header and records are each padded to 256 bytes, and sizes are given in units of 16
 * bytes after padding, so adding them up gives each record's offset.
 */
#include "testing/writer/barrel_writer.h"

#include "platform/align.h"

namespace vrek::testing {
namespace {

constexpr uint32_t kBarrelMagic = 0x3790FA5C;
constexpr uint32_t kContentTag = 0x6354;
constexpr uint32_t kUnitBytes = 16;
// Constants that are appended to a graph keep their alignment if the graph does.
constexpr uint32_t kRecordAlignment = 256;

uint32_t padded_units(size_t bytes) {
  return static_cast<uint32_t>(kivra::round_up(bytes, kRecordAlignment) / kUnitBytes);
}

}  // namespace

ByteVector write_barrel(uint32_t flag, const std::vector<BarrelRecord>& records) {
  // Three fixed words, then a pair for each record and one for the closing zeros. Two records make
  // 9 section words and 11 header words, padded to 16 units.
  const auto section_words = static_cast<uint32_t>(3 + 2 * (records.size() + 1));
  const uint32_t header_words = 2 + section_words;

  WordStream out;
  out.put({kBarrelMagic, header_words, kContentTag << 16 | section_words, flag, padded_units(4 * header_words)});
  for (const BarrelRecord& record : records) out.put({record.id, padded_units(record.bytes.size())});
  out.put({0, 0});
  out.pad_to(kRecordAlignment);
  for (const BarrelRecord& record : records) {
    out.put_bytes(record.bytes.data(), record.bytes.size());
    out.pad_to(kRecordAlignment);
  }
  return out.bytes();
}

BarrelRecord core_count_record(uint32_t cores) {
  constexpr uint32_t kRecordId = 0xFFFFF0, kHeader = 0x83AF0000, kCoreEntry = 0xA798EC00 | 'O';
  WordStream out;
  // The count shares a word with the header's tag and must fit its low 16 bits.
  out.put(kHeader | cores);
  for (uint32_t core = 0; core < cores; ++core) out.put({kCoreEntry, core, 0});
  return {kRecordId, out.bytes()};
}

ByteVector write_graph_barrel(const std::vector<ByteVector>& graphs) {
  constexpr uint32_t kLayoutWithMetadata = 2, kIdStep = 0x10000;
  std::vector<BarrelRecord> records;
  for (const ByteVector& graph : graphs)
    records.push_back({kIdStep * static_cast<uint32_t>(records.size() + 1), graph});
  // Graph ids are multiples of 0x10000, which this record's id is not, so they cannot collide.
  records.push_back(core_count_record(static_cast<uint32_t>(graphs.size())));
  return write_barrel(kLayoutWithMetadata, records);
}

}  // namespace vrek::testing
