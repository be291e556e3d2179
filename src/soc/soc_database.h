// The table of all SoC records, by model id, and the searches in it. No search fails: what is not found is answered by
// the default record, or by its model id 0. Searches go by ascending model id, and compare texts exactly.
//
// There is no lock. The two operations that change a record belong to start-up.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "soc/soc_info.h"

namespace soc {

class SocDatabase {
 public:
  // Builds the whole table. With VREK_FORCE_MISTREL_SOCID set to "1", the host SoC gets the separate device as a
  // second DSP.
  SocDatabase();

  const SocInfo& getSocInfo(int32_t model) const;
  const SocInfo& getDefaultSocInfo() const;
  const SocInfo& getSocInfoByProductFlavor(const std::string& flavor) const;
  const SocInfo& getSocInfoOfPlatformSocId() const;

  // The record and whether it was found. The id 0 never is.
  std::pair<const SocInfo&, bool> findSocInfoBySocId(int32_t socId) const;

  int32_t getKnownSocModel(int32_t model) const;
  int32_t getSocModelOfChipId(uint32_t chipId) const;
  int32_t getPresetSocModel() const;
  std::string getSocName(int32_t model) const;
  bool isSocModelSupported(int32_t model) const;

  // The record that is found goes by this name from then on.
  int32_t getSocModelByName(const std::string& name);

  // False when the model has no record. An id is listed once.
  bool addSocId(int32_t model, int32_t socId);

 private:
  void addSocRecords();
  void addDspDomains();
  void applyEnvironmentOverride();

  std::map<int32_t, SocInfo> socInfos_;
  std::set<int32_t> supportedSocModels_;
};

}  // namespace soc
