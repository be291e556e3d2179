// The process-wide door to the SoC database. It adds one thing to the database's lookups: which SoC is running, which
// is the forced model if there is one and otherwise follows from the platform's chip family.
//
// Records live as long as the process. Forcing a model, adding ids and looking up names belong to start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soc/soc_database.h"
#include "soc/soc_models.h"

namespace soc {

class SocInfoProvider {
 public:
  // The first call builds the table.
  static SocInfoProvider& getInstance();

  const SocInfo& getCurrentSocInfo() const;
  int32_t getCurrentSocModel() const { return getCurrentSocInfo().getSocModel(); }
  bool isCurrentSocSupported() const { return isSocSupported(getCurrentSocModel()); }
  static bool currentDspArchAbove67();
  static bool currentDspArchAbove67WithFp16();

  // Unchecked: a model without a record makes the default record the current one.
  void setSocModel(int32_t model) { forcedSocModel_ = model; }
  void resetSocModel() { forcedSocModel_ = kUnknownSocModel; }
  void useDefaultSocModelIfUnset();

  const SocInfo& getSocInfo(int32_t model) const { return database_.getSocInfo(model); }
  const SocInfo& getSocInfoByAltId(uint32_t altId) const { return getSocInfo(database_.getSocModelOfChipId(altId)); }
  int32_t getKnownSocModel(int32_t model) const { return database_.getKnownSocModel(model); }
  int32_t getPresetSocModel() const { return database_.getPresetSocModel(); }
  std::string getSocName(int32_t model) const { return database_.getSocName(model); }
  bool isSocSupported(int32_t model) const { return database_.isSocModelSupported(model); }
  int32_t getSocModelByName(const std::string& name) { return database_.getSocModelByName(name); }

  // False for model 0 and for a model without a record.
  bool addSocId(int32_t model, int32_t socId);

  // Appends the items of a comma-separated list to `names` in upper case, and looks each one up. Always true.
  bool parseSocNameList(std::string list, std::vector<std::string>& names);

  // "GEN1" to "GEN8", or empty for an architecture without a tag.
  std::string getDspArchName(int32_t arch) const;

  int32_t getPlatformSocId() const;
  std::string getSku() const;

 private:
  SocInfoProvider() = default;

  SocDatabase database_;
  int32_t forcedSocModel_ = kUnknownSocModel;
};

}  // namespace soc
