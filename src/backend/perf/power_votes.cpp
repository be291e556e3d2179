#include "backend/perf/power_votes.h"

#include <algorithm>

#include "backend/router/supported_features.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

using Corners = VrekDaxelPerf_Corners_t;

constexpr Status kInvalidInput = VREK_DAXEL_PERF_ERROR_INVALID_INPUT;
constexpr Status kUnsupported = VREK_DAXEL_PERF_ERROR_UNSUPPORTED;

// Each option with the form of it that it replaces.
constexpr std::pair<uint32_t, uint32_t> kOtherForms[] = {
    {VREK_DAXEL_POWER_DCVS_V3, VREK_DAXEL_POWER_DCVS_V3_EXP},
    {VREK_DAXEL_POWER_DCVS_V3_EXP, VREK_DAXEL_POWER_DCVS_V3},
    {VREK_DAXEL_POWER_CENG, VREK_DAXEL_POWER_CENG_EXP},
    {VREK_DAXEL_POWER_CENG_EXP, VREK_DAXEL_POWER_CENG},
};

void logField(const char* name, uint32_t value) { API_VERBOSE("%s %u\n", name, value); }

void logCorners(const char* unit, const Corners& corners) {
  API_VERBOSE("%sVoltageCornerMin %u\n", unit, corners.min);
  API_VERBOSE("%sVoltageCornerTarget %u\n", unit, corners.target);
  API_VERBOSE("%sVoltageCornerMax %u\n", unit, corners.max);
}

void logDcvs(const VrekDaxelPerf_DcvsV3_t& dcvs) {
  logField("setDcvsEnable", dcvs.setDcvsEnable);
  logField("dcvsEnable", dcvs.dcvsEnable);
  logField("powerMode", dcvs.powerMode);
  logField("setSleepLatency", dcvs.setSleepLatency);
  logField("sleepLatency", dcvs.sleepLatency);
  logField("setSleepDisable", dcvs.setSleepDisable);
  logField("sleepDisable", dcvs.sleepDisable);
  logField("setBusParams", dcvs.setBusParams);
  logCorners("bus", dcvs.busCorners);
  logField("setCoreParams", dcvs.setCoreParams);
  logCorners("core", dcvs.coreCorners);
}

Status checkExpanded(const char* option, const Corners& corners) {
  const auto isLegacy = [](uint32_t corner) {
    return corner != VREK_DAXEL_CORNER_DISABLE && corner < VREK_DAXEL_CORNER_EXPANDED_MIN;
  };
  if (std::ranges::none_of(std::array{corners.min, corners.target, corners.max}, isLegacy)) return VREK_SUCCESS;
  return API_FAIL(kInvalidInput,
                  "%s contains legacy corner value (0x01-0xFF); use ExpVoltageCorner_t values (>= 0x100) or DISABLE "
                  "(0)\n",
                  option);
}

// A perf mode is unsigned, as its field is: one from 2^31 up is as far past the maximum as any other.
Status checkPerfMode(const char* option, uint32_t mode) {
  if (mode <= VREK_DAXEL_CLK_PERF_MAX) return VREK_SUCCESS;
  return API_FAIL(kInvalidInput, "%s perfMode value exceeds CLK_PERF_MAX (0xFF): %u\n", option, mode);
}

Status checkDulmarTimeout(uint32_t intervalUs) {
  constexpr uint32_t kShortest = 100, kLongest = 1'000'000;
  if (intervalUs < kShortest || intervalUs > kLongest) {
    return API_FAIL(kInvalidInput,
                    "DULMAR timeout interval must be in the range of %u microseconds and %u microseconds\n", kShortest,
                    kLongest);
  }
  API_VERBOSE("set power settings dulmar timeout %u\n", intervalUs);
  return VREK_SUCCESS;
}

Status refuseCeng(uint32_t arch) {
  return API_FAIL(kUnsupported, "CENG is not supported in current architecture: %u\n", arch);
}

Status refuseExpandedCorners(uint32_t arch, const char* legacyOption) {
  return API_FAIL(kUnsupported, "Expanded voltage corners are not supported on arch %u; use %s with legacy corners\n",
                  arch, legacyOption);
}

Status refuseMixture(const char* option, const char* earlier) {
  return API_FAIL(kInvalidInput, "%s cannot be combined with %s in the same SetPowerConfig call\n", option, earlier);
}

