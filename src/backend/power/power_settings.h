// Turns power and memory configurations into the platform's votes. Each power configuration id is one client of the
// platform, so that destroying the id withdraws exactly its votes. Whether a configuration makes sense has been decided
// before it gets here, by the API layer or by the host.
#pragma once

#include <vrek/perf_infrastructure.h>

#include <span>

#include "backend/status.h"
#include "formats/wire/host_words.h"

namespace vrek::daxel {

inline constexpr uint32_t kDefaultPowerConfigId = 0;

struct PowerRequest {
  uint32_t powerConfigId;
  VrekDaxelPerf_PowerConfig_t config;
};
static_assert(sizeof(PowerRequest) == 72);

// The first failure ends a list.
Status setPerfInfraPowerConfig(std::span<const PowerRequest> requests);
Status setPerfInfraMemoryConfig(std::span<const VrekDaxelPerf_MemoryConfig_t> requests);
// These two hold for the process, not for an id.
Status setRpcControlLatency(uint32_t latency);
Status setRpcPollingTime(uint32_t time);
Status destroyPerfPowerConfig(uint32_t powerConfigId);

// The address under which the platform knows the id's votes.
void* powerClientOf(uint32_t powerConfigId);

// ---- The host's commands. A payload is what follows the request's 8-byte header. ----

enum class PerfSettingsType : uint32_t { Power = 1, Memory = 2 };

// Followed by `count` records: PowerRequest or VrekDaxelPerf_MemoryConfig_t, each packed as the public record is.
struct PerfSettingsHeader {
  uint32_t type = 0;
  uint32_t count = 0;

  static bool fields(auto& wire, auto& self) { return wire(packed(self.type), packed(self.count)); }
};

Status applyHostPerfSettings(const HostWords& payload);
// The payload is the 32-bit id.
Status destroyHostPerfContext(const HostWords& payload);

// The same of bytes that are not a host's buffer.
inline HostWords wordsOf(std::span<const uint8_t> payload) {
  return HostWords(MutableBytes(const_cast<uint8_t*>(payload.data()), payload.size()));
}
inline Status applyPerfSettings(std::span<const uint8_t> payload) { return applyHostPerfSettings(wordsOf(payload)); }
inline Status destroyPerfContext(std::span<const uint8_t> payload) { return destroyHostPerfContext(wordsOf(payload)); }

}  // namespace vrek::daxel
