/*
 * Looks up the model of the current SoC and passes it to the platform settings only once it is
 * known and supported, so either of those failures leaves the process's setting as it was.
 */
#include "backend/provider/platform_soc.h"

#include "platform/api_log.h"
#include "soc/platform_settings.h"
#include "soc/soc_info_provider.h"

namespace vrek::daxel {

Status initPlatformSocModel() {
  const soc::SocInfoProvider& socs = soc::SocInfoProvider::getInstance();
  const int32_t model = socs.getCurrentSocModel();
  if (model == soc::kUnknownSocModel) {
    return API_FAIL(kSocUnsupported, "Chip family id translated to unknown CarvelModel %d\n", model);
  }
  if (!socs.isCurrentSocSupported()) {
    return API_FAIL(kSocUnsupported, "Chip family id translated to unsupported CarvelModel %d\n", model);
  }
  if (setSocModel(model) != 0) return API_FAIL(kSocRefused, "Fail to set platform socModel\n");
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
