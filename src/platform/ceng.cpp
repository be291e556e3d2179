#include "platform/ceng.h"

#include "platform/os_log.h"
#include "sim/driver.h"

namespace kivra {
namespace {

enum CengMethod : uint32_t { kRegisterRegion = 257, kReleaseRegion = 258, kReadStats = 260, kClearStats = 261 };

}  // namespace

int openCengDevice(uint32_t mode, uint32_t flags) { return u2g_client_open("/dev/ceng", mode, flags); }

int cengCloseDevice(int handle) { return u2g_client_close(handle); }

int cengRegisterRegion(int handle, const CengRegion& region, uint32_t* region_id) {
  return u2g_client_invoke(handle, kRegisterRegion, &region, sizeof region, region_id, sizeof *region_id);
}

int cengReleaseRegion(int handle, uint32_t region_id) {
  return u2g_client_invoke(handle, kReleaseRegion, &region_id, sizeof region_id, nullptr, 0);
}

int cengClearStats(int handle) {
  const int result = u2g_client_invoke(handle, kClearStats, nullptr, 0, nullptr, 0);
  if (result != 0) KIVRA_DEBUG(kOsSource, 1566, "CENG: failed to clear stats\n");
  return result;
}

int cengReadStats(int handle, CengStats* stats) {
  return u2g_client_invoke(handle, kReadStats, nullptr, 0, stats, sizeof *stats);
}

}  // namespace kivra
