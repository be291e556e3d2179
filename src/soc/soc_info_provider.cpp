#include "soc/soc_info_provider.h"

#include <locale>
#include <sstream>

#include "soc/os_info.h"
#include "soc/soc_table.h"

namespace soc {
namespace {

constexpr std::pair<int32_t, const char*> kDspArchNames[] = {
    {68, "GEN1"}, {69, "GEN2"}, {73, "GEN3"}, {75, "GEN4"}, {79, "GEN5"}, {81, "GEN6"}, {85, "GEN7"}, {89, "GEN8"},
};

const DspInfo& currentDsp() { return SocInfoProvider::getInstance().getCurrentSocInfo().getDspInfo(0); }

}  // namespace

SocInfoProvider& SocInfoProvider::getInstance() {
  static SocInfoProvider provider;
  return provider;
}

const SocInfo& SocInfoProvider::getCurrentSocInfo() const {
  if (forcedSocModel_ != kUnknownSocModel) return getSocInfo(forcedSocModel_);
  return getSocInfo(socModelOfChipFamily(getChipFamilyId()));
}

bool SocInfoProvider::currentDspArchAbove67() { return currentDsp().DspArch > 67; }

bool SocInfoProvider::currentDspArchAbove67WithFp16() { return currentDspArchAbove67() && currentDsp().SupportsFP16; }

void SocInfoProvider::useDefaultSocModelIfUnset() {
  if (forcedSocModel_ == kUnknownSocModel) forcedSocModel_ = kDefaultSocModel;
}

bool SocInfoProvider::addSocId(int32_t model, int32_t socId) {
  return model != kUnknownSocModel && database_.addSocId(model, socId);
}

bool SocInfoProvider::parseSocNameList(std::string list, std::vector<std::string>& names) {
  for (char& letter : list) letter = std::toupper(letter, std::locale());
  std::istringstream items(list);
  for (std::string name; std::getline(items, name, ',');) {
    getSocModelByName(name);  // For its effect: the record takes this name.
    names.push_back(name);
  }
  return true;
}

std::string SocInfoProvider::getDspArchName(int32_t arch) const {
  for (const auto& [number, name] : kDspArchNames) {
    if (number == arch) return name;
  }
  return {};
}

int32_t SocInfoProvider::getPlatformSocId() const { return soc::getPlatformSocId(); }

std::string SocInfoProvider::getSku() const { return soc::getSku(); }

}  // namespace soc
