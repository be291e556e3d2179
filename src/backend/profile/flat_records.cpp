#include "backend/profile/flat_records.h"

#include <algorithm>

#include "platform/api_log.h"
#include "platform/unaligned.h"

namespace vrek::daxel {
namespace {

using kivra::load_unaligned;
using kivra::store_unaligned;

Status refuseRecord() { return API_FAIL(VREK_PROFILE_ERROR_INVALID_HANDLE, "Invalid profile flat data\n"); }

template <typename Header>
Status initGraphRecord(FlatData record, FlatProfilePrefix prefix, uint32_t graphCapacity) {
  if (record.size() < sizeof(Header) + uint64_t{graphCapacity} * sizeof(uint64_t)) return refuseRecord();
  store_unaligned(record.data(), Header{.prefix = prefix, .graphCapacity = graphCapacity});
  return VREK_SUCCESS;
}

uint64_t optraceOffset(uint32_t opSlotCount) {
  return sizeof(ProfileExecuteHeader) + uint64_t{opSlotCount} * sizeof(FlatOpEntry);
}

uint64_t optraceOffset(FlatData record) {
  return optraceOffset(load_unaligned<uint32_t>(&record[offsetof(ProfileExecuteHeader, opSlotCount)]));
}

bool hasOptrace(FlatData record) { return record[offsetof(ProfileExecuteHeader, optraceEnabled)] != 0; }

}  // namespace

Status initProfileInitFlatData(FlatData record, VrekProfile_Level_t level, uint32_t graphCapacity) {
  return initGraphRecord<ProfileInitHeader>(record, {sizeof(ProfileInitHeader), FlatProfileKind::Init, level},
                                            graphCapacity);
}

Status initProfileDeinitFlatData(FlatData record, VrekProfile_Level_t level, uint32_t graphCapacity) {
  return initGraphRecord<ProfileDeinitHeader>(
      record, {static_cast<uint32_t>(record.size()), FlatProfileKind::Deinit, level}, graphCapacity);
}

Status initProfileExecuteFlatData(FlatData record, uint32_t opSlotCount, bool optraceEnabled,
                                  uint32_t optraceCapacity) {
  const uint64_t optraceSize = optraceEnabled ? sizeof(FlatOptraceHeader) + optraceCapacity : 0;
  if (record.size() < optraceOffset(opSlotCount) + optraceSize) return refuseRecord();

  const ProfileExecuteHeader header = {.prefix = {static_cast<uint32_t>(record.size()), FlatProfileKind::Execute},
                                       .opSlotCount = opSlotCount,
                                       .optraceEnabled = optraceEnabled};
  store_unaligned(record.data(), header);
  if (optraceEnabled) {
    store_unaligned(getOptraceBufferAddresses(record).header.data(), FlatOptraceHeader{.capacity = optraceCapacity});
  }
  return VREK_SUCCESS;
}

Status setExecuteProfilingLevel(FlatData record, VrekProfile_Level_t level) {
  if (record.size() < sizeof(ProfileExecuteHeader)) return refuseRecord();
  auto header = load_unaligned<ProfileExecuteHeader>(record.data());
  header.prefix.level = level;
  if (level == VREK_PROFILE_LEVEL_OFF) header.opSlotCount = header.opCapacity = 0;
  store_unaligned(record.data(), header);
  return VREK_SUCCESS;
}

Status readFlatProfile(const HostWords& words, FlatProfileKind kind, FlatProfile& profile) {
  const auto refuse = [] {
    return API_FAIL(VREK_PROFILE_ERROR_INVALID_HANDLE, "Invalid profile flat data or profile pointer\n");
  };
  profile = {.kind = kind};
  FlatProfileHead head{.kind = kind};
  switch (words.read(0, head)) {
    case ReadOutcome::Read:
      break;
    case ReadOutcome::Short:
      if (words.size() < sizeof(FlatProfilePrefix)) return refuse();
      return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Invalid profile flat data type\n");
    case ReadOutcome::Refused:
      return refuse();
  }
  if (head.level == VREK_PROFILE_LEVEL_OFF) return VREK_SUCCESS;

  static_assert(sizeof(ProfileInitHeader) == sizeof(ProfileDeinitHeader));
  const bool execute = kind == FlatProfileKind::Execute;
  if (words.size() < (execute ? sizeof(ProfileExecuteHeader) : sizeof(ProfileInitHeader))) return refuse();
  const auto readHead = [&](auto& rest) { return words.read(sizeof(FlatProfilePrefix), rest) == ReadOutcome::Read; };
  if (kind == FlatProfileKind::Init) {
    GraphProfileHead<ProfileInitHeader> rest;
    if (!readHead(rest)) return refuse();
    profile.graphCapacity = rest.graphCapacity;
  } else if (kind == FlatProfileKind::Deinit) {
    GraphProfileHead<ProfileDeinitHeader> rest;
    if (!readHead(rest)) return refuse();
    profile.graphCapacity = rest.graphCapacity;
  } else {
    ExecuteProfileHead rest;
    if (!readHead(rest)) return refuse();
    profile.opSlotCount = rest.opSlotCount;
    profile.optrace = rest.optraceEnabled != 0;
    profile.optraceOffset = optraceOffset(rest.opSlotCount);
    profile.opAreaEnd = profile.optrace ? std::min<uint64_t>(profile.optraceOffset, words.size()) : words.size();
    OptraceHead optrace;
    if (profile.optrace && words.read(profile.optraceOffset, optrace) == ReadOutcome::Read) {
      profile.optraceCapacity = optrace.capacity;
      const uint64_t events = profile.optraceOffset + sizeof(FlatOptraceHeader);
      profile.optraceRoom = std::min<uint64_t>(optrace.capacity, words.size() - events);
    }
  }
  profile.words = words;
  profile.level = head.level;
  return VREK_SUCCESS;
}

Status checkFlatData(FlatData& record, FlatProfileKind kind) {
  FlatProfile profile;
  const Status status = readFlatProfile(HostWords(record), kind, profile);
  if (!status && !profile.attached()) record = {};
  return status;
}

FlatData getOpArea(FlatData record) {
  const size_t end = hasOptrace(record) ? std::min<uint64_t>(optraceOffset(record), record.size()) : record.size();
  return record.first(end).subspan(sizeof(ProfileExecuteHeader));
}

OptraceBuffer getOptraceBufferAddresses(FlatData record) {
  const uint64_t offset = optraceOffset(record);
  if (!hasOptrace(record) || offset + sizeof(FlatOptraceHeader) > record.size()) return {};

  const FlatData header = record.subspan(offset, sizeof(FlatOptraceHeader));
  const FlatData rest = record.subspan(offset + sizeof(FlatOptraceHeader));
  API_DEBUG("Optrace buffer header addr, event buffer addr: %p, %p\n", header.data(), rest.data());
  return {header, rest.first(std::min<size_t>(load_unaligned<FlatOptraceHeader>(header.data()).capacity, rest.size()))};
}

}  // namespace vrek::daxel
