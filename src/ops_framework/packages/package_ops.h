// What the op maps hold for each package: its op classes in the op registry, and its op names, which answer whether
// an op is registered. Both are keyed by the package's library, so that one package goes without taking the others.
#pragma once

#include <oketa/op_names.h>

#include <functional>
#include <string_view>

namespace kivra {

// Enters a name into the package's op map. `owner` is the library that the name goes with, or null for none.
void add_op_name(string_tag_t name, OpFactory factory, bool from_package, std::string_view package, const void* owner);

// Removes what the library registered from the op maps.
void clear_ops_of_package(const void* library);

// Removes what packages registered from the op maps, except what the libraries that `keeps` answers true for did.
// Built-in registrations stay.
void clear_ops_of_packages_except(const std::function<bool(const void* library)>& keeps);

}  // namespace kivra
