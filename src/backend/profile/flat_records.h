// The three records in which profiling values travel to the host: one for a load or a finalization, one for an
// execution and one for a free. They lie in shared memory, at any alignment, and the host sets them up.
//
//   init, deinit:  header, then a 64-bit value for each graph
//   execute:       header, op area of `opSlotCount` times 16 bytes, and, if enabled, the op trace's header and events
//
// The library reads a record once, through the field reader (`FlatProfile`), and only writes it after that. The
// structs below give the layout; the library never loads one from the host's memory.
#pragma once

#include <vrek/profile.h>

#include <cstddef>
#include <span>

#include "backend/status.h"
#include "formats/wire/host_words.h"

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

// What the library reads of a record, in the host's words. Every value of the packed words after the kind is one that
// a record can hold: a level that admits no event records nothing, a count of slots or a capacity is weighed against
// the memory that is there, and an op trace is there unless its byte is 0.
struct FlatProfileHead {
  FlatProfileKind kind{};  // the record that is expected
  uint32_t level = VREK_PROFILE_LEVEL_OFF;

  static bool fields(auto& wire, auto& self) {
    return wire(Unread{sizeof(uint32_t)}, Magic{static_cast<uint32_t>(self.kind), sizeof(uint32_t)},
                packed(self.level));
  }
};

// Of an init or a deinit record, behind its head.
template <typename Header>
struct GraphProfileHead {
  uint32_t graphCapacity = 0;

  static bool fields(auto& wire, auto& self) {
    return wire(Unread{offsetof(Header, graphCapacity) - sizeof(FlatProfilePrefix)}, packed(self.graphCapacity));
  }
};

// Of an execute record, behind its head.
struct ExecuteProfileHead {
  uint32_t opSlotCount = 0;
  uint8_t optraceEnabled = 0;

  static bool fields(auto& wire, auto& self) {
    constexpr uint64_t kBetween =
        offsetof(ProfileExecuteHeader, optraceEnabled) - offsetof(ProfileExecuteHeader, opCapacity);
    return wire(packed(self.opSlotCount), Unread{kBetween}, packed(self.optraceEnabled));
  }
};

struct OptraceHead {
  uint32_t capacity = 0;

  static bool fields(auto& wire, auto& self) {
    return wire(Unread{offsetof(FlatOptraceHeader, capacity)}, packed(self.capacity));
  }
};

// A record that the host supplied, as the library has read it. Its places are cut to the memory that is there, whatever
// its words claim.
struct FlatProfile {
  HostWords words;  // none when its profiling is off
  FlatProfileKind kind{};
  VrekProfile_Level_t level = VREK_PROFILE_LEVEL_OFF;
  uint32_t graphCapacity = 0;  // of an init or a deinit record
  // Of an execute record: the slots that the host has sized the op area for, where the op area ends, and the op trace.
  uint32_t opSlotCount = 0;
  uint64_t opAreaEnd = 0;
  bool optrace = false;
  uint64_t optraceOffset = 0;  // of its header
  uint32_t optraceCapacity = 0;
  uint64_t optraceRoom = 0;  // for its events; 0 where its header is not there

  bool attached() const { return words.size() != 0; }
};

// Reads the record in `words`, which the host means to be of `kind`; one whose profiling is off is read as far as its
// level. Refuses memory that is too short for its header.
Status readFlatProfile(const HostWords& words, FlatProfileKind kind, FlatProfile& profile);

// ---- The host's side ----
//
// These set a record up and read it back as the host does; the library itself does not call them.

// They refuse memory that is too short for the record.
Status initProfileInitFlatData(FlatData record, VrekProfile_Level_t level, uint32_t graphCapacity);
Status initProfileDeinitFlatData(FlatData record, VrekProfile_Level_t level, uint32_t graphCapacity);
Status initProfileExecuteFlatData(FlatData record, uint32_t opSlotCount, bool optraceEnabled, uint32_t optraceCapacity);
Status setExecuteProfilingLevel(FlatData record, VrekProfile_Level_t level);

// Checks a record as `readFlatProfile` does, and empties `record` when its profiling is off.
Status checkFlatData(FlatData& record, FlatProfileKind kind);

// The parts of a checked execute record, cut to the memory that is there whatever its header claims.
FlatData getOpArea(FlatData record);
struct OptraceBuffer {
  FlatData header;  // empty when the record has no op trace
  FlatData events;
};
OptraceBuffer getOptraceBufferAddresses(FlatData record);

}  // namespace vrek::daxel
