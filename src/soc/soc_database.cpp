#include "soc/soc_database.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "soc/os_info.h"
#include "soc/soc_models.h"
#include "soc/soc_table.h"

namespace soc {
namespace {

struct Domain {
  uint32_t id;
  const char* name;
};

constexpr Domain kComputeDomains[] = {{3, "cdsp"}, {4, "cdsp1"}, {7, "cdsp2"}, {8, "cdsp3"}};
constexpr Domain kAuxiliaryDomains[] = {{0, "adsp"}, {5, "adsp1"}, {6, "adsp2"}};
constexpr int32_t kAuxiliaryAllocation = 3;

// The separate devices by the chip ids under which a host may ask for them.
struct ChipIdModel {
  uint32_t chipId;
  int32_t model;
};

constexpr ChipIdModel kChipIdModels[] = {{1, kTwinDeviceSocModel}, {2, kDeviceSocModel}};

struct TwoDspSoc {
  int32_t model;
  uint32_t computeDomains;
  uint32_t auxiliaryDomains;
  float coreMhz;
  float dulmarMhz;
};

constexpr TwoDspSoc kTwoDspSocs[] = {
    {kFourDomainSocModel, 4, 3, 1248.0f, 1171.2f},
    {kTwoDomainSocModel, 2, 2, 1344.0f, 1344.0f},
};

void setDomains(DspInfo& dsp, std::span<const Domain> domains) {
  for (uint32_t index = 0; index < domains.size(); ++index) {
    dsp.DomainNames.emplace_back(domains[index].name);
    dsp.DomainMap[index] = {domains[index].id, domains[index].name};
  }
}

void completeComputeDsp(DspInfo& dsp, const TwoDspSoc& layout) {
  dsp.NumNspCores = {layout.computeDomains};
  dsp.DspCoreFreq = layout.coreMhz;
  dsp.DspDulmarFreq = layout.dulmarMhz;
  setDomains(dsp, std::span(kComputeDomains).first(layout.computeDomains));
}

void completeAuxiliaryDsp(DspInfo& dsp, const TwoDspSoc& layout) {
  dsp.DspCoreType = kCoreTypeAuxiliary;
  dsp.NumNspCores.assign(layout.auxiliaryDomains, 1);
  for (uint32_t index = 0; index < layout.auxiliaryDomains; ++index) dsp.DspAllocation[index] = kAuxiliaryAllocation;
  setDomains(dsp, std::span(kAuxiliaryDomains).first(layout.auxiliaryDomains));
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

SocDatabase::SocDatabase() {
  addSocRecords();
  addDspDomains();
  applyEnvironmentOverride();
}

void SocDatabase::addSocRecords() {
  for (const SocRow& row : socRows()) {
    socInfos_.try_emplace(row.model, makeSocInfo(row));
    if (row.supported) supportedSocModels_.insert(row.model);
  }
}

void SocDatabase::addDspDomains() {
  for (const TwoDspSoc& layout : kTwoDspSocs) {
    std::vector<DspInfo>& dsps = socInfos_.at(layout.model).m_dspInfos;
    completeComputeDsp(dsps.at(0), layout);
    completeAuxiliaryDsp(dsps.at(1), layout);
  }
}

void SocDatabase::applyEnvironmentOverride() {
  const char* setting = std::getenv("VREK_FORCE_MISTREL_SOCID");
  if (!setting || std::string_view(setting) != "1") return;

  DspInfo device = socInfos_.at(kDeviceSocModel).m_dspInfos.front();
  device.CbsModel = kTwinDeviceSocModel;
  socInfos_.at(kHostSocModel).m_dspInfos.push_back(std::move(device));
}

const SocInfo& SocDatabase::getSocInfo(int32_t model) const { return socInfos_.at(getKnownSocModel(model)); }

const SocInfo& SocDatabase::getDefaultSocInfo() const { return socInfos_.at(kUnknownSocModel); }

const SocInfo& SocDatabase::getSocInfoByProductFlavor(const std::string& flavor) const {
  for (const auto& [model, record] : socInfos_) {
    if (contains(record.getProductFlavors(), flavor)) return record;
  }
  return getDefaultSocInfo();
}

const SocInfo& SocDatabase::getSocInfoOfPlatformSocId() const { return findSocInfoBySocId(getPlatformSocId()).first; }

std::pair<const SocInfo&, bool> SocDatabase::findSocInfoBySocId(int32_t socId) const {
  if (socId != 0) {
    for (const auto& [model, record] : socInfos_) {
      if (contains(record.getSocIds(), socId)) return {record, true};
    }
  }
  return {getDefaultSocInfo(), false};
}

int32_t SocDatabase::getKnownSocModel(int32_t model) const {
  return socInfos_.contains(model) ? model : kUnknownSocModel;
}

int32_t SocDatabase::getSocModelOfChipId(uint32_t chipId) const {
  const auto entry = std::ranges::find(kChipIdModels, chipId, &ChipIdModel::chipId);
  return entry != std::end(kChipIdModels) ? entry->model : kUnknownSocModel;
}

int32_t SocDatabase::getPresetSocModel() const { return kHostSocModel; }

std::string SocDatabase::getSocName(int32_t model) const { return getSocInfo(model).getSocName(); }

bool SocDatabase::isSocModelSupported(int32_t model) const {
  return model == kDynamicSocModel || supportedSocModels_.contains(model);
}

int32_t SocDatabase::getSocModelByName(const std::string& name) {
  for (auto& [model, record] : socInfos_) {
    if (record.getAllSocNames().contains(name)) {
      record.m_socName = name;
      return model;
    }
  }
  return kUnknownSocModel;
}

bool SocDatabase::addSocId(int32_t model, int32_t socId) {
  const auto entry = socInfos_.find(model);
  if (entry == socInfos_.end()) return false;
  std::vector<int32_t>& socIds = entry->second.m_socIDs;
  if (!contains(socIds, socId)) socIds.push_back(socId);
  return true;
}

}  // namespace soc
