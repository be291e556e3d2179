/*
 * Stores profiling values in the host's flat record as they arrive, each at an offset chosen by
 * its event type. Graph values and ordinary ops are appended at `nextIndex_`, while the pseudo-ops
 * and the header's fields have fixed places. Attaching a record restarts that index; for an
 * execute record, `setOpCapacity` has to follow before ordinary ops are stored. Linting details
 * arrive after their node, so the writer keeps its own copy of the entries that can still grow and
 * writes them out again whole.
 */
#include "backend/profile/flat_writers.h"

#include <algorithm>

#include "backend/profile/event_types.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

constexpr Status kInvalidArgument = VREK_COMMON_ERROR_INVALID_ARGUMENT;
constexpr uint32_t kPseudoOpEntries = 2;

struct ExecuteField {
  VrekProfile_EventType_t type;
  size_t offset;
};

// The execute values that have a fixed 64-bit place in the header. Total cycles and the critical
// path share one place, so the later of the two would replace the earlier.
constexpr ExecuteField kExecuteFields[] = {
    {VREK_PROFILE_EVENT_EXECUTE_DSP, offsetof(ProfileExecuteHeader, dspTime)},
    {VREK_PROFILE_EVENT_EXECUTE_ACCELERATOR, offsetof(ProfileExecuteHeader, acceleratorTime)},
    {VREK_PROFILE_EVENT_EXECUTE_EXCLUDING_WAIT, offsetof(ProfileExecuteHeader, timeExcludingWait)},
    {VREK_PROFILE_EVENT_EXECUTE_CYCLES, offsetof(ProfileExecuteHeader, cycles)},
    {VREK_PROFILE_EVENT_CRITICAL_PATH, offsetof(ProfileExecuteHeader, cycles)},
    {VREK_PROFILE_EVENT_EXECUTE_MISC, offsetof(ProfileExecuteHeader, miscCycles)},
    {VREK_PROFILE_EVENT_VTCM_ACQUIRE, offsetof(ProfileExecuteHeader, vtcmAcquireTime)},
    {VREK_PROFILE_EVENT_UNIT_POWER_ON, offsetof(ProfileExecuteHeader, unitPowerOnTime)},
    {VREK_PROFILE_EVENT_YIELD_COUNT, offsetof(ProfileExecuteHeader, yieldCount)},
};

Status refuseType() { return API_FAIL(kInvalidArgument, "invalid event type\n"); }

// An eleventh op is dropped with a warning and the count stays at 10; the caller still reports
// success.
void appendBackgroundOp(uint64_t (&ops)[kMaxBackgroundOps], uint8_t& count, uint64_t opId) {
  if (count >= kMaxBackgroundOps) {
    return API_WARNING("ignoring as maximum number of background ops have been recorded\n");
  }
  ops[count++] = opId;
}

// Changes only the writer's copy; the caller has to write the entry to the record afterwards.
void addDetail(FlatLintingEntry& entry, const ProfileValue& detail) {
  switch (detail.type) {
    case VREK_PROFILE_EVENT_NODE_WAIT:
      entry.wait = detail.value;
      break;
    case VREK_PROFILE_EVENT_NODE_OVERLAP:
      entry.overlap = detail.value;
      break;
    case VREK_PROFILE_EVENT_NODE_WAIT_OVERLAP:
      entry.waitOverlap = detail.value;
      break;
    case VREK_PROFILE_EVENT_NODE_RESOURCES:
      entry.resources = static_cast<uint8_t>(detail.value);
      break;
    case VREK_PROFILE_EVENT_NODE_OVERLAP_OP:
      appendBackgroundOp(entry.overlapOps, entry.overlapOpCount, detail.value);
      break;
    case VREK_PROFILE_EVENT_NODE_WAIT_OVERLAP_OP:
      appendBackgroundOp(entry.waitOverlapOps, entry.waitOverlapOpCount, detail.value);
      break;
  }
}

}  // namespace

Status FlatDataWriter::setFlatData(const HostWords& record) {
  FlatProfile profile;
  // The record is read into a local, so a refused one leaves the writer on the record it had
  // before.
  if (const Status status = readFlatProfile(record, kind_, profile)) return status;
  attach(profile);
  return VREK_SUCCESS;
}

void FlatDataWriter::attach(const FlatProfile& profile) {
  profile_ = profile;
  nextIndex_ = 0;
}

// The two headers are of one size.
uint64_t FlatDataWriter::graphRoom() const {
  // The subtraction can't wrap, because reading the record refused memory shorter than its header.
  // With a capacity of 10 and 80 bytes of memory, the room is (80 - 32) / 8 = 6.
  if (!attached()) return 0;
  return std::min<uint64_t>(profile_.graphCapacity, (record().size() - sizeof(ProfileInitHeader)) / sizeof(uint64_t));
}

bool FlatDataWriter::hasRoomForGraphs(uint64_t count, VrekProfile_EventType_t type) const {
  // For graph records `nextIndex_` never passes the room, since it advances only after a value has
  // fitted. With room for 6 and 2 written, 4 more fit and 5 don't.
  return !attached() || !isProfileEventSupported(getProfilingLevel(), type) || count <= graphRoom() - nextIndex_;
}

