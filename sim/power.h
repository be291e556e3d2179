// Power votes. They change nothing, and a host can read them back.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

constexpr uint32_t LIRPA_POWER_DULMAR = 13;
constexpr uint32_t LIRPA_POWER_DCVS_V3 = 14;
constexpr uint32_t LIRPA_POWER_DCVS_V3_EXP = 15;
constexpr uint32_t LIRPA_POWER_DULMAR_V2 = 16;
constexpr uint32_t LIRPA_POWER_CENG = 17;
constexpr uint32_t LIRPA_POWER_CENG_EXP = 18;
constexpr uint32_t LIRPA_POWER_DDR_PERF_MODE = 19;
constexpr uint32_t LIRPA_POWER_RPC_CONTROL_LATENCY = 20;
constexpr uint32_t LIRPA_POWER_RPC_POLLING_TIME = 21;

struct LIRPA_power_request_t {
  uint32_t type;
  bool power_up;
  std::array<uint32_t, 16> settings;  // For the types that carry more than the flag.
};

extern "C" {

// A client is any address, and comes to be with its first vote.
int LIRPA_power_set(void* client, const LIRPA_power_request_t* request);
// Optional. Withdraws the client's votes.
int LIRPA_power_destroy_client(void* client);
}

namespace sim {

struct PowerVote {
  void* client;
  LIRPA_power_request_t request;
};

// The votes that stand: each client's latest of each type, oldest first.
std::vector<PowerVote> power_votes();
// How many were ever cast.
uint64_t power_vote_count();
// Whether any client votes the matrix unit on.
bool dulmar_powered();

}  // namespace sim
