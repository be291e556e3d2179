// The three records in which profiling values travel to the host: one for a load or a finalization, one for an
// execution and one for a free. They lie in shared memory, at any alignment, and the host sets them up.
//
//   init, deinit:  header, then a 64-bit value for each graph
//   execute:       header, op area of `opSlotCount` times 16 bytes, and, if enabled, the op trace's header and events
#pragma once

#include <vrek/profile.h>

#include <cstddef>
#include <span>

#include "backend/status.h"

namespace vrek::daxel {

using FlatData = std::span<uint8_t>;

enum class FlatProfileKind : uint32_t { Init = 18, Execute = 19, Deinit = 20 };

struct FlatProfilePrefix {
  uint32_t size;
  FlatProfileKind kind;
  VrekProfile_Level_t level;
};

struct ProfileInitHeader {
  FlatProfilePrefix prefix;
  uint32_t flag;
  uint64_t dspTime;
  uint32_t graphCapacity;
  uint32_t graphCount;
};
static_assert(sizeof(ProfileInitHeader) == 32);

struct ProfileDeinitHeader {
  FlatProfilePrefix prefix;
  uint32_t reserved;
  uint32_t graphCapacity;
  uint32_t graphCount;
  uint64_t dspTime;
};
static_assert(sizeof(ProfileDeinitHeader) == 32);

struct FlatYieldRecord {
  uint64_t release;
  uint64_t wait;
  uint64_t restore;
  uint64_t reserved;
};
inline constexpr size_t kMaxYieldRecords = 32;

struct ProfileExecuteHeader {
  FlatProfilePrefix prefix;
  uint32_t opSlotCount;
  uint32_t opCapacity;  // in entries of the level's kind
  uint32_t acceleratorKind;
  uint64_t dspTime;
  uint64_t acceleratorTime;
  uint64_t timeExcludingWait;
  uint64_t cycles;  // of the critical path at the linting level
  uint64_t miscCycles;
  uint64_t vtcmAcquireTime;
  uint64_t unitPowerOnTime;
  uint64_t yieldCount;  // may exceed the number of records
  FlatYieldRecord yields[kMaxYieldRecords];
  uint8_t optraceEnabled;
  uint8_t reserved[31];
};
static_assert(offsetof(ProfileExecuteHeader, yields) == 88 && sizeof(ProfileExecuteHeader) == 1144);

// Entries 0 and 1 of the op area belong to the input and output pseudo-ops.
struct FlatOpEntry {
  uint64_t opId;
  uint64_t value;
};

inline constexpr size_t kMaxBackgroundOps = 10;

struct FlatLintingEntry {
  uint64_t nodeTime;
  uint64_t wait;
  uint64_t overlap;
  uint64_t waitOverlap;
  uint64_t opId;
  uint64_t overlapOps[kMaxBackgroundOps];
  uint64_t waitOverlapOps[kMaxBackgroundOps];
  uint8_t resources;
  uint8_t overlapOpCount;
  uint8_t waitOverlapOpCount;
  uint8_t reserved[5];
};
static_assert(sizeof(FlatLintingEntry) == 208);

struct FlatOptraceHeader {
  uint32_t executionThreadId;
  uint32_t functionAddress;
  uint32_t stringAddress;
  uint32_t capacity;  // of the events, in bytes
  uint32_t size;
  uint32_t eventCount;
};
static_assert(sizeof(FlatOptraceHeader) == 24);

// These set a record up as the host does. They refuse memory that is too short for it.
Status initProfileInitFlatData(FlatData record, VrekProfile_Level_t level, uint32_t graphCapacity);
Status initProfileDeinitFlatData(FlatData record, VrekProfile_Level_t level, uint32_t graphCapacity);
Status initProfileExecuteFlatData(FlatData record, uint32_t opSlotCount, bool optraceEnabled, uint32_t optraceCapacity);
Status setExecuteProfilingLevel(FlatData record, VrekProfile_Level_t level);

// Checks a record that the host supplied, and empties `record` when its profiling is off.
Status checkFlatData(FlatData& record, FlatProfileKind kind);

// The parts of a checked execute record, cut to the memory that is there whatever its header claims.
FlatData getOpArea(FlatData record);
struct OptraceBuffer {
  FlatData header;  // empty when the record has no op trace
  FlatData events;
};
OptraceBuffer getOptraceBufferAddresses(FlatData record);

}  // namespace vrek::daxel