template <typename Header>
Status FlatDataWriter::appendGraphValue(uint64_t value) {
  // `graphRoom` measures with the init header, so its result holds for `Header` only while both
  // sizes agree.
  static_assert(sizeof(Header) == sizeof(ProfileInitHeader));
  if (nextIndex_ >= graphRoom()) {
    return API_FAIL(kInvalidArgument, "number of graphs exceed the max number of graphs allocated for flat data\n");
  }
  // The value is written before the count, so the count never includes a slot that has not been
  // filled.
  record().write(sizeof(Header) + uint64_t{nextIndex_} * sizeof value, packed(value));
  ++nextIndex_;
  record().write(offsetof(Header, graphCount), packed(nextIndex_));
  return VREK_SUCCESS;
}

// The host times each call as a whole by itself, so the records have no place for that.
Status ProfileInitFlatDataWriter::store(const ProfileValue& value) {
  switch (value.type) {
    case VREK_PROFILE_EVENT_LOAD:
      return VREK_SUCCESS;
    case VREK_PROFILE_EVENT_LOAD_DSP:
    case VREK_PROFILE_EVENT_FINALIZE_DSP:
      record().write(offsetof(ProfileInitHeader, dspTime), packed(value.value));
      return VREK_SUCCESS;
    // Loads and finalizations fill the same list, so the record itself doesn't tell which of them
    // it describes.
    case VREK_PROFILE_EVENT_LOAD_ACCELERATOR:
    case VREK_PROFILE_EVENT_FINALIZE_ACCELERATOR:
      return appendGraphValue<ProfileInitHeader>(value.value);
    default:
      return refuseType();
  }
}

Status ProfileDeinitFlatDataWriter::store(const ProfileValue& value) {
  switch (value.type) {
    case VREK_PROFILE_EVENT_DEINIT:
      return VREK_SUCCESS;
    case VREK_PROFILE_EVENT_DEINIT_DSP:
      record().write(offsetof(ProfileDeinitHeader, dspTime), packed(value.value));
      return VREK_SUCCESS;
    case VREK_PROFILE_EVENT_DEINIT_ACCELERATOR:
      return appendGraphValue<ProfileDeinitHeader>(value.value);
    default:
      return refuseType();
  }
}

Status ProfileExecuteFlatDataWriter::store(const ProfileValue& value) {
  // Accepted without being stored, so that a caller reporting these isn't given an error.
  if (value.type == VREK_PROFILE_EVENT_EXECUTE || value.type == VREK_PROFILE_EVENT_SORVIK_THREADS) return VREK_SUCCESS;
  if (value.type == VREK_PROFILE_EVENT_NODE) return storeNode(value);
  if (isNodeDetail(value.type)) return storeNodeDetail(value);

  const auto field = std::ranges::find(kExecuteFields, value.type, &ExecuteField::type);
  if (field == std::end(kExecuteFields)) return refuseType();
  record().write(field->offset, packed(value.value));
  return VREK_SUCCESS;
}

Status ProfileExecuteFlatDataWriter::storeNode(const ProfileValue& value) {
  // Has to precede the cast, which would turn a negative id into a huge one.
  if (value.opId < 0) return API_FAIL(kInvalidArgument, "valid op id required when adding op cycle profile.\n");
  const auto opId = static_cast<uint64_t>(value.opId);

  // Times in microseconds are a plain list, without the entries of the pseudo-ops.
  const bool plainList = value.unit == VREK_PROFILE_UNIT_MICROSECONDS;
  const bool fixedEntry = !plainList && isPseudoOp(value.opId);
  const bool linting = !plainList && getProfilingLevel() == VREK_DAXEL_PROFILE_LEVEL_LINTING;
  uint64_t index = nextIndex_;
  uint64_t limit = opCapacity_;
  if (fixedEntry) {
    index = opId - kInputOpId;
    limit = kPseudoOpEntries;
  } else if (!plainList) {
    // Ordinary ops follow the two fixed entries, and the capacity counts those too. The third op
    // has `nextIndex_` 2 and goes to entry 4, which needs a capacity of 5, or of 4 with a positive
    // `slotHint`.
    index += kPseudoOpEntries;
    limit += value.slotHint > 0;
  }

  const std::optional<uint64_t> entry = opEntry(index, linting ? sizeof(FlatLintingEntry) : sizeof(FlatOpEntry), limit);
  if (!entry) return kInvalidArgument;
  if (linting) {
    // The details start at zero, so storing a pseudo-op again also clears what was added to it.
    const FlatLintingEntry written{.nodeTime = value.value, .opId = opId};
    record().write(*entry, verbatim(written));
    // Only the pseudo-ops' entries and the latest op's take details.
    std::erase_if(lintingEntries_, [&](const LintingEntry& kept) {
      return kept.index == index || (!fixedEntry && kept.index >= kPseudoOpEntries);
    });
    lintingEntries_.push_back({index, written});
  } else {
    record().write(*entry, packed(opId), packed(value.value));
  }
  // Pseudo-ops leave the index alone, so they may arrive before, between or after the ordinary
  // ops.
  if (!fixedEntry) ++nextIndex_;
  return VREK_SUCCESS;
}