bool allAt(const Corners& corners, uint32_t corner) {
  return corners.min == corner && corners.target == corner && corners.max == corner;
}

bool setsCoreClock(const PowerRequest& request) {
  const PowerVotes::Config& config = request.config;
  if (config.option == VREK_DAXEL_POWER_DCVS_V3) return config.dcvsV3.setCoreParams == 1;
  return config.option == VREK_DAXEL_POWER_DCVS_V3_EXP && config.dcvsV3Exp.setCoreParams == 1;
}

}  // namespace

Status PowerVotes::add(const Config& config) {
  if (const Status status = check(config)) return status;
  queued_.push_back({id_, config});
  accepted_[config.option] = config;
  for (const auto& [option, otherForm] : kOtherForms) {
    if (option == config.option) accepted_.erase(otherForm);
  }
  return VREK_SUCCESS;
}

// Where the matrix unit has a clock of its own, it is told to follow the core's unless the client has voted for it.
std::vector<PowerRequest> PowerVotes::requests() const {
  std::vector<PowerRequest> requests = queued_;
  if (isDulmarV2PowerSupported(arch_) && !accepted_.contains(VREK_DAXEL_POWER_DULMAR_V2) &&
      std::ranges::any_of(queued_, setsCoreClock)) {
    requests.push_back({id_, {.option = VREK_DAXEL_POWER_DULMAR_V2, .dulmarV2 = {.mode = 1}}});
  }
  return requests;
}

Status PowerVotes::check(const Config& config) const {
  switch (config.option) {
    case VREK_DAXEL_POWER_DCVS_V3:
      return checkDcvs(config.dcvsV3);
    case VREK_DAXEL_POWER_DCVS_V3_EXP:
      return checkExpandedDcvs(config.dcvsV3Exp);
    case VREK_DAXEL_POWER_DULMAR_TIMEOUT:
      return checkDulmarTimeout(config.dulmarTimeoutUs);
    case VREK_DAXEL_POWER_DULMAR_V2:
      return checkDulmar(config.dulmarV2);
    case VREK_DAXEL_POWER_DDR_PERF_MODE:
      return checkDdrPerfMode(config.ddrPerfMode);
    case VREK_DAXEL_POWER_CENG:
      return checkCeng(config.ceng);
    case VREK_DAXEL_POWER_CENG_EXP:
      return checkExpandedCeng(config.ceng);
    default:
      return API_FAIL(VREK_DAXEL_PERF_ERROR_UNSUPPORTED_CONFIG, "Unsupported perf infra power config option\n");
  }
}

Status PowerVotes::checkDcvs(const VrekDaxelPerf_DcvsV3_t& dcvs) const {
  if (inThisCall(VREK_DAXEL_POWER_DCVS_V3_EXP)) return refuseMixture("DCVS_V3 (legacy)", "DCVS_V3_EXP");
  API_VERBOSE("set power settings DCVS V3 for context id %u:\n", dcvs.contextId);
  if (dcvs.contextId != id_) {
    return API_FAIL(kInvalidInput,
                    "Invalid contextId: %u for dcvsV3 powerConfig: %u, use Id created by createPowerConfigId\n",
                    dcvs.contextId, id_);
  }
  logDcvs(dcvs);
  return VREK_SUCCESS;
}

Status PowerVotes::checkExpandedDcvs(const VrekDaxelPerf_DcvsV3Exp_t& dcvs) const {
  constexpr const char* kName = "DCVS_V3_EXP";
  if (inThisCall(VREK_DAXEL_POWER_DCVS_V3)) return refuseMixture(kName, "legacy DCVS_V3");
  if (!isExpandedVoltageCornerSupported(arch_)) return refuseExpandedCorners(arch_, "DCVS_V3");
  API_VERBOSE("set power settings DCVS_V3_EXP for context id %u:\n", dcvs.contextId);
  if (dcvs.contextId != id_) {
    return API_FAIL(kInvalidInput, "powerConfigId mismatch: expected %u, got %u\n", id_, dcvs.contextId);
  }
  if (dcvs.setBusParams && checkExpanded(kName, dcvs.busCorners)) return kInvalidInput;
  if (dcvs.setCoreParams && checkExpanded(kName, dcvs.coreCorners)) return kInvalidInput;
  if (std::max(dcvs.corePerfMode, dcvs.busPerfMode) <= VREK_DAXEL_CLK_PERF_MAX) return VREK_SUCCESS;
  return API_FAIL(kInvalidInput, "DCVS_V3_EXP perfMode value exceeds CLK_PERF_MAX (0xFF): core=%u bus=%u\n",
                  dcvs.corePerfMode, dcvs.busPerfMode);
}

