#include "ops_framework/op_registry.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "platform/log.h"

namespace kivra {
namespace {

struct Registry {
  std::shared_mutex mutex;  // Packages come and go while other threads load graphs.
  std::unordered_map<std::string_view, std::shared_ptr<const OpDeserializerEntry>> entries;
};

// Never destroyed, since packages are still unloaded while the process exits.
Registry& registry() {
  static Registry& instance = *new Registry;
  return instance;
}

}  // namespace

void deserialize_op_register(std::string_view name, const op_deserializer_fn& deserializer,
                             std::shared_ptr<const void> package, std::string_view package_name) {
  const auto entry = std::make_shared<const OpDeserializerEntry>(
      OpDeserializerEntry{std::string(name), deserializer, std::move(package)});
  const std::unique_lock lock(registry().mutex);
  const auto [found, added] = registry().entries.try_emplace(entry->name, entry);
  if (added || found->second->deserializer == deserializer) return;

  const std::string source(package_name);
  KIVRA_ERROR("deserialize_ops", 123, "Op registration failed: op [[%s]] has duplication %s\n", entry->name.c_str(),
              source.c_str());
  throw std::runtime_error("duplicate op key " + entry->name + " " + source);
}

std::shared_ptr<const OpDeserializerEntry> find_op_deserializer(std::string_view name) {
  const std::shared_lock lock(registry().mutex);
  const auto found = registry().entries.find(name);
  return found == registry().entries.end() ? nullptr : found->second;
}

std::vector<std::string> registered_op_deserializers() {
  const std::shared_lock lock(registry().mutex);
  std::vector<std::string> names;
  for (const auto& [name, entry] : registry().entries) names.emplace_back(name);
  std::ranges::sort(names);
  return names;
}

void clear_pkg_op_deserializers(const void* package) {
  // Dropping a package's last entry unloads it, which must not happen under the lock.
  std::vector<std::shared_ptr<const OpDeserializerEntry>> removed;
  const std::unique_lock lock(registry().mutex);
  std::erase_if(registry().entries, [&](const auto& named) {
    const auto& entry = named.second;
    const bool remove = entry->package && (!package || entry->package.get() == package);
    if (remove) removed.push_back(entry);
    return remove;
  });
}

}  // namespace kivra