Status ProfileExecuteFlatDataWriter::storeNodeDetail(const ProfileValue& value) {
  // Ordinary details go to the op stored last. Before there is one, the sum gives 1, a pseudo-op's
  // entry, and the id check below refuses the detail.
  const uint64_t index = isPseudoOp(value.opId) ? value.opId - kInputOpId : kPseudoOpEntries + nextIndex_ - 1;
  const std::optional<uint64_t> place = opEntry(index, sizeof(FlatLintingEntry), opCapacity_);
  if (!place) return kInvalidArgument;

  const auto kept = std::ranges::find(lintingEntries_, index, &LintingEntry::index);
  if (kept == lintingEntries_.end() || kept->entry.opId != static_cast<uint64_t>(value.opId)) {
    return API_FAIL(kInvalidArgument, "op id must match the latest node's op id when adding additional node data\n");
  }
  // The counts that index the op lists come from the kept copy, not from the record, which the
  // host can change.
  addDetail(kept->entry, value);
  record().write(*place, verbatim(kept->entry));
  return VREK_SUCCESS;
}

std::optional<uint64_t> ProfileExecuteFlatDataWriter::opEntry(uint64_t index, size_t entrySize, uint64_t limit) const {
  // Gives zero instead of wrapping when the area ends before the header does. An end of 1240
  // leaves 96 bytes: six plain entries, but no linting entry.
  const uint64_t areaSize = profile_.opAreaEnd - std::min<uint64_t>(profile_.opAreaEnd, sizeof(ProfileExecuteHeader));
  if (index < limit && index < areaSize / entrySize) return sizeof(ProfileExecuteHeader) + index * entrySize;
  API_ERROR("number of ops exceed the max number of ops allocated for flat data\n");
  return std::nullopt;
}

void ProfileExecuteFlatDataWriter::setOpCapacity(uint32_t entries) {
  if (!attached()) return;
  // The capacity is not weighed against the memory here; `opEntry` does that for each entry.
  opCapacity_ = entries;
  record().write(offsetof(ProfileExecuteHeader, opCapacity), packed(entries));
}

void ProfileExecuteFlatDataWriter::resetYieldRecords(uint64_t yieldCount) {
  if (!attached()) return;
  // `yieldCount` only says how many records to clear, at most 32. The stored count restarts at
  // zero and grows with each `addYieldTimes`.
  yieldCount_ = 0;
  record().write(offsetof(ProfileExecuteHeader, yieldCount), packed(yieldCount_));
  const FlatYieldRecord empty{};
  for (uint64_t index = 0; index < std::min<uint64_t>(yieldCount, kMaxYieldRecords); ++index) {
    record().write(offsetof(ProfileExecuteHeader, yields) + index * sizeof empty, verbatim(empty));
  }
}

void ProfileExecuteFlatDataWriter::addYieldTimes(const YieldTimes& times) {
  if (!attached()) return;
  const uint64_t index = yieldCount_++;
  record().write(offsetof(ProfileExecuteHeader, yieldCount), packed(yieldCount_));
  if (index >= kMaxYieldRecords) return;
  const FlatYieldRecord yield{times.release, times.wait, times.restore};
  record().write(offsetof(ProfileExecuteHeader, yields) + index * sizeof yield, verbatim(yield));
}

bool ProfileExecuteFlatDataWriter::writeOptrace(Bytes events, FlatOptraceHeader header) const {
  if (!attached() || !profile_.optrace || events.size() > profile_.optraceRoom) return false;
  header.capacity = profile_.optraceCapacity;
  const uint64_t eventsOffset = profile_.optraceOffset + sizeof header;
  API_DEBUG("Optrace buffer header offset, event buffer offset: %" PRIu64 ", %" PRIu64 "\n", profile_.optraceOffset,
            eventsOffset);
  // The header follows only if the events were written, so it doesn't announce events that failed
  // to arrive.
  return record().writeBytes(eventsOffset, events) && record().write(profile_.optraceOffset, verbatim(header));
}

Status setProfileEventStringValue(const FlatDataWriter* writer, VrekProfile_EventType_t type, const char*) {
  // Comes first because the kind is read through the pointer. Every path returns an error; the
  // kind only selects the message.
  if (!writer) return API_FAIL(VREK_PROFILE_ERROR_INVALID_HANDLE, "Invalid profile pointer\n");
  constexpr int kDeinitProfileType = 2;
  if (writer->kind() == FlatProfileKind::Deinit) {
    return API_FAIL(kInvalidArgument, "Unsupported or invalid profile type %d\n", kDeinitProfileType);
  }
  return API_FAIL(kInvalidArgument, "Fail to set event value for event type %u\n", type);
}

}  // namespace vrek::daxel
