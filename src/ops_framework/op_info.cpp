#include "ops_framework/op_info.h"

#include <map>
#include <mutex>

namespace kivra {
namespace {

// Keyed by a copy of the class's name, which outlives the package that the class came from.
struct OpInfoMap {
  std::mutex mutex;
  std::map<std::string, op_info_t> by_class;
};

// Never destroyed, since packages are still unloaded while the process exits.
OpInfoMap& op_info_map() {
  static OpInfoMap& instance = *new OpInfoMap;
  return instance;
}

}  // namespace

void register_op_info(std::type_index type, op_info_t info) {
  const std::lock_guard lock(op_info_map().mutex);
  op_info_map().by_class.try_emplace(type.name(), std::move(info));
}

std::optional<op_info_t> op_info_map_lookup(std::type_index type) {
  const std::lock_guard lock(op_info_map().mutex);
  const auto found = op_info_map().by_class.find(type.name());
  if (found == op_info_map().by_class.end()) return std::nullopt;
  return found->second;
}

void clear_pkg_op_info() {
  const std::lock_guard lock(op_info_map().mutex);
  std::erase_if(op_info_map().by_class, [](const auto& entry) { return entry.second.from_package; });
}

}  // namespace kivra
