#include "platform/power.h"

#include <atomic>

#include "platform/os_log.h"
#include "platform/perf_hysteresis.h"
#include "sim/optional.h"
#include "sim/power.h"
#include "sim/status.h"

using kivra::kOsSource;

namespace {

// Without a destructor, so that a graph destroyed at exit still finds it.
constinit kivra::PerfHysteresis hysteresis;
constinit std::atomic<bool> hysteresis_enabled = false;

}  // namespace

void nn_os_init_perf_hysteresis(bool enable) {
  hysteresis_enabled = enable;
  if (enable) hysteresis.add_client();
}

void nn_os_deinit_perf_hysteresis() {
  if (hysteresis_enabled) hysteresis.remove_client();
}

int nn_os_dulmar_power_on(void* context) {
  if (hysteresis_enabled) return hysteresis.vote_on();
  const int result = kivra::dulmarPowerSet(context, true);
  KIVRA_DEBUG(kOsSource, 288, "DAXEL_PERF: dulmar powered on with no hysteresis\n");
  return result;
}

int nn_os_dulmar_power_off(void* context) {
  if (hysteresis_enabled) {
    hysteresis.vote_off();
    return 0;
  }
  const int result = kivra::dulmarPowerSet(context, false);
  if (result != 0) KIVRA_ERROR(kOsSource, 305, "DAXEL_PERF: couldn't power off dulmar ret=%x\n", result);
  KIVRA_DEBUG(kOsSource, 307, "DAXEL_PERF: dulmar powered off with no hysteresis\n");
  return result;
}

int nn_os_destroy_client(void* context) {
  const int result =
      PLATFORM_OFFERS(LIRPA_power_destroy_client) ? LIRPA_power_destroy_client(context) : LIRPA_ERROR_NO_SUCH_FUNCTION;
  if (result != 0) {
    KIVRA_ERROR(kOsSource, 317, "error destroying lirpa client. context_id %p result %d\n", context, result);
  }
  KIVRA_DEBUG(kOsSource, 319, "destroying dulmar lirpa client\n");
  return result;
}

namespace kivra {

int configureDulmarTimeoutInterval(uint32_t microseconds) {
  hysteresis.set_interval(microseconds);
  return 0;
}

int os_set_clock_level() {
  KIVRA_WARNING(kOsSource, 1170, "Voting for clocks is not enabled by default\n");
  return 0;
}

int os_set_dulmar_clock() {
  KIVRA_WARNING(kOsSource, 1221, "Voting for clocks is not enabled by default\n");
  return 0;
}

void os_deinit() {
  KIVRA_WARNING(kOsSource, 1263, "Voting for clocks and mem_grow_size is not enabled by default, no need to deinit\n");
}

}  // namespace kivra
