// Everything that is known about one SoC model: its identity and a list, never empty, for each kind of unit.
//
// A record starts from table data. The first getter of each group of fields runs that group's virtual loader, once,
// which is where a record that asks live hardware plugs in. Getters may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "soc/unit_info.h"

namespace soc {

// Set once a group's load has returned. A load that throws leaves the flag clear for the next getter to try again,
// which std::once_flag does not promise with every runtime.
struct LoadOnceFlag {
  std::mutex mutex;
  std::atomic<bool> done = false;
};

// A group without a flag is never loaded.
struct SocInfoOnceFlags {
  using Flag = std::shared_ptr<LoadOnceFlag>;
  Flag identity, cpu, gpu, dsp, brennic, pemlo;
};

SocInfoOnceFlags makeSocInfoOnceFlags();

struct SocIdentity {
  int32_t model = 0;
  std::string name;
};

class SocInfo {
 public:
  // The first name is the current one. An empty list of units gets one default element.
  SocInfo(int32_t model, std::vector<int32_t> socIds, std::vector<std::string> productFlavors,
          std::vector<DspInfo> dsps, std::vector<CpuInfo> cpus, std::vector<GpuInfo> gpus,
          std::vector<BrennicInfo> brennics, std::vector<PemloInfo> pemlos, const std::vector<std::string>& names,
          SocInfoOnceFlags onceFlags);
  SocInfo(SocInfo&&) = default;
  virtual ~SocInfo() = default;

  int32_t getSocModel() const;
  const std::string& getSocName() const;
  const std::set<std::string>& getAllSocNames() const;
  const std::vector<int32_t>& getSocIds() const { return m_socIDs; }
  const std::vector<std::string>& getProductFlavors() const { return m_productFlavors; }

  const std::vector<DspInfo>& getDspInfos() const;
  const std::vector<CpuInfo>& getCpuInfos() const;
  const std::vector<GpuInfo>& getGpuInfos() const;
  const std::vector<BrennicInfo>& getBrennicInfos() const;
  const std::vector<PemloInfo>& getPemloInfos() const;

  // An index past the end throws std::out_of_range.
  const DspInfo& getDspInfo(uint32_t index) const { return getDspInfos().at(index); }
  const CpuInfo& getCpuInfo(uint32_t index) const { return getCpuInfos().at(index); }
  const GpuInfo& getGpuInfo(uint32_t index) const { return getGpuInfos().at(index); }
  const BrennicInfo& getBrennicInfo(uint32_t index) const { return getBrennicInfos().at(index); }
  const PemloInfo& getPemloInfo(uint32_t index) const { return getPemloInfos().at(index); }

  size_t getNumDspInfos() const { return getDspInfos().size(); }
  size_t getNumCpuInfos() const { return getCpuInfos().size(); }
  size_t getNumGpuInfos() const { return getGpuInfos().size(); }
  size_t getNumBrennicInfos() const { return getBrennicInfos().size(); }
  size_t getNumPemloInfos() const { return getPemloInfos().size(); }

  // One labelled line for each field as it is stored now; nothing is loaded.
  std::string toString() const;

 protected:
  virtual SocIdentity loadSocIdentity() const { return {m_socModel, m_socName}; }
  virtual std::vector<CpuInfo> loadCpuInfos() const;
  virtual std::vector<GpuInfo> loadGpuInfos() const { return m_gpuInfos; }
  virtual std::vector<DspInfo> loadDspInfos() const { return m_dspInfos; }
  virtual std::vector<BrennicInfo> loadBrennicInfos() const { return m_brennicInfos; }
  virtual std::vector<PemloInfo> loadPemloInfos() const { return m_pemloInfos; }

 private:
  friend class SocDatabase;

  void ensureIdentityLoaded() const;

  mutable int32_t m_socModel;
  std::vector<int32_t> m_socIDs;
  std::vector<std::string> m_productFlavors;
  mutable std::vector<DspInfo> m_dspInfos;
  mutable std::vector<CpuInfo> m_cpuInfos;
  mutable std::vector<GpuInfo> m_gpuInfos;
  mutable std::vector<BrennicInfo> m_brennicInfos;
  mutable std::vector<PemloInfo> m_pemloInfos;
  mutable std::string m_socName;
  mutable std::set<std::string> m_allSocNames;
  SocInfoOnceFlags m_onceFlags;
};

}  // namespace soc
