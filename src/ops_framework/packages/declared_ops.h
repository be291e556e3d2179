// The ops that C++ packages declare in `get_pkg_op_tmp_map()`, on their way into the op registry.
#pragma once

#include <string>

namespace kivra {

// Whether every op that the package has declared is its own: neither its name nor its signature's names another
// package. Logs the first that is not. A signature without a package is the package's own.
bool declares_only_own_ops(const std::string& package);

// Registers what the package has declared, if anything, and discards the declarations. Registers nothing if a
// declaration is another package's. Throws on a taken signature.
void register_package_ops(const std::string& package);

// The lists lie in the packages, so the map must forget them before a library is closed.
void discard_declared_ops(const std::string& package);
void discard_all_declared_ops();

}  // namespace kivra
