#include "ops_framework/packages/package_library.h"

#include <exception>

#include "ops_framework/packages/declared_ops.h"
#include "ops_framework/packages/package_names.h"
#include "ops_framework/packages/package_ops.h"
#include "platform/dynamic_library.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "op_package_registry";

thread_local PackageLoad* current_load = nullptr;

}  // namespace

// The last user may be a graph that goes, or an unload, so a teardown that throws is logged and the library closed.
PackageLibrary::~PackageLibrary() {
  try {
    if (teardown) teardown();
  } catch (const std::exception& failure) {
    KIVRA_ERROR(kSource, __LINE__, "The teardown of an op package threw: %s\n", failure.what());
  } catch (...) {
    KIVRA_ERROR(kSource, __LINE__, "The teardown of an op package threw an unknown exception\n");
  }
  if (handle) os_dlclose(handle);
}

PackageLoad::PackageLoad()
    : interrupted_(std::exchange(current_load, this)),
      interrupted_declarations_(std::exchange(get_pkg_op_tmp_map(), {})) {}

PackageLoad::~PackageLoad() {
  current_load = interrupted_;
  // What the package declared and did not register is dropped while its library is still open.
  for (const auto& [package, list] : get_pkg_op_tmp_map()) {
    if (list) list->clear();
  }
  get_pkg_op_tmp_map() = std::move(interrupted_declarations_);
  if (!kept_) clear_ops_of_package(library_.get());
}

bool PackageLoad::claims_only_own_ops(std::string_view package) const {
  for (const Claim& claim : claims_) {
    if (!claim.package.empty() && claim.package != package) {
      return KIVRA_FAIL(false, kSource, __LINE__, "Invalid op package %.*s: it registers op %s as package %s\n",
                        static_cast<int>(package.size()), package.data(), claim.name.c_str(), claim.package.c_str());
    }
    if (!names_op_of(claim.name, package)) {
      return KIVRA_FAIL(false, kSource, __LINE__, "Invalid op package %.*s: op %s is not named for it\n",
                        static_cast<int>(package.size()), package.data(), claim.name.c_str());
    }
  }
  return declares_only_own_ops(std::string(package));
}

void PackageLoad::register_claims() {
  for (const Claim& claim : std::exchange(claims_, {})) claim.registration(library_);
}

void PackageLoad::claim(std::string name, std::string package, Registration registration) {
  if (!current_load) return registration(nullptr);
  current_load->claims_.push_back({std::move(name), std::move(package), std::move(registration)});
}

bool PackageLoad::under_way() { return current_load != nullptr; }

std::shared_ptr<PackageLibrary> PackageLoad::current_library() {
  return current_load ? current_load->library_ : std::make_shared<PackageLibrary>();
}

void PackageLoad::note_clash() {
  if (current_load) current_load->clashed_ = true;
}

}  // namespace kivra
