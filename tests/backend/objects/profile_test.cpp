/*
 * Checks the profiling data that passes between host and accelerator as flat byte records, and the
 * event tree built from them. A writer is attached to a record with setFlatData, which checks it,
 * and then stores values at fixed offsets. The replay functions read the same bytes back and feed
 * a ProfileEventWriter, which adds events to a DaxelProfile. The sizes and counts in a record come
 * from outside, so many cases make them larger than the memory and expect the memory to set the
 * limit.
 */
#include <gmock/gmock.h>

#include "backend/profile/flat_replay.h"
#include "backend/profile/flat_writers.h"
#include "backend/profile/profile_event_writer.h"
#include "platform/unaligned.h"
#include "testing/log_capture.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;

constexpr VrekProfile_EventUnit_t kCycles = VREK_PROFILE_UNIT_CYCLES;

// A record as the host lays it out, by byte offsets.
struct HostRecord {
  // Bytes not set here are zero. The kind and the level are what setFlatData looks at when
  // attaching.
  HostRecord(size_t size, uint32_t kind, uint32_t level) : bytes(size) {
    set(4, kind);
    set(8, level);
  }
  // Writes 4 bytes while at() reads 8, so a read can cover two neighbouring words.
  void set(size_t offset, uint32_t word) { kivra::store_unaligned(&bytes[offset], word); }
  uint64_t at(size_t offset) const { return kivra::load_unaligned<uint64_t>(&bytes[offset]); }

  std::vector<uint8_t> bytes;
};

ProfileValue node(int64_t opId, uint64_t cycles, int32_t slotHint = -1) {
  return {404, cycles, kCycles, nullptr, opId, slotHint};
}

// "name=value(sub-events)"
std::vector<std::string> describe(std::span<const VrekProfile_EventId_t> ids) {
  // Calls itself for sub-events and appends each one in parentheses to its parent's line, so a
  // whole tree compares as a flat list of strings.
  std::vector<std::string> lines;
  for (const VrekProfile_EventId_t id : ids) {
    VrekProfile_EventData_t data;
    std::span<const VrekProfile_EventId_t> subEvents;
    EXPECT_EQ(getProfileEventData(id, data), 0u);
    EXPECT_EQ(getProfileSubEvents(id, subEvents), 0u);
    lines.push_back(data.name + ('=' + std::to_string(data.value)));
    for (const std::string& line : describe(subEvents)) lines.back() += '(' + line + ')';
  }
  return lines;
}

TEST(FlatProfile, GraphValuesStopAtTheCapacityAndAtTheEndOfTheMemory) {
  const LogCapture log;
  // Values take 8 bytes each from offset 32. The first record of 64 bytes has room for four but a
  // capacity of 2; the second claims a huge capacity, but its 48 bytes hold (48 - 32) / 8 = 2.
  for (const uint32_t capacity : {2u, UINT32_MAX}) {
    HostRecord record(capacity == 2 ? 64 : 48, 18, 1);
    record.set(24, capacity);
    ProfileInitFlatDataWriter writer;
    ASSERT_EQ(writer.setFlatData(HostWords(record.bytes)), 0u);
    // Type 100 is accepted without taking a slot, 1003 goes to offset 16, and the two values of
    // 1004 fill the two slots.
    for (const uint32_t type : {100, 1003, 1004, 1004}) EXPECT_EQ(writer.write({type, type + 1}), 0u);
    EXPECT_EQ(writer.write({1004, 9}), 1004u);
    EXPECT_EQ(writer.write({3004, 9}), 1004u);
    EXPECT_EQ(record.at(16), 1004u);
    // Reads the word at offset 28, the number of values stored; the refused writes did not raise
    // it.
    EXPECT_EQ(record.at(24) >> 32, 2u);
    EXPECT_EQ(record.at(40), 1005u);
  }

  HostRecord record(40, 20, 1);
  record.set(16, 1);
  ProfileDeinitFlatDataWriter writer;
  ASSERT_EQ(writer.setFlatData(HostWords(record.bytes)), 0u);
  for (const uint32_t type : {500, 4002, 4003}) EXPECT_EQ(writer.write({type, type}), 0u);
  const auto profile = std::make_shared<DaxelProfile>(1, 0);
  ProfileEventWriter events(profile);
  EXPECT_EQ(record.at(24), 4002u);
  EXPECT_EQ(replayDeinitFlatData(record.bytes, events), 0u);
  EXPECT_THAT(describe(profile->getProfileEventIds()),
              ElementsAre("Vrek Accelerator (deinit) time=4002", "Accelerator (deinit) time=4003"));
}

