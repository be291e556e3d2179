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

struct Points {
  std::mutex mutex;
  FailurePoint* current = nullptr;
  std::atomic<bool> any = false;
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

FailurePoint::FailurePoint(uint64_t failing) : failing_(failing) {
  Points& points = immortal<Points>();
  const std::lock_guard lock(points.mutex);
  points.current = this;
  points.any = true;
}

FailurePoint::~FailurePoint() {
  Points& points = immortal<Points>();
  const std::lock_guard lock(points.mutex);
  points.current = nullptr;
  points.any = false;
}

uint64_t FailurePoint::reached() const {
  const std::lock_guard lock(immortal<Points>().mutex);
  return reached_;
}

std::string FailurePoint::failed() const {
  const std::lock_guard lock(immortal<Points>().mutex);
  return failed_;
}

bool FailurePoint::fails_now(const char* function) {
  Points& points = immortal<Points>();
  if (!points.any) return false;
  const std::lock_guard lock(points.mutex);
  FailurePoint* const point = points.current;
  if (point == nullptr || ++point->reached_ != point->failing_) return false;
  point->failed_ = function;
  return true;
}

}  // namespace sim

bool velkor_platform_offers(const char* function) { return !sim::Defect::present(sim::Defect::Kind::Hidden, function); }
