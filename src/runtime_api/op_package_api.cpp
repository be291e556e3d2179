// The exported functions that load, list and unload op packages.
#include <oketa/op_names.h>
#include <velkor/velkor_nn.h>

#include <algorithm>
#include <string>

#include "ops_framework/packages/package_names.h"
#include "ops_framework/packages/package_registry.h"
#include "platform/log.h"
#include "runtime_api/api_support.h"

namespace kivra {
namespace {

// The line only labels the log entry; the result is the same for every caller.
int32_t report_truncation(int line) {
  return KIVRA_FAIL(kApiFailure, kApiSource, line, "Truncation occurred when copying package name to buffer\n");
}

// The package list hands out each name whole, so that every name that it gives unloads its package.
constexpr size_t kListedNameRoom = sizeof velkor_nn_oppkg_trace_t::name;

// A package whose name the caller could not be told whole, or the package list could not hold, is refused before its
// name or its ops are taken, so that the failure leaves nothing loaded.
OpPackageRegistry::NameCheck fits(uint32_t size, int line) {
  // Captures by value, because the registry runs the check after fits has returned.
  return [size, line](const std::string& name) {
    // Equality is refused too, as the terminator needs a byte: a size of 8 takes names of up to 7
    // characters, and a size of 0 takes none.
    if (name.size() >= size) {
      report_truncation(line);
      return false;
    }
    if (name.size() < kListedNameRoom) return true;
    return KIVRA_FAIL(false, kApiSource, line,
                      "Unable to load op pkg %s: its name is longer than the %zu characters that the package list "
                      "holds\n",
                      name.c_str(), kListedNameRoom - 1);
  };
}

// The handle is optional; the forms without a handle parameter pass null and skip the lookup.
int32_t report_handle(const std::string& package, void** handle) {
  if (handle) *handle = get_op_package_registry().find_handle(package);
  return 0;
}

// Drops the upper bits of a 64-bit address: 0x7F12345678 becomes 0x12345678.
uint32_t low_half(const void* address) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)); }

}  // namespace
}  // namespace kivra

using namespace kivra;

int32_t velkor_nn_get_default_pkg_name(char* name, uint32_t size) {
  if (!has_room(name)) return kApiFailure;
  return copy_text(std::string(kDefaultPackageName), name, size) ? 0 : report_truncation(2161);
}

int32_t velkor_nn_register_op_pkg(void* handle) {
  // Any nonzero result of guarded is logged and becomes kApiFailure below.
  const int32_t result =
      guarded([&] { return get_op_package_registry().register_package_from_handle(handle) ? 0 : kApiFailure; });
  return result == 0 ? 0 : KIVRA_FAIL(kApiFailure, kApiSource, 2175, "Error registering op package.\n");
}

int32_t velkor_nn_load_op_pkg_handle_out(char* name, uint32_t size, const char* path, void** handle) {
  if (!has_room(name)) return kApiFailure;
  return guarded([&] {
    // A null path takes the same way out as a package that the registry did not load.
    const auto package = path ? get_op_package_registry().load_package_from_file(path, fits(size, 2193)) : std::nullopt;
    if (!package) return kApiFailure;
    // The result can be ignored, since fits has already refused a name that would not go into size
    // bytes.
    copy_text(*package, name, size);
    return report_handle(*package, handle);
  });
}

// Differs from the file form only in where the package comes from: the name check, the copy of the
// name and the handle lookup keep the same order.
int32_t velkor_nn_load_op_pkg_buf_handle_out(char* name, uint32_t size, const void* image, uint32_t image_size,
                                             void** handle) {
  if (!has_room(name)) return kApiFailure;
  return guarded([&] {
    const auto package = get_op_package_registry().load_package_from_buffer(image, image_size, fits(size, 2216));
    if (!package) return kApiFailure;
    copy_text(*package, name, size);
    return report_handle(*package, handle);
  });
}

// Adds the environment check that the handle form has no parameter for, then leaves the rest to
// it.
int32_t velkor_nn_load_op_pkg(velkor_nn_env_t env, char* name, uint32_t size, const char* path) {
  if (!no_env_or_open(env)) return kApiFailure;
  return velkor_nn_load_op_pkg_handle_out(name, size, path, nullptr);
}

int32_t velkor_nn_load_op_pkg_buf(velkor_nn_env_t env, char* name, uint32_t size, const void* image,
                                  uint32_t image_size) {
  if (!no_env_or_open(env)) return kApiFailure;
  return velkor_nn_load_op_pkg_buf_handle_out(name, size, image, image_size, nullptr);
}

int32_t velkor_nn_unload_op_pkg(velkor_nn_env_t env, const char* name) {
  if (!no_env_or_open(env)) return kApiFailure;
  return guarded([&] {
    // Only Held counts as a failure. A null name, or any other outcome of the unload, answers 0,
    // so a caller cannot tell from the result whether a package was removed.
    if (!name || get_op_package_registry().unload_package(name) != OpPackageRegistry::Unload::Held) return 0;
    return KIVRA_FAIL(kApiFailure, kApiSource, __LINE__,
                      "Unable to unload op pkg %s, which the backend has registered: it goes with the backend's "
                      "packages\n",
                      name);
  });
}

int32_t velkor_nn_clear_pkg_ops_in_op_maps() {
  return guarded([] {
    clear_pkg_ops_in_op_maps();
    return 0;
  });
}

// The result says whether the query ran, and the answer itself goes to registered: an op that is
// not registered still returns 0.
int32_t velkor_nn_query_op(velkor_nn_env_t env, const char* op_name, uint32_t* registered) {
  if (!no_env_or_open(env) || !op_name || !has_room(registered)) return kApiFailure;
  return guarded([&] {
    *registered = is_op_registered(op_name);
    return 0;
  });
}

// Gives the count for sizing the array of velkor_nn_get_trace_oppkg_info. Packages may come or go
// between the two calls, so that function keeps to its own capacity.
int32_t velkor_nn_get_trace_oppkg_info_size(velkor_nn_env_t env, uint32_t* count) {
  if (!no_env_or_open(env) || !has_room(count)) return kApiFailure;
  return guarded([&] {
    *count = static_cast<uint32_t>(get_op_package_registry().get_trace_info().size());
    return 0;
  });
}

int32_t velkor_nn_get_trace_oppkg_info(velkor_nn_env_t env, velkor_nn_oppkg_trace_t* packages, uint32_t capacity) {
  if (!no_env_or_open(env) || !has_array(packages, capacity)) return kApiFailure;
  return guarded([&] {
    const std::vector<OpPackageTraceInfo> infos = get_op_package_registry().get_trace_info();
    // Fills the smaller of the two counts and reports no shortfall: with 3 packages and a capacity
    // of 2, the first 2 are written and the result is 0. With spare capacity, the entries past the
    // last package stay untouched. A null array is not written at all.
    for (size_t i = 0; packages && i < std::min<size_t>(infos.size(), capacity); ++i) {
      // Assigns the whole entry, so members not named here are cleared before the texts are copied
      // in, and nothing of the caller's old contents remains.
      packages[i] = {.words = {low_half(infos[i].init_address), low_half(infos[i].name_address)}};
      // The path is cut where it does not fit; a name always does, since a longer one is refused at load.
      copy_text(infos[i].file, packages[i].path, sizeof packages[i].path);
      copy_text(infos[i].name, packages[i].name, sizeof packages[i].name);
    }
    return 0;
  });
}
