// The op that stands in a graph for a plug-in kernel.
#pragma once

#include <oketa/oketa.h>

#include <string_view>

namespace kivra {

// Makes a valid kernel an op class under its qualified name; throws if the name is taken. While a package loads, the
// kernel is its package's and waits for the load (`PackageLoad`). A built-in kernel is never removed.
void register_plugin_kernel(const OketaKernel& kernel, std::string_view package, bool built_in = false);

}  // namespace kivra
