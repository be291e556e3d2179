// The ops of a package are called "package::op".
#pragma once

#include <string>
#include <string_view>

namespace kivra {

inline constexpr std::string_view kDefaultPackageName = "q";
inline constexpr std::string_view kPackageSeparator = "::";

inline bool has_package(std::string_view name) { return name.find(kPackageSeparator) != name.npos; }

// The name itself if it has a package already.
inline std::string qualified_name(std::string_view name, std::string_view package) {
  return has_package(name) ? std::string(name) : std::string(package).append(kPackageSeparator).append(name);
}

// Whether `name` is the package's name, one separator and something more.
inline bool names_op_of(std::string_view name, std::string_view package) {
  const size_t separator = name.find(kPackageSeparator);
  return separator == package.size() && separator != 0 && name.starts_with(package) &&
         name.size() > separator + kPackageSeparator.size() && !has_package(name.substr(separator + 1));
}

// Whether `name` is found under another package's name than `package`: the text before its first separator, which
// graphs and queries take for the package that it belongs to. A name without a package, or with an empty one, names
// none.
inline bool names_other_package(std::string_view name, std::string_view package) {
  const size_t separator = name.find(kPackageSeparator);
  return separator != name.npos && separator != 0 && name.substr(0, separator) != package;
}

// The name of the op that a signature stands for: its text before "@", or all of it if it has none.
inline std::string_view signature_name(std::string_view signature) { return signature.substr(0, signature.find('@')); }

}  // namespace kivra
