#include "backend/profile/flat_writers.h"

#include <algorithm>

#include "backend/profile/event_types.h"
#include "platform/api_log.h"
#include "platform/unaligned.h"

namespace vrek::daxel {
namespace {

using kivra::load_unaligned;
using kivra::store_unaligned;

constexpr Status kInvalidArgument = VREK_COMMON_ERROR_INVALID_ARGUMENT;
constexpr uint32_t kPseudoOpEntries = 2;

struct ExecuteField {
  VrekProfile_EventType_t type;
  size_t offset;
};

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

void appendBackgroundOp(uint64_t (&ops)[kMaxBackgroundOps], uint8_t& count, uint64_t opId) {
  if (count >= kMaxBackgroundOps) {
    return API_WARNING("ignoring as maximum number of background ops have been recorded\n");
  }
  ops[count++] = opId;
}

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

Status FlatDataWriter::setFlatData(FlatData record) {
  if (const Status status = checkFlatData(record, kind_)) return status;
  record_ = record;
  nextIndex_ = 0;
  level_ = VREK_PROFILE_LEVEL_OFF;
  if (attached()) level_ = load_unaligned<FlatProfilePrefix>(record.data()).level;
  return VREK_SUCCESS;
}

template <typename Header>
Status FlatDataWriter::appendGraphValue(uint64_t value) {
  const FlatData values = record_.subspan(sizeof(Header));
  const uint32_t capacity = load_unaligned<Header>(record_.data()).graphCapacity;
  if (nextIndex_ >= capacity || nextIndex_ >= values.size() / sizeof value) {
    return API_FAIL(kInvalidArgument, "number of graphs exceed the max number of graphs allocated for flat data\n");
  }
  store_unaligned(&values[nextIndex_ * sizeof value], value);
  store_unaligned(&record_[offsetof(Header, graphCount)], ++nextIndex_);
  return VREK_SUCCESS;
}

// The host times each call as a whole by itself, so the records have no place for that.
Status ProfileInitFlatDataWriter::store(const ProfileValue& value) {
  switch (value.type) {
    case VREK_PROFILE_EVENT_LOAD:
      return VREK_SUCCESS;
    case VREK_PROFILE_EVENT_LOAD_DSP:
    case VREK_PROFILE_EVENT_FINALIZE_DSP:
      store_unaligned(&record_[offsetof(ProfileInitHeader, dspTime)], value.value);
      return VREK_SUCCESS;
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
      store_unaligned(&record_[offsetof(ProfileDeinitHeader, dspTime)], value.value);
      return VREK_SUCCESS;
    case VREK_PROFILE_EVENT_DEINIT_ACCELERATOR:
      return appendGraphValue<ProfileDeinitHeader>(value.value);
    default:
      return refuseType();
  }
}

Status ProfileExecuteFlatDataWriter::store(const ProfileValue& value) {
  if (value.type == VREK_PROFILE_EVENT_EXECUTE || value.type == VREK_PROFILE_EVENT_SORVIK_THREADS) return VREK_SUCCESS;
  if (value.type == VREK_PROFILE_EVENT_NODE) return storeNode(value);
  if (isNodeDetail(value.type)) return storeNodeDetail(value);

  const auto field = std::ranges::find(kExecuteFields, value.type, &ExecuteField::type);
  if (field == std::end(kExecuteFields)) return refuseType();
  store_unaligned(&record_[field->offset], value.value);
  return VREK_SUCCESS;
}

Status ProfileExecuteFlatDataWriter::storeNode(const ProfileValue& value) {
  if (value.opId < 0) return API_FAIL(kInvalidArgument, "valid op id required when adding op cycle profile.\n");
  const auto opId = static_cast<uint64_t>(value.opId);

  // Times in microseconds are a plain list, without the entries of the pseudo-ops.
  const bool plainList = value.unit == VREK_PROFILE_UNIT_MICROSECONDS;
  const bool fixedEntry = !plainList && isPseudoOp(value.opId);
  const bool linting = !plainList && getProfilingLevel() == VREK_DAXEL_PROFILE_LEVEL_LINTING;
  uint64_t index = nextIndex_;
  uint64_t limit = opCapacity();
  if (fixedEntry) {
    index = opId - kInputOpId;
    limit = kPseudoOpEntries;
  } else if (!plainList) {
    index += kPseudoOpEntries;
    limit += value.slotHint > 0;
  }

  uint8_t* entry = opEntry(index, linting ? sizeof(FlatLintingEntry) : sizeof(FlatOpEntry), limit);
  if (!entry) return kInvalidArgument;
  if (linting) {
    store_unaligned(entry, FlatLintingEntry{.nodeTime = value.value, .opId = opId});
  } else {
    store_unaligned(entry, FlatOpEntry{opId, value.value});
  }
  if (!fixedEntry) ++nextIndex_;
  return VREK_SUCCESS;
}

Status ProfileExecuteFlatDataWriter::storeNodeDetail(const ProfileValue& value) {
  const uint64_t index = isPseudoOp(value.opId) ? value.opId - kInputOpId : kPseudoOpEntries + nextIndex_ - 1;
  uint8_t* place = opEntry(index, sizeof(FlatLintingEntry), opCapacity());
  if (!place) return kInvalidArgument;

  auto entry = load_unaligned<FlatLintingEntry>(place);
  if (entry.opId != static_cast<uint64_t>(value.opId)) {
    return API_FAIL(kInvalidArgument, "op id must match the latest node's op id when adding additional node data\n");
  }
  addDetail(entry, value);
  store_unaligned(place, entry);
  return VREK_SUCCESS;
}

uint8_t* ProfileExecuteFlatDataWriter::opEntry(uint64_t index, size_t entrySize, uint64_t limit) const {
  const FlatData area = getOpArea(record_);
  if (index < limit && index < area.size() / entrySize) return &area[index * entrySize];
  return API_FAIL(nullptr, "number of ops exceed the max number of ops allocated for flat data\n");
}

uint32_t ProfileExecuteFlatDataWriter::opCapacity() const {
  return load_unaligned<uint32_t>(&record_[offsetof(ProfileExecuteHeader, opCapacity)]);
}

void ProfileExecuteFlatDataWriter::setOpCapacity(uint32_t entries) {
  if (attached()) store_unaligned(&record_[offsetof(ProfileExecuteHeader, opCapacity)], entries);
}

void ProfileExecuteFlatDataWriter::resetYieldRecords(uint64_t yieldCount) {
  if (!attached()) return;
  store_unaligned(&record_[offsetof(ProfileExecuteHeader, yieldCount)], uint64_t{0});
  std::fill_n(&record_[offsetof(ProfileExecuteHeader, yields)],
              std::min<uint64_t>(yieldCount, kMaxYieldRecords) * sizeof(FlatYieldRecord), 0);
}

void ProfileExecuteFlatDataWriter::addYieldTimes(const YieldTimes& times) {
  if (!attached()) return;
  uint8_t* count = &record_[offsetof(ProfileExecuteHeader, yieldCount)];
  const auto index = load_unaligned<uint64_t>(count);
  store_unaligned(count, index + 1);
  if (index >= kMaxYieldRecords) return;
  store_unaligned(&record_[offsetof(ProfileExecuteHeader, yields) + index * sizeof(FlatYieldRecord)],
                  FlatYieldRecord{times.release, times.wait, times.restore});
}

Status setProfileEventStringValue(const FlatDataWriter* writer, VrekProfile_EventType_t type, const char*) {
  if (!writer) return API_FAIL(VREK_PROFILE_ERROR_INVALID_HANDLE, "Invalid profile pointer\n");
  constexpr int kDeinitProfileType = 2;
  if (writer->kind() == FlatProfileKind::Deinit) {
    return API_FAIL(kInvalidArgument, "Unsupported or invalid profile type %d\n", kDeinitProfileType);
  }
  return API_FAIL(kInvalidArgument, "Fail to set event value for event type %u\n", type);
}

}  // namespace vrek::daxel