Status PowerVotes::checkDulmar(const VrekDaxelPerf_DulmarV2_t& dulmar) const {
  if (!isDulmarV2PowerSupported(arch_)) {
    return API_FAIL(kUnsupported, "DULMARV2 is not supported in current architecture: %u\n", arch_);
  }
  API_VERBOSE("set power settings DULMAR V2 for context id %u:\n", id_);
  if (const Status status = requireDcvs("dulmar")) return status;
  if (const Status status = checkExpanded("DULMAR_V2", dulmar.corners)) return status;
  if (const Status status = checkPerfMode("DULMAR_V2", dulmar.perfMode)) return status;
  logCorners("dulmar", dulmar.corners);
  logField("dulmarPerfMode", dulmar.perfMode);
  return VREK_SUCCESS;
}

Status PowerVotes::checkDdrPerfMode(uint32_t mode) const {
  if (!isDdrPerfModeSupported(arch_)) {
    return API_FAIL(kUnsupported, "DDR perf mode is not supported on current architecture: %u\n", arch_);
  }
  if (const Status status = requireDcvs("ddr perf mode")) return status;
  if (!busAtMaximum()) {
    return API_FAIL(kInvalidInput,
                    "Ddr perf mode is supported only with max bus voltage corner. Max bus voltage corner is not set "
                    "for powerConfigId:%u, please vote for max bus voltage corner before ddr perf mode config\n",
                    id_);
  }
  API_VERBOSE("set power settings DDR perf mode: %u\n", mode);
  return VREK_SUCCESS;
}

Status PowerVotes::checkCeng(const VrekDaxelPerf_Ceng_t& ceng) const {
  if (inThisCall(VREK_DAXEL_POWER_CENG_EXP)) return refuseMixture("CENG (legacy)", "CENG_EXP");
  if (!isCengSupported(arch_)) return refuseCeng(arch_);
  API_VERBOSE("set power settings CENG for context id %u:\n", id_);
  if (const Status status = requireDcvs("CENG")) return status;
  logCorners("ceng", ceng.corners);
  logField("cengPerfMode", ceng.perfMode);
  return VREK_SUCCESS;
}

Status PowerVotes::checkExpandedCeng(const VrekDaxelPerf_Ceng_t& ceng) const {
  constexpr const char* kName = "CENG_EXP";
  if (inThisCall(VREK_DAXEL_POWER_CENG)) return refuseMixture(kName, "legacy CENG");
  if (!isCengSupported(arch_)) return refuseCeng(arch_);
  if (!isExpandedVoltageCornerSupported(arch_)) return refuseExpandedCorners(arch_, "CENG");
  API_VERBOSE("set power settings CENG_EXP for context id %u:\n", id_);
  if (const Status status = requireDcvs(kName)) return status;
  if (const Status status = checkExpanded(kName, ceng.corners)) return status;
  return checkPerfMode(kName, ceng.perfMode);
}

Status PowerVotes::requireDcvs(const char* dependent) const {
  if (accepted_.contains(VREK_DAXEL_POWER_DCVS_V3) || accepted_.contains(VREK_DAXEL_POWER_DCVS_V3_EXP)) {
    return VREK_SUCCESS;
  }
  return API_FAIL(kInvalidInput,
                  "No dcvsV3 / dcvsV3Exp params set for powerConfigId:%u, please pass dcvs params first before %s "
                  "config\n",
                  id_, dependent);
}

bool PowerVotes::busAtMaximum() const {
  if (const auto expanded = accepted_.find(VREK_DAXEL_POWER_DCVS_V3_EXP); expanded != accepted_.end()) {
    return allAt(expanded->second.dcvsV3Exp.busCorners, VREK_DAXEL_CORNER_EXPANDED_MAX);
  }
  return allAt(accepted_.at(VREK_DAXEL_POWER_DCVS_V3).dcvsV3.busCorners, VREK_DAXEL_CORNER_LEGACY_BUS_MAX);
}

bool PowerVotes::inThisCall(VrekDaxelPerf_PowerOption_t option) const {
  return std::ranges::any_of(queued_, [&](const PowerRequest& request) { return request.config.option == option; });
}

}  // namespace vrek::daxel
