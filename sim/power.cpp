#include "sim/power.h"

#include <algorithm>
#include <mutex>

#include "sim/immortal.h"
#include "sim/optional.h"
#include "sim/status.h"

namespace sim {
namespace {

struct Votes {
  std::mutex mutex;
  std::vector<PowerVote> standing;
  uint64_t cast = 0;
};

}  // namespace

std::vector<PowerVote> power_votes() {
  Votes& votes = immortal<Votes>();
  const std::lock_guard lock(votes.mutex);
  return votes.standing;
}

uint64_t power_vote_count() {
  Votes& votes = immortal<Votes>();
  const std::lock_guard lock(votes.mutex);
  return votes.cast;
}

bool dulmar_powered() {
  return std::ranges::any_of(power_votes(), [](const PowerVote& vote) {
    return vote.request.type == LIRPA_POWER_DULMAR && vote.request.power_up;
  });
}

}  // namespace sim

int LIRPA_power_set(void* client, const LIRPA_power_request_t* request) {
  if (sim::made_to_fail(__func__)) return LIRPA_ERROR_FAILED;
  auto& votes = sim::immortal<sim::Votes>();
  const std::lock_guard lock(votes.mutex);
  std::erase_if(votes.standing, [&](const sim::PowerVote& vote) {
    return vote.client == client && vote.request.type == request->type;
  });
  votes.standing.push_back({client, *request});
  ++votes.cast;
  return 0;
}

int LIRPA_power_destroy_client(void* client) {
  auto& votes = sim::immortal<sim::Votes>();
  const std::lock_guard lock(votes.mutex);
  std::erase_if(votes.standing, [&](const sim::PowerVote& vote) { return vote.client == client; });
  return 0;
}
