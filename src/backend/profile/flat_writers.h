// Writers that fill the host's flat records. The host can change a record at any time, so a writer reads it once
// (`readFlatProfile`), weighs every capacity in it against the size of the attached memory, and from then on only
// writes it: what it has written, it keeps for itself.
#pragma once

#include <optional>
#include <vector>

#include "backend/profile/flat_records.h"
#include "backend/profile/profile_writer.h"

namespace vrek::daxel {

class FlatDataWriter : public ProfileWriter {
 public:
  // Reads the record and starts on it. One whose profiling is off is accepted, but leaves the writer detached.
  Status setFlatData(const HostWords& record);
  // Starts on a record that has been read already, of this writer's kind.
  void attach(const FlatProfile& profile);
  const FlatProfile& flatProfile() const { return profile_; }
  FlatProfileKind kind() const { return kind_; }
  bool attached() const final { return profile_.attached(); }
  VrekProfile_Level_t getProfilingLevel() const final { return profile_.level; }
  // Whether `count` values of `type`, one for each graph, fit the room that the record leaves for them; true where its
  // level does not record them.
  bool hasRoomForGraphs(uint64_t count, VrekProfile_EventType_t type) const;

 protected:
  explicit FlatDataWriter(FlatProfileKind kind) : kind_(kind) {}

  // For the init and deinit records.
  template <typename Header>
  Status appendGraphValue(uint64_t value);
  uint64_t graphRoom() const;

  const HostWords& record() const { return profile_.words; }

  FlatProfile profile_;
  uint32_t nextIndex_ = 0;  // of a graph or an op

 private:
  FlatProfileKind kind_;
};

class ProfileInitFlatDataWriter final : public FlatDataWriter {
 public:
  ProfileInitFlatDataWriter() : FlatDataWriter(FlatProfileKind::Init) {}

 private:
  Status store(const ProfileValue& value) override;
};

class ProfileDeinitFlatDataWriter final : public FlatDataWriter {
 public:
  ProfileDeinitFlatDataWriter() : FlatDataWriter(FlatProfileKind::Deinit) {}

 private:
  Status store(const ProfileValue& value) override;
};

class ProfileExecuteFlatDataWriter final : public FlatDataWriter {
 public:
  ProfileExecuteFlatDataWriter() : FlatDataWriter(FlatProfileKind::Execute) {}

  void resetYieldRecords(uint64_t yieldCount) override;
  // Yields beyond the record's room are only counted.
  void addYieldTimes(const YieldTimes& times) override;
  void setOpCapacity(uint32_t entries) override;

  // Writes the op trace's events and its header, which keeps the capacity that the host gave it. False where the
  // record has no room for them.
  bool writeOptrace(Bytes events, FlatOptraceHeader header) const;

 private:
  struct LintingEntry {
    uint64_t index = 0;
    FlatLintingEntry entry{};
  };

  Status store(const ProfileValue& value) override;
  Status storeNode(const ProfileValue& value);
  Status storeNodeDetail(const ProfileValue& value);
  // The offset of an entry in the record; none, after an error line, when the index is not below `limit` or the entry
  // lies outside the op area.
  std::optional<uint64_t> opEntry(uint64_t index, size_t entrySize, uint64_t limit) const;

  uint32_t opCapacity_ = 0;
  uint64_t yieldCount_ = 0;
  // The linting entries written so far that a detail may still be added to: the pseudo-ops' and the latest op's.
  std::vector<LintingEntry> lintingEntries_;
};

// No flat record has a place for text, so this only tells why the value is refused.
Status setProfileEventStringValue(const FlatDataWriter* writer, VrekProfile_EventType_t type, const char* text);

}  // namespace vrek::daxel
