#include <oketa/op_names.h>

#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ops_framework/op_hook.h"
#include "ops_framework/op_info.h"
#include "ops_framework/op_registry.h"
#include "ops_framework/packages/package_library.h"
#include "ops_framework/packages/package_names.h"
#include "ops_framework/packages/package_ops.h"
#include "platform/log.h"

namespace kivra {
namespace {

struct InternedTexts {
  std::mutex mutex;
  std::deque<std::string> texts;
  std::map<std::string_view, unsigned> hashes;
};

InternedTexts& interned() {
  static InternedTexts instance;
  return instance;
}

unsigned opname_hash(std::string_view text) {
  uint32_t hash = 0;
  for (const unsigned char letter : text) hash = hash * 897 + letter;
  return hash & 0xFFFF;
}

struct NamedFactory {
  RegisteredOp op;
  const void* owner;  // The library that the name goes with, or null.
};

using OwnedOpMap = std::multimap<string_tag_t, NamedFactory>;

struct FactoryRegistry {
  std::mutex mutex;
  std::map<std::string, OwnedOpMap, std::less<>> packages;

  OwnedOpMap& ops_of(std::string_view package) {
    const auto found = packages.find(package);
    return found != packages.end() ? found->second : packages[std::string(package)];
  }

  // Of every package's map.
  void erase_if(const std::function<bool(const NamedFactory&)>& removes) {
    for (auto& [package, ops] : packages) std::erase_if(ops, [&](const auto& named) { return removes(named.second); });
  }
};

FactoryRegistry& factories() {
  static FactoryRegistry instance;
  return instance;
}

}  // namespace

string_tag_t::string_tag_t() {
  static constexpr Entry kEmpty = {"", 0};
  entry_ = &kEmpty;
}

string_tag_t string_tag_t::map_str(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kMaxLength) throw std::length_error("string too long");
  auto& [mutex, texts, hashes] = interned();
  const std::lock_guard lock(mutex);
  auto found = hashes.find(text);
  if (found == hashes.end()) found = hashes.emplace(texts.emplace_back(text), opname_hash(text)).first;
  return string_tag_t(&*found);
}

string_tag_t string_tag_t::map_str_checked(std::string_view text) {
  const std::lock_guard lock(interned().mutex);
  const auto found = interned().hashes.find(text);
  return found == interned().hashes.end() ? string_tag_t() : string_tag_t(&*found);
}

string_tag_t make_opname(const char* name, const char* package) {
  if (!name) return {};
  if (name[0] == '$' || has_package(name)) return string_tag_t::map_str(name);
  return package ? string_tag_t::map_str(qualified_name(name, package)) : string_tag_t();
}

void add_op_name(string_tag_t name, OpFactory factory, bool from_package, std::string_view package, const void* owner) {
  const std::lock_guard lock(factories().mutex);
  factories().ops_of(package).emplace(name, NamedFactory{{factory, from_package}, owner});
}

OpFactory register_op(string_tag_t name, OpFactory factory, bool from_package, std::string_view package) {
  PackageLoad::claim(name.c_str(), {}, [=, package = std::string(package)](const auto& owner) {
    add_op_name(name, factory, from_package, package, from_package ? owner.get() : nullptr);
  });
  return factory;
}

OpMap get_registered_ops(std::string_view package) {
  const std::lock_guard lock(factories().mutex);
  OpMap ops;
  for (const auto& [name, named] : factories().ops_of(package)) ops.emplace(name, named.op);
  return ops;
}

bool is_op_registered(std::string_view name) {
  const string_tag_t tag = string_tag_t::map_str_checked(name);
  const std::lock_guard lock(factories().mutex);
  return tag == name && factories().ops_of(kCorePackage).contains(tag);
}

Op* op_factory_generate(const OpIoPtrs&, uint64_t) {
  return KIVRA_FAIL(nullptr, "op_registry", 106, "Op generation only allowed during prepare time\n");
}

void clear_pkg_ops_in_op_maps() {
  {
    const std::lock_guard lock(factories().mutex);
    std::erase_if(factories().ops_of(kCorePackage), [](const auto& named) { return named.second.op.from_package; });
  }
  clear_pkg_op_deserializers();
  clear_pkg_op_info();
}

void clear_ops_of_package(const void* library) {
  {
    const std::lock_guard lock(factories().mutex);
    factories().erase_if([&](const NamedFactory& named) { return named.owner == library; });
  }
  clear_pkg_op_deserializers(library);
}

void clear_ops_of_packages_except(const std::function<bool(const void* library)>& keeps) {
  {
    const std::lock_guard lock(factories().mutex);
    factories().erase_if([&](const NamedFactory& named) { return named.op.from_package && !keeps(named.owner); });
  }
  clear_pkg_op_deserializers_if([&](const void* library) { return !keeps(library); });
}

}  // namespace kivra
