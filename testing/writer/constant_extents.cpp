/*
 * Packs the images of the kConstants pools into one padded run of data, and writes a descriptor
 * that gives each pool's place there in 64-byte units. The data is gathered first, because the
 * descriptor's header states its length and the number of pool records.
 */
#include "testing/writer/constant_extents.h"

#include <algorithm>
#include <string>

#include "platform/align.h"

namespace vrek::testing {
namespace {

constexpr uint32_t kMagic = 0x71C43C9B;
constexpr uint32_t kEndMarker = 0xEBBE003E;
constexpr uint32_t kUnit = 64;
constexpr uint32_t kAlignmentLog2 = 8;
constexpr size_t kAlignment = 1 << kAlignmentLog2;
constexpr size_t kRecordBytes = 16;
constexpr size_t kNameBytes = 44;

}  // namespace

ConstantExtents write_constant_extents(const GraphPlan& plan, std::string_view name) {
  constexpr uint32_t kHeaderRecords = 1, kExtents = 1;
  WordStream pool_records;
  WordStream data;
  for (uint32_t id = 1; id <= plan.pools.size(); ++id) {
    const PlannedPool& pool = plan.pool(PoolId{id});
    if (pool.memory_class != PoolClass::kConstants) continue;
    // Counted from the start of the data, not of the descriptor. Padding to 256 keeps both fields
    // whole units: images of 300 and 100 bytes get offsets 0 and 8, lengths 8 and 4.
    const uint32_t offset = data.size_in_bytes();
    data.put_bytes(pool.image.data(), pool.image.size());
    data.pad_to(kAlignment);
    pool_records.put({id, kExtents, offset / kUnit, (data.size_in_bytes() - offset) / kUnit});
  }

  const size_t records_bytes = (kHeaderRecords + kExtents) * kRecordBytes + pool_records.size_in_bytes();
  const size_t trailer_bytes = kNameBytes + sizeof kEndMarker;
  // One pool makes 48 bytes of records; with the 48 of the trailer they round up to 256, which
  // leaves 40 words of filler between the two.
  const size_t descriptor_bytes = kivra::round_up(records_bytes + trailer_bytes, kAlignment);
  const auto descriptor_units = static_cast<uint32_t>(descriptor_bytes / kUnit);
  std::string padded_name = "<" + std::string(name);
  padded_name.resize(kNameBytes, '_');

  WordStream out;
  out.put({kMagic, kHeaderRecords << 24 | descriptor_units, kExtents,
           uint32_t(pool_records.size_in_bytes() / kRecordBytes)});
  out.put({kAlignmentLog2, descriptor_units, data.size_in_bytes() / kUnit, 0});
  out.put(pool_records.words());
  out.put(Words((descriptor_bytes - records_bytes - trailer_bytes) / 4));
  out.put_bytes(padded_name.data(), kNameBytes);
  out.put(kEndMarker);

  // Taken before the data is appended, so that it ends with the end marker.
  Words descriptor = out.words();
  out.put(data.words());
  return {std::move(descriptor), out.bytes()};
}

}  // namespace vrek::testing
