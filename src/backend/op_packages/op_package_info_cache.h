// The op packages that a backend knows, in a bucket for each DSP architecture that they were built for. A context takes
// the bucket of its device. Bucket 0 holds the packages that name no architecture.
#pragma once

#include <map>
#include <set>
#include <string>

#include "backend/guarded.h"
#include "backend/status.h"

namespace vrek::daxel {

// The name of each package's interface provider, by the package's path.
using OpPackageBucket = std::map<std::string, std::string>;

class OpPackageInfoCache {
 public:
  // A path is kept with one interface provider. The same pair again is the same package, registered once more after it
  // was unloaded.
  Status cacheOpPackageInfo(const char* packagePath, const char* interfaceProvider);
  // What caching the pair would answer, so that a package that it refuses is not registered first.
  Status checkOpPackageInfo(const char* packagePath, const char* interfaceProvider) const;

  // An architecture without a bucket gets that of no architecture.
  OpPackageBucket getArchBucket(uint32_t arch);

  // An ELF header gives the architecture as four binary-coded decimal digits. Other flags stay as they are.
  static uint32_t convertArchFlag(uint32_t flags);

 private:
  Guarded<std::map<uint32_t, OpPackageBucket>> buckets_;
  Guarded<std::set<uint32_t>> warnedArchitectures_;
};

}  // namespace vrek::daxel
