// The op that stands in a graph for a plug-in kernel.
#pragma once

#include <oketa/oketa.h>

#include <string_view>

namespace kivra {

// Makes a valid kernel an op class under its qualified name; throws if the name is taken. A package's kernel is taken
// only while the package loads: it is the package's, waits for the load (`PackageLoad`) and goes with the package.
// Outside a load nothing would remove it when its library closes, so it is refused with an error, and the answer is
// false. A built-in kernel is never removed.
bool register_plugin_kernel(const OketaKernel& kernel, std::string_view package, bool built_in = false);

}  // namespace kivra
