/*
 * Sorts op packages into buckets by the architecture flags in their ELF headers, and refuses a
 * path that comes back with another interface provider. Caching reads the file and fills a bucket,
 * the check only looks through the buckets, and a look-up hands out a copy of one.
 */
#include "backend/op_packages/op_package_info_cache.h"

#include <algorithm>

#include "formats/elf_header_reader.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

constexpr uint32_t kNoArchitecture = 0;

Status refuseDuplicate(const char* packagePath, const char* interfaceProvider) {
  return API_FAIL(VREK_BACKEND_ERROR_OP_PACKAGE_DUPLICATE,
                  "This op package packagePath %s, interfaceProvider %s was previously registered\n", packagePath,
                  interfaceProvider);
}

// A file that cannot be read is not an error here: it gives 0, and the package ends up in bucket
// 0.
uint32_t readArchFlags(const char* packagePath) {
  ElfHeaderReader header;
  if (!header.readFromFile(packagePath)) {
    API_WARNING("Failed to open or parse ELF header for op package: %s\n", packagePath);
  }
  const uint32_t flags = header.isValid() ? header.getFlags() : 0;
  if (flags == 0) API_WARNING("Op package ELF has no architecture flags (e_flags=0): %s\n", packagePath);
  API_VERBOSE("ELF package flags: 0x%x\n", flags);
  return flags;
}

}  // namespace

Status OpPackageInfoCache::cacheOpPackageInfo(const char* packagePath, const char* interfaceProvider) {
  API_DEBUG("Caching op package info: packagePath %s, interfaceProvider %s\n", packagePath, interfaceProvider);
  const uint32_t arch = convertArchFlag(readArchFlags(packagePath));

  // Taken after the file was read, so that other calls do not wait for that. It is held to the
  // end, as the references into the map need it.
  const auto buckets = buckets_.lock();
  const auto [bucket, created] = buckets->try_emplace(arch);
  if (created) API_VERBOSE("Creating a new architecture bucket for op package architecture %u\n", arch);
  // try_emplace leaves an existing entry alone, so the comparison below sees the provider that was
  // cached first.
  const auto [entry, added] = bucket->second.try_emplace(packagePath, interfaceProvider);
  return added || entry->second == interfaceProvider ? VREK_SUCCESS : refuseDuplicate(packagePath, interfaceProvider);
}

Status OpPackageInfoCache::checkOpPackageInfo(const char* packagePath, const char* interfaceProvider) const {
  // Looks through all buckets, since it does not read the file and so has no architecture to go
  // by.
  const bool taken = std::ranges::any_of(*buckets_.lock(), [&](const auto& numbered) {
    const auto found = numbered.second.find(packagePath);
    return found != numbered.second.end() && found->second != interfaceProvider;
  });
  return taken ? refuseDuplicate(packagePath, interfaceProvider) : VREK_SUCCESS;
}

OpPackageBucket OpPackageInfoCache::getArchBucket(uint32_t arch) {
  const auto buckets = buckets_.copy();
  if (buckets.contains(arch)) return buckets.at(arch);

  // The insertion succeeds once per architecture, which limits the warning to the first look-up.
  if (warnedArchitectures_.lock()->insert(arch).second) {
    API_WARNING("No op packages found for architecture %u; falling back to no-arch bucket\n", arch);
  }
  return buckets.contains(kNoArchitecture) ? buckets.at(kNoArchitecture) : OpPackageBucket{};
}

uint32_t OpPackageInfoCache::convertArchFlag(uint32_t flags) {
  if (flags > 0xFFFF) {
    return API_FAIL(flags, "Architecture flag 0x%x has non-zero upper bits; keeping original value\n", flags);
  }
  uint32_t arch = 0;
  // Goes from the highest digit to the lowest: 0x0073 gives 0, 0, 7, then 7 * 10 + 3 = 73. 0x007A
  // has a digit above 9 and stays 0x7A, which is 122.
  for (int shift = 12; shift >= 0; shift -= 4) {
    const uint32_t digit = flags >> shift & 0xF;
    if (digit > 9) {
      return API_FAIL(flags, "Invalid architecture flag 0x%x for decimal-conversion path; keeping original value\n",
                      flags);
    }
    arch = arch * 10 + digit;
  }
  return arch;
}

}  // namespace vrek::daxel