TEST(FlatProfile, AnInitRecordReplaysAsALoadOrAFinalizationAndHoldsNoText) {
  std::vector<uint8_t> record(48);
  ASSERT_EQ(initProfileInitFlatData(record, VREK_PROFILE_LEVEL_BASIC, 2), 0u);
  ProfileInitFlatDataWriter flat;
  ASSERT_EQ(flat.setFlatData(HostWords(record)), 0u);
  EXPECT_EQ(flat.write({1004, 7}), 0u);
  // Written after 1004 but replayed before it: the layout of the record sets the order of events,
  // not the order of writing.
  EXPECT_EQ(flat.write({1003, 9}), 0u);
  EXPECT_EQ(setProfileEventStringValue(&flat, 1004, "text"), 1004u);

  const auto profile = std::make_shared<DaxelProfile>(VREK_PROFILE_LEVEL_BASIC, 0);
  ProfileEventWriter events(profile);
  ASSERT_EQ(replayLoadFlatData(record, events), 0u);
  ASSERT_EQ(replayFinalizeFlatData(record, events), 0u);
  EXPECT_THAT(describe(profile->getProfileEventIds()),
              ElementsAre("Vrek accelerator (load binary) time=9", "Accelerator (load binary) time=7",
                          "Vrek accelerator (finalize) time=9", "Accelerator (finalize) time=7"));
}

TEST(FlatProfile, AttachingChecksKindSizeAndLevel) {
  const LogCapture log;
  ProfileExecuteFlatDataWriter writer;
  const auto attach = [&](HostRecord record) { return writer.setFlatData(HostWords(record.bytes)); };
  EXPECT_EQ(writer.setFlatData({}), 12000u);
  EXPECT_EQ(attach({1144, 18, 1}), 1004u);
  // One byte less than the fixed part of 1144, so the record is refused even though its kind is
  // right.
  EXPECT_EQ(attach({1143, 19, 1}), 12000u);
  // A record of level 0 may be attached, but then takes no values.
  EXPECT_EQ(attach({1144, 19, 0}), 0u);
  EXPECT_EQ(writer.write({3004, 1}), 12000u);
}

TEST(FlatProfile, AnExecutionLandsAtTheHostsOffsets) {
  const LogCapture log;
  // The fixed part is followed by room for four ops of 16 bytes.
  HostRecord record(1144 + 4 * 16, 19, 2);
  ProfileExecuteFlatDataWriter writer;
  ASSERT_EQ(writer.setFlatData(HostWords(record.bytes)), 0u);
  const std::pair<uint32_t, size_t> kOffsets[] = {{3002, 24}, {3004, 32}, {3012, 40}, {3003, 48},
                                                  {3005, 56}, {3010, 64}, {3011, 72}, {3009, 80}};
  for (const auto& [type, offset] : kOffsets) {
    EXPECT_EQ(writer.write({type, type}), 0u);
    EXPECT_EQ(record.at(offset), type);
  }
  // These types do not belong in a record of this level; they are dropped with status 0 rather
  // than refused.
  for (const uint32_t dropped : {400, 8001, 5001, 6001}) EXPECT_EQ(writer.write({dropped, 1}), 0u);
  EXPECT_EQ(record.at(48), 3003u);

  writer.resetYieldRecords(33);
  for (uint64_t yield = 1; yield <= 33; ++yield) writer.addYieldTimes({yield, 2, 3});
  // The count goes on to 33, but the table has 32 entries of 32 bytes. The last one starts at 88 +
  // 31 * 32 = 1080, and 1112, where a 33rd would start, stays 0.
  EXPECT_EQ(record.at(80), 33u);
  EXPECT_EQ(record.at(88 + 31 * 32), 32u);
  EXPECT_EQ(record.at(1112), 0u);

  EXPECT_EQ(writer.write(node(17, 70)), 1004u) << "a capacity below 2 must not wrap";
  writer.setOpCapacity(3);
  EXPECT_EQ(writer.write(node(-1, 1)), 1004u);
  EXPECT_EQ(writer.write(node(17, 70)), 0u);
  // Op 3 has a fixed place in the second slot, 1144 + 16 = 1160, although op 17 was written first.
  // Op 17 took the third slot, at 1176.
  EXPECT_EQ(writer.write(node(3, 30)), 0u);
  EXPECT_EQ(writer.write(node(18, 80)), 1004u);
  // The hint counts from the third slot, so 1 leads to 1144 + (2 + 1) * 16 = 1192, with the cycles
  // at 1200. Without a hint the same op found no room.
  EXPECT_EQ(writer.write(node(18, 80, 1)), 0u);
  writer.setOpCapacity(UINT32_MAX);
  // Even with the largest capacity, the four slots that the memory holds are taken.
  EXPECT_EQ(writer.write(node(19, 90)), 1004u);
  EXPECT_THAT((std::vector{record.at(1160), record.at(1168), record.at(1176), record.at(1184), record.at(1200)}),
              ElementsAre(3, 30, 17, 70, 80));
}

