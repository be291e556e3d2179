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

std::string describe(const OpDeserializerEntry& entry) {
  if (!entry.source.empty()) return entry.source;
  return entry.package ? "a package" : "an unnamed registration";
}

}  // namespace

bool deserialize_op_register(std::string_view name, const op_deserializer_fn& deserializer,
                             std::shared_ptr<const void> package, OpClaim claim) {
  const auto entry = std::make_shared<const OpDeserializerEntry>(OpDeserializerEntry{
      std::string(name), deserializer, std::move(package), std::string(claim.source), claim.fallback});
  // Dropping an entry may unload its package, which must not happen under the lock.
  std::shared_ptr<const OpDeserializerEntry> replaced;
  const std::unique_lock lock(registry().mutex);
  auto& entries = registry().entries;
  const auto [found, added] = entries.try_emplace(entry->name, entry);
  if (added) return true;

  const OpDeserializerEntry& taken = *found->second;
  const bool same = taken.deserializer == deserializer;
  if (claim.fallback && (same || !taken.fallback)) return false;
  if (same && !taken.fallback) return false;
  // A package's op may be unloaded again, so it does not take a name from a fallback of the library's own.
  if (taken.fallback && !entry->package && (same || !claim.fallback)) {
    // The map's key views the name of the entry that it holds, so the new entry goes in under its own.
    replaced = std::move(found->second);
    entries.erase(found);
    entries.emplace(entry->name, entry);
    return true;
  }

  const std::string sources = describe(*entry) + ", which " + describe(taken) + " registered first";
  KIVRA_ERROR("deserialize_ops", 123, "Op registration failed: op [[%s]] has duplication %s\n", entry->name.c_str(),
              sources.c_str());
  throw std::runtime_error("duplicate op key " + entry->name + " " + sources);
}

std::string source_text(const std::source_location& where) {
  // This file's own path shows where the root lies.
  constexpr std::string_view kThisFile = "src/ops_framework/op_registry.cpp";
  const std::string_view own = std::source_location::current().file_name();
  const std::string_view root = own.ends_with(kThisFile) ? own.substr(0, own.size() - kThisFile.size()) : "";
  std::string_view file = where.file_name();
  if (file.starts_with(root)) file.remove_prefix(root.size());
  return std::string(file) + ':' + std::to_string(where.line());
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
  clear_pkg_op_deserializers_if([&](const void* owner) { return !package || owner == package; });
}

void clear_pkg_op_deserializers_if(const std::function<bool(const void* package)>& removes) {
  // Dropping a package's last entry unloads it, which must not happen under the lock.
  std::vector<std::shared_ptr<const OpDeserializerEntry>> removed;
  const std::unique_lock lock(registry().mutex);
  std::erase_if(registry().entries, [&](const auto& named) {
    const auto& entry = named.second;
    const bool remove = entry->package && removes(entry->package.get());
    if (remove) removed.push_back(entry);
    return remove;
  });
}

}  // namespace kivra
