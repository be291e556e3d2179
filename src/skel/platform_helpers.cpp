#include "skel/platform_helpers.h"

#include <cstdlib>

#include "platform/api_log.h"

namespace vrek::daxel::skel {

void* dspMalloc(size_t size) { return std::malloc(size); }

uint32_t dspFree(void* block) {
  constexpr uint32_t kInvalidPointer = 1;
  if (!block) return API_FAIL(kInvalidPointer, "exits with %u, invalid memory pointer\n", kInvalidPointer);
  std::free(block);
  return 0;
}

void makePowerConfigRequest(std::vector<uint32_t>& request, uint32_t first, uint32_t second) {
  request = {first, second, 0};
}

}  // namespace vrek::daxel::skel
