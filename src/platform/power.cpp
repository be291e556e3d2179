#include "platform/power.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/lock_order.h"
#include "platform/os_log.h"
#include "platform/perf_hysteresis.h"
#include "sim/optional.h"
#include "sim/power.h"
#include "sim/status.h"

using kivra::kOsSource;

namespace {

// Neither this nor `Voters` is destroyed, so that a graph destroyed at exit still finds them.
constinit kivra::PerfHysteresis hysteresis;

// Whether votes go through the hysteresis is decided for all graphs by the newest one. It can change while others live
// and execute, so what each has done is remembered for when it is undone.
struct Voters {
  struct Vote {
    void* context;
    bool through_hysteresis;
  };

  static Voters& instance() {
    static auto* const voters = new Voters;
    return *voters;
  }

  kivra::RankedMutex mutex{kivra::LockRank::kPowerVotes, "the power votes"};
  bool hysteresis_enabled = false;
  uint32_t graphs = 0;
  uint32_t clients = 0;
  std::vector<Vote> votes;  // Not a map, since every execution votes and must not allocate.
};

int power_on_directly(void* context) {
  const int result = kivra::dulmarPowerSet(context, true);
  KIVRA_DEBUG(kOsSource, 288, "DAXEL_PERF: dulmar powered on with no hysteresis\n");
  return result;
}

int power_off_directly(void* context) {
  const int result = kivra::dulmarPowerSet(context, false);
  if (result != 0) KIVRA_ERROR(kOsSource, 305, "DAXEL_PERF: couldn't power off dulmar ret=%x\n", result);
  KIVRA_DEBUG(kOsSource, 307, "DAXEL_PERF: dulmar powered off with no hysteresis\n");
  return result;
}

}  // namespace

void nn_os_init_perf_hysteresis(bool enable) {
  Voters& voters = Voters::instance();
  {
    const std::lock_guard lock(voters.mutex);
    if (enable) hysteresis.add_client();
    voters.hysteresis_enabled = enable;
    voters.clients += enable;
    ++voters.graphs;
  }
  hysteresis.join_ended();
}

// A graph does not say which it is, so clients leave as late as they can: when there would be more of them than graphs.
void nn_os_deinit_perf_hysteresis() {
  Voters& voters = Voters::instance();
  {
    const std::lock_guard lock(voters.mutex);
    if (voters.graphs == 0) {
      if (voters.hysteresis_enabled) hysteresis.remove_client();  // It reports that there is none.
    } else if (--voters.graphs < voters.clients) {
      --voters.clients;
      hysteresis.remove_client();
    }
  }
  hysteresis.join_ended();
}

int nn_os_dulmar_power_on(void* context) {
  Voters& voters = Voters::instance();
  const std::lock_guard lock(voters.mutex);
  const int result = voters.hysteresis_enabled ? hysteresis.vote_on() : power_on_directly(context);
  if (result == 0) voters.votes.push_back({context, voters.hysteresis_enabled});
  return result;
}

int nn_os_dulmar_power_off(void* context) {
  Voters& voters = Voters::instance();
  const std::lock_guard lock(voters.mutex);
  bool through_hysteresis = voters.hysteresis_enabled;
  if (const auto vote = std::ranges::find(voters.votes, context, &Voters::Vote::context); vote != voters.votes.end()) {
    through_hysteresis = vote->through_hysteresis;
    voters.votes.erase(vote);
  }
  if (!through_hysteresis) return power_off_directly(context);
  hysteresis.vote_off();
  return 0;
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