TEST(FlatProfile, OpsStayOutOfTheOpTraceAndTheTraceInsideTheMemory) {
  const LogCapture log;
  std::vector<uint8_t> bytes(1144 + 3 * 16 + 24 + 100);
  // One byte more than the 100 left behind the ops and the 24-byte trace header.
  EXPECT_EQ(initProfileExecuteFlatData(bytes, 3, true, 101), 12000u);
  ASSERT_EQ(initProfileExecuteFlatData(bytes, 3, true, 100), 0u);
  ASSERT_EQ(setExecuteProfilingLevel(bytes, 2), 0u);
  EXPECT_EQ(bytes[1144 + 48 + 12], 100);
  // 3 * 16 bytes: the op area ends where the trace header begins.
  EXPECT_EQ(getOpArea(bytes).size(), 48u);

  // Raises the stored trace size from 100 to 100 + 256 = 356, yet the events span is cut to the
  // bytes that exist.
  bytes[1144 + 48 + 13] = 1;
  EXPECT_EQ(getOptraceBufferAddresses(bytes).events.size(), 100u);
  // Makes the word at offset 12 huge, which would put the trace far outside the record; the result
  // is an empty header.
  bytes[15] = 0xFF;
  EXPECT_TRUE(getOptraceBufferAddresses(bytes).header.empty());
}

TEST(FlatProfile, ALintingRecordReplaysAsATreeOfEvents) {
  const LogCapture log;
  // At this level an op takes 208 bytes instead of 16, because its details are stored with it.
  HostRecord record(1144 + 3 * 208, 19, 7001);
  ProfileExecuteFlatDataWriter writer;
  ASSERT_EQ(writer.setFlatData(HostWords(record.bytes)), 0u);
  writer.setOpCapacity(3);
  writer.addYieldTimes({4, 5, 6});
  for (const int64_t opId : {2, 3, 17}) ASSERT_EQ(writer.write(node(opId, 10 * opId)), 0u);
  for (const uint32_t type : {5001, 5002, 5003, 5004, 5006}) {
    EXPECT_EQ(writer.write({type, type - 5000, kCycles, nullptr, 17}), 0u);
  }
  // Details need an op that was written before, and 18 was not.
  EXPECT_EQ(writer.write({5001, 1, kCycles, nullptr, 18}), 1004u);
  // The eleventh entry is accepted but not kept, so the count for op 2 stops at 10.
  for (int op = 0; op < 11; ++op) EXPECT_EQ(writer.write({5005, 17, kCycles, nullptr, 2}), 0u);
  constexpr size_t kThird = 1144 + 2 * 208;
  EXPECT_THAT((std::vector{record.at(kThird), record.at(kThird + 24), record.at(kThird + 32), record.at(kThird + 120),
                           record.at(kThird + 200), record.at(1144 + 200)}),
              ElementsAre(170, 3, 17, 6, 0x010004, 0x0A00));

  const auto profile = std::make_shared<DaxelProfile>(7001, 0);
  ProfileEventWriter events(profile);
  const OpNames names = {{17, "conv"}};
  ASSERT_EQ(replayExecuteFlatData(record.bytes, &names, events), 0u);
  const auto lines = describe(profile->getProfileEventIds());
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[2], "Yield 0 wait time(cycles)=5");
  EXPECT_THAT(lines[7], ::testing::StartsWith("Input OpId_2 (cycles)=20("));
  EXPECT_EQ(lines[9],
            "conv:OpId_17 (cycles)=170(Wait (Scheduler) time=1)(Overlap time=2)(Overlap (wait) time=3)(Resources=4)"
            "(OpId_6=6)");

  // The record now claims four ops while its memory holds three, so replay has to refuse it.
  writer.setOpCapacity(4);
  EXPECT_EQ(replayExecuteFlatData(record.bytes, &names, events), 1004u);
}

TEST(Profile, AdmitsByLevelAndRecyclesEventIdsOnReset) {
  const LogCapture log;
  const auto profile = createDaxelProfile(VREK_PROFILE_LEVEL_BASIC, 0);
  ProfileEventWriter writer(profile);
  // The five writes all answer 0, but two become events: what the level does not admit is left out
  // without an error.
  for (const uint32_t type : {400, 404, 8001, 3003, 77}) EXPECT_EQ(writer.write({type, 4}), 0u);
  EXPECT_THAT(describe(profile->getProfileEventIds()),
              ElementsAre("Vrek (execute) time=4", "Number of Sorvik threads used=4"));

  const VrekProfile_EventId_t first = profile->getProfileEventIds()[0];
  const VrekProfile_EventId_t nested = profile->addProfileSubEvent(profile->addProfileSubEvent(first, {}), {});
  EXPECT_EQ(getProfileOfEvent(nested), profile.get());
  // A reset also drops nested events, and their ids no longer lead to the profile. Ids then start
  // over, so one kept across a reset could name a new event.
  vrekProfileReset(profile.get());
  EXPECT_EQ(getProfileOfEvent(nested), nullptr);
  EXPECT_EQ(profile->addProfileEvent({}), first);

  EXPECT_EQ(freeDaxelProfile(profile.get()), 0u);
  // The local shared pointer keeps the address valid, so the second call can be refused as
  // unknown.
  EXPECT_EQ(freeDaxelProfile(profile.get()), 12000u);
}

}  // namespace
}  // namespace vrek::daxel
