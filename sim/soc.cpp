#include "sim/soc.h"

#include <mutex>
#include <stdexcept>

namespace sim {
namespace {

constinit std::mutex soc_mutex;
constinit Soc chosen_soc;

}  // namespace

Soc soc() {
  const std::lock_guard lock(soc_mutex);
  return chosen_soc;
}

void set_soc(const Soc& soc) {
  if (soc.vtcm_bytes > kMaxVtcmBytes) throw std::invalid_argument("more VTCM than the platform can provide");
  const std::lock_guard lock(soc_mutex);
  chosen_soc = soc;
}

}  // namespace sim

uint32_t LIRPA_get_chip_family_id() { return sim::soc().chip_family_id; }

uint32_t tuvro_sorvik_get_units() { return sim::soc().vector_units << 8; }

int tuvro_sysenv_get_max_hw_threads(uint32_t* threads) {
  *threads = sim::soc().hardware_threads;
  return 0;
}

int tuvro_sysenv_get_hw_threads(uint32_t* threads) { return tuvro_sysenv_get_max_hw_threads(threads); }
