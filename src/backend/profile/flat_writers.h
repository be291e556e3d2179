// Writers that fill the host's flat records. The host can change a record at any time, so every capacity in it is
// weighed against the size of the attached memory before each write.
#pragma once

#include "backend/profile/flat_records.h"
#include "backend/profile/profile_writer.h"

namespace vrek::daxel {

class FlatDataWriter : public ProfileWriter {
 public:
  // Checks the record and starts on it. One whose profiling is off is accepted, but leaves the writer detached.
  Status setFlatData(FlatData record);
  FlatData flatData() const { return record_; }
  FlatProfileKind kind() const { return kind_; }
  bool attached() const final { return !record_.empty(); }
  VrekProfile_Level_t getProfilingLevel() const final { return level_; }

 protected:
  explicit FlatDataWriter(FlatProfileKind kind) : kind_(kind) {}

  // For the init and deinit records.
  template <typename Header>
  Status appendGraphValue(uint64_t value);

  FlatData record_;
  uint32_t nextIndex_ = 0;  // of a graph or an op

 private:
  FlatProfileKind kind_;
  VrekProfile_Level_t level_ = VREK_PROFILE_LEVEL_OFF;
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

 private:
  Status store(const ProfileValue& value) override;
  Status storeNode(const ProfileValue& value);
  Status storeNodeDetail(const ProfileValue& value);
  // Null, after an error line, when the index is not below `limit` or the entry lies outside the op area.
  uint8_t* opEntry(uint64_t index, size_t entrySize, uint64_t limit) const;
  uint32_t opCapacity() const;
};

// No flat record has a place for text, so this only tells why the value is refused.
Status setProfileEventStringValue(const FlatDataWriter* writer, VrekProfile_EventType_t type, const char* text);

}  // namespace vrek::daxel
