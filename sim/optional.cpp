#include "sim/optional.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "sim/immortal.h"

namespace sim {
namespace {

struct Defects {
  std::mutex mutex;
  std::vector<const Defect*> list;
  std::atomic<bool> any = false;  // Spares the usual caller the lock.
};

}  // namespace

Defect::Defect(Kind kind, std::string function) : kind_(kind), function_(std::move(function)) {
  Defects& defects = immortal<Defects>();
  const std::lock_guard lock(defects.mutex);
  defects.list.push_back(this);
  defects.any = true;
}

Defect::~Defect() {
  Defects& defects = immortal<Defects>();
  const std::lock_guard lock(defects.mutex);
  std::erase(defects.list, this);
  defects.any = !defects.list.empty();
}

bool Defect::present(Kind kind, const char* function) {
  Defects& defects = immortal<Defects>();
  if (!defects.any) return false;
  const std::lock_guard lock(defects.mutex);
  return std::ranges::any_of(
      defects.list, [&](const Defect* defect) { return defect->kind_ == kind && defect->function_ == function; });
}

}  // namespace sim

bool velkor_platform_offers(const char* function) { return !sim::Defect::present(sim::Defect::Kind::Hidden, function); }
