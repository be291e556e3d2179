// The versions of the API that this backend implements.
#pragma once

#include <vrek/version.h>

#include <tuple>

namespace vrek::daxel {

inline constexpr Vrek_Version_t kCoreApiVersion = {2, 40, 0};
inline constexpr Vrek_Version_t kBackendApiVersion = {5, 51, 0};

constexpr bool isSameVersion(const Vrek_Version_t& one, const Vrek_Version_t& other) {
  return one.major == other.major && one.minor == other.minor && one.patch == other.patch;
}

// A patch changes no interface, and does not count.
constexpr bool isNewerVersion(const Vrek_Version_t& version, const Vrek_Version_t& than) {
  return std::tie(version.major, version.minor) > std::tie(than.major, than.minor);
}

}  // namespace vrek::daxel
