// The rules for the votes of one call: what the architecture offers, which votes build on others, and which exclude
// each other.
//
// The clock vote (DCVS) comes first; the matrix unit's, the compression engine's and the memory's refine it. It and the
// compression engine's each have a legacy form and one with expanded voltage corners. A call uses one form, and that
// replaces the other from earlier calls.
#pragma once

#include <vector>

#include "backend/power/power_configs.h"

namespace vrek::daxel {

class PowerVotes {
 public:
  using Config = VrekDaxelPerf_PowerConfig_t;

  // A vote enters `accepted` at once, and stays there even if a later one is refused.
  PowerVotes(uint32_t id, uint32_t arch, AcceptedVotes& accepted) : id_(id), arch_(arch), accepted_(accepted) {}

  Status add(const Config& config);
  // What the platform is to get, which may include a default for the matrix unit.
  std::vector<PowerRequest> requests() const;

 private:
  Status check(const Config& config) const;
  Status checkDcvs(const VrekDaxelPerf_DcvsV3_t& dcvs) const;
  Status checkExpandedDcvs(const VrekDaxelPerf_DcvsV3Exp_t& dcvs) const;
  Status checkDulmar(const VrekDaxelPerf_DulmarV2_t& dulmar) const;
  Status checkDdrPerfMode(uint32_t mode) const;
  Status checkCeng(const VrekDaxelPerf_Ceng_t& ceng) const;
  Status checkExpandedCeng(const VrekDaxelPerf_Ceng_t& ceng) const;
  Status requireDcvs(const char* dependent) const;
  bool busAtMaximum() const;
  bool inThisCall(VrekDaxelPerf_PowerOption_t option) const;

  const uint32_t id_;
  const uint32_t arch_;
  AcceptedVotes& accepted_;
  std::vector<PowerRequest> queued_;
};

}  // namespace vrek::daxel
