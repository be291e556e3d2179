#include "soc/soc_info.h"

#include "soc/os_info.h"

namespace soc {
namespace {

template <typename Unit>
std::vector<Unit> atLeastOne(std::vector<Unit> units) {
  if (units.empty()) units.emplace_back();
  return units;
}

template <typename Load>
void loadOnce(const SocInfoOnceFlags::Flag& flag, Load load) {
  if (!flag || flag->done.load(std::memory_order_acquire)) return;
  const std::lock_guard lock(flag->mutex);
  if (flag->done.load(std::memory_order_relaxed)) return;
  load();
  flag->done.store(true, std::memory_order_release);
}

}  // namespace

SocInfoOnceFlags makeSocInfoOnceFlags() {
  const auto fresh = [] { return std::make_shared<LoadOnceFlag>(); };
  return {fresh(), fresh(), fresh(), fresh(), fresh(), fresh()};
}

SocInfo::SocInfo(int32_t model, std::vector<int32_t> socIds, std::vector<std::string> productFlavors,
                 std::vector<DspInfo> dsps, std::vector<CpuInfo> cpus, std::vector<GpuInfo> gpus,
                 std::vector<BrennicInfo> brennics, std::vector<PemloInfo> pemlos,
                 const std::vector<std::string>& names, SocInfoOnceFlags onceFlags)
    : m_socModel(model),
      m_socIDs(std::move(socIds)),
      m_productFlavors(std::move(productFlavors)),
      m_dspInfos(atLeastOne(std::move(dsps))),
      m_cpuInfos(atLeastOne(std::move(cpus))),
      m_gpuInfos(atLeastOne(std::move(gpus))),
      m_brennicInfos(atLeastOne(std::move(brennics))),
      m_pemloInfos(atLeastOne(std::move(pemlos))),
      m_socName(names.empty() ? "" : names.front()),
      m_allSocNames(names.begin(), names.end()),
      m_onceFlags(std::move(onceFlags)) {}

void SocInfo::ensureIdentityLoaded() const {
  loadOnce(m_onceFlags.identity, [this] {
    SocIdentity identity = loadSocIdentity();
    m_socModel = identity.model;
    m_socName = std::move(identity.name);
    m_allSocNames.insert(m_socName);
  });
}

int32_t SocInfo::getSocModel() const {
  ensureIdentityLoaded();
  return m_socModel;
}

const std::string& SocInfo::getSocName() const {
  ensureIdentityLoaded();
  return m_socName;
}

const std::set<std::string>& SocInfo::getAllSocNames() const {
  ensureIdentityLoaded();
  return m_allSocNames;
}

const std::vector<DspInfo>& SocInfo::getDspInfos() const {
  loadOnce(m_onceFlags.dsp, [this] { m_dspInfos = loadDspInfos(); });
  return m_dspInfos;
}

const std::vector<CpuInfo>& SocInfo::getCpuInfos() const {
  loadOnce(m_onceFlags.cpu, [this] { m_cpuInfos = loadCpuInfos(); });
  return m_cpuInfos;
}

const std::vector<GpuInfo>& SocInfo::getGpuInfos() const {
  loadOnce(m_onceFlags.gpu, [this] { m_gpuInfos = loadGpuInfos(); });
  return m_gpuInfos;
}

const std::vector<BrennicInfo>& SocInfo::getBrennicInfos() const {
  loadOnce(m_onceFlags.brennic, [this] { m_brennicInfos = loadBrennicInfos(); });
  return m_brennicInfos;
}

const std::vector<PemloInfo>& SocInfo::getPemloInfos() const {
  loadOnce(m_onceFlags.pemlo, [this] { m_pemloInfos = loadPemloInfos(); });
  return m_pemloInfos;
}

std::vector<CpuInfo> SocInfo::loadCpuInfos() const {
  return {{.OstrelType = getPlatformOstrelType(), .NumThread = m_cpuInfos.front().NumThread}};
}

}  // namespace soc
