// Turns values into events of a client's profile. The linting values of a node become sub-events of that node's event;
// all others are top-level events.
#pragma once

#include "backend/profile/profile.h"
#include "backend/profile/profile_writer.h"

namespace vrek::daxel {

class ProfileEventWriter final : public ProfileWriter {
 public:
  explicit ProfileEventWriter(std::shared_ptr<DaxelProfile> profile) : profile_(std::move(profile)) {}

  VrekProfile_Level_t getProfilingLevel() const override;
  void resetYieldRecords(uint64_t) override { yields_ = 0; }
  void addYieldTimes(const YieldTimes& times) override;

 private:
  bool attached() const override { return profile_ != nullptr; }
  Status store(const ProfileValue& value) override;

  std::shared_ptr<DaxelProfile> profile_;
  VrekProfile_EventId_t latestNode_ = 0;
  int64_t latestOpId_ = -1;
  size_t yields_ = 0;
};

}  // namespace vrek::daxel
