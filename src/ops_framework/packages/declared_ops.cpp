#include "ops_framework/packages/declared_ops.h"

#include <oketa/op_names.h>
#include <oketa/op_package.h>

#include "ops_framework/packages/package_names.h"
#include "platform/log.h"
#include "platform/scope_guard.h"

namespace kivra {
namespace {

constexpr const char* kSource = "op_package_ops_opts_registration";

}  // namespace

// A package declares its ops while it loads, on the loading thread, so that loads on other threads never meet.
std::map<std::string, PackageOpList*>& get_pkg_op_tmp_map() {
  thread_local std::map<std::string, PackageOpList*> lists;
  return lists;
}

bool declares_only_own_ops(const std::string& package) {
  const auto found = get_pkg_op_tmp_map().find(package);
  if (found == get_pkg_op_tmp_map().end() || !found->second) return true;
  for (const auto& op : *found->second) {
    if (names_other_package(op->op_name(), package)) {
      return KIVRA_FAIL(false, kSource, __LINE__, "Invalid op package %s: it declares op %s of another package\n",
                        package.c_str(), op->op_name().c_str());
    }
    if (names_other_package(signature_name(op->signature()), package)) {
      return KIVRA_FAIL(false, kSource, __LINE__,
                        "Invalid op package %s: op %s has the signature %.*s of another package\n", package.c_str(),
                        op->op_name().c_str(), static_cast<int>(op->signature().size()), op->signature().data());
    }
  }
  return true;
}

// A name that is malformed but names no other package is only skipped, while another package's refuses them all.
void register_package_ops(const std::string& package) {
  const auto found = get_pkg_op_tmp_map().find(package);
  if (found == get_pkg_op_tmp_map().end()) return;
  const ScopeGuard discard([&] { discard_declared_ops(package); });
  if (!declares_only_own_ops(package)) return;
  for (const auto& op : *found->second) {
    KIVRA_DEBUG(kSource, 27, "op %s loaded\n", op->op_name().c_str());
    if (names_op_of(op->op_name(), package)) {
      op->make_op_wrapper();
    } else {
      KIVRA_ERROR(kSource, 31, "Invalid op definition %s for package %s. Skipping this op registration.\n",
                  op->op_name().c_str(), package.c_str());
    }
  }
}

void discard_declared_ops(const std::string& package) {
  if (const auto entry = get_pkg_op_tmp_map().extract(package)) entry.mapped()->clear();
}

void discard_all_declared_ops() { get_pkg_op_tmp_map().clear(); }

std::string combine_pkg_op_name(const char* package, const char* op) {
  return std::string(package).append(kPackageSeparator).append(op);
}

std::vector<ParamConfig_t>* add_to_param_map(ParamMap& map, std::string_view op) {
  const auto [entry, added] = map.try_emplace(std::string(op));
  return added ? &entry->second : nullptr;
}

void add_package_individual_param_config(std::vector<ParamConfig_t>* list, const char* name, bool mandatory,
                                         void* default_value) {
  list->push_back({name, mandatory, default_value});
}

void add_package_param_configs_base(std::vector<ParamConfig_t>*) {}
void add_package_axis_params(std::set<std::string>&) {}
void add_package_per_channel_ops(std::set<std::string>&) {}

}  // namespace kivra

void Brak_load_op_package_functions(std::string (**combine_name)(const char*, const char*),
                                    void (**get_default_package_name)(std::string&), void (**clear_package_ops)(),
                                    void (**add_package_name)(const char*, size_t),
                                    void (**register_package_ops)(const char*, size_t), void (**clear_declarations)()) {
  *combine_name = kivra::combine_pkg_op_name;
  *get_default_package_name = [](std::string& name) { name = kivra::kDefaultPackageName; };
  *clear_package_ops = kivra::clear_pkg_ops_in_op_maps;
  *add_package_name = [](const char*, size_t) {};  // Only preparing a graph asks which packages are known.
  *register_package_ops = [](const char* name, size_t length) { kivra::register_package_ops({name, length}); };
  *clear_declarations = kivra::discard_all_declared_ops;
}
