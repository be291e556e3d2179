#include "sim/optional.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string_view>

#include "sim/immortal.h"

namespace sim {
namespace {

struct Hidden {
  std::mutex mutex;
  std::multiset<std::string, std::less<>> names;
  std::atomic<int> count = 0;
};

}  // namespace

HiddenFunction::HiddenFunction(std::string name) : name_(std::move(name)) {
  Hidden& hidden = immortal<Hidden>();
  const std::lock_guard lock(hidden.mutex);
  hidden.names.insert(name_);
  ++hidden.count;
}

HiddenFunction::~HiddenFunction() {
  Hidden& hidden = immortal<Hidden>();
  const std::lock_guard lock(hidden.mutex);
  hidden.names.erase(hidden.names.find(name_));
  --hidden.count;
}

}  // namespace sim

bool velkor_platform_offers(const char* function) {
  auto& hidden = sim::immortal<sim::Hidden>();
  if (hidden.count == 0) return true;
  const std::lock_guard lock(hidden.mutex);
  return !hidden.names.contains(std::string_view(function));
}
