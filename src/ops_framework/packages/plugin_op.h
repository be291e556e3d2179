// The op that stands in a graph for a plug-in kernel.
#pragma once

#include <oketa/oketa.h>

#include <memory>
#include <string_view>

namespace kivra {

// Makes a valid kernel an op class under its qualified name; throws if the name is taken. `owner` is the library that
// holds the kernel, or null for a built-in one, which is never removed.
void register_plugin_kernel(const OketaKernel& kernel, std::string_view package, std::shared_ptr<const void> owner);

}  // namespace kivra
