#include "soc/platform_settings.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/api_log.h"
#include "platform/units.h"
#include "soc/soc_info_provider.h"

namespace vrek {
namespace {

constexpr size_t kTextCapacity = 128;

constexpr int32_t kModelsWithoutFp16[] = {30, 34, 108};
constexpr int32_t kModelsWithFp16[] = {57, 67, 69, 87, 88, 94, 103};

// The operating system counts the vector units of one DSP only, and these SoCs can have two.
constexpr int32_t kModelsWithSeveralDsps[] = {soc::kFourDomainSocModel, soc::kTwoDomainSocModel, soc::kHostSocModel};
constexpr int kFallbackSorvikThreads = 4;

struct Settings {
  int32_t socModel = soc::kUnknownSocModel;
  uint32_t firstConfigWord = kInitialFirstConfigWord;
  int32_t secondConfigWord = kInitialSecondConfigWord;
  char skelFilePath[kTextCapacity] = {};
  char stubName[kTextCapacity] = {};
} settings;

int succeed() {
  API_INFO("exit with 0\n");
  return 0;
}

int setText(std::span<char> setting, const char* text, const char* what) {
  if (!text) return API_FAIL(kNullText, "cannot set null pointer as %s\n", what);
  const size_t size = std::strlen(text) + 1;
  if (size > setting.size()) return API_FAIL(kTextTooLong, "fail to set %s %s\n", what, text);
  std::memmove(setting.data(), text, size);
  return succeed();
}

bool socModelIsOneOf(std::span<const int32_t> models) { return std::ranges::count(models, settings.socModel) != 0; }

const soc::SocInfo& socRecord() { return soc::SocInfoProvider::getInstance().getSocInfo(settings.socModel); }

uint32_t recordedSorvikThreads(uint32_t dspCoreType) {
  const soc::SocInfo& record = socRecord();
  if (record.getSocModel() == soc::kUnknownSocModel) {
    API_WARNING("Unsupported CarvelModel = %d by Daxel backend\n", settings.socModel);
    return kFallbackSorvikThreads;
  }
  if (dspCoreType >= record.getNumDspInfos()) {
    API_WARNING("Unsupported dspCoreType(%u), dpsInfo size(%zu). Proceeding with default numSorvikThreads(%d)\n",
                dspCoreType, record.getNumDspInfos(), kFallbackSorvikThreads);
    return kFallbackSorvikThreads;
  }
  const uint32_t threads = record.getDspInfo(dspCoreType).NumOfSorvikThreads;
  if (threads == 0) {
    API_WARNING("Invalid SoC detail (%u). Number of Sorvik threads should be > 0. Proceeding with %d\n", threads,
                kFallbackSorvikThreads);
    return kFallbackSorvikThreads;
  }
  return threads;
}

}  // namespace

int setSocModel(int32_t model) {
  settings.socModel = model;
  return succeed();
}

int32_t getSocModel() { return settings.socModel; }

bool isSocModel72() { return settings.socModel == 72; }

int setFirstConfigWord(uint32_t word) {
  settings.firstConfigWord = word;
  return succeed();
}

uint32_t getFirstConfigWord() { return settings.firstConfigWord; }

int setSecondConfigWord(int32_t word) {
  settings.secondConfigWord = word;
  return succeed();
}

int32_t getSecondConfigWord() { return settings.secondConfigWord; }

int setSkelFilePath(const char* path) { return setText(settings.skelFilePath, path, "skel file path"); }

const char* getSkelFilePath() { return settings.skelFilePath; }

int setStubName(const char* name) { return setText(settings.stubName, name, "stub name"); }

const char* getStubName() { return settings.stubName; }

bool isFp16Supported() {
  if (socModelIsOneOf(kModelsWithoutFp16)) return false;
  if (socModelIsOneOf(kModelsWithFp16)) return true;

  const soc::SocInfo& record = socRecord();
  if (record.getSocModel() == soc::kUnknownSocModel) {
    return API_FAIL(false, "Unsupported CarvelModel = %d by Daxel backend, assuming fp16 is not supported\n",
                    settings.socModel);
  }
  return record.getDspInfo(0).SupportsFP16;
}

uint32_t getNumSorvikThreads(uint32_t dspCoreType) {
  if (socModelIsOneOf(kModelsWithSeveralDsps)) return recordedSorvikThreads(dspCoreType);
  return kivra::get_sorvik_units();
}

}  // namespace vrek
