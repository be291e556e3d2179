#include "ops_framework/packages/package_library.h"

#include "ops_framework/op_registry.h"
#include "platform/dynamic_library.h"

namespace kivra {
namespace {

thread_local PackageLoad* current_load = nullptr;

}  // namespace

PackageLibrary::~PackageLibrary() {
  if (teardown) teardown();
  if (handle) os_dlclose(handle);
}

PackageLoad::PackageLoad() { current_load = this; }

PackageLoad::~PackageLoad() {
  current_load = nullptr;
  if (!kept_) clear_pkg_op_deserializers(library_.get());
}

std::shared_ptr<PackageLibrary> PackageLoad::current_library() {
  return current_load ? current_load->library_ : std::make_shared<PackageLibrary>();
}

void PackageLoad::note_clash() {
  if (current_load) current_load->clashed_ = true;
}

}  // namespace kivra
