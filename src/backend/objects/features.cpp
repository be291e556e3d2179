/*
 * Maps a feature value to a short fixed label for messages, and answers a value past the table
 * with an error line and an empty string instead of null.
 */
#include "backend/objects/features.h"

#include "platform/api_log.h"

namespace vrek::daxel {

const char* getDaxelFeatureName(Feature feature) {
  // Indexed by the enumerator's value, so the order must follow Feature's numbering from 0.
  constexpr const char* kNames[kFeatureCount] = {"arch",
                                                 "vtcm size",
                                                 "fp16 enable",
                                                 "kebo enable",
                                                 "kebo weights enable",
                                                 "sparse weights compression enable",
                                                 "num cores",
                                                 "slc allocator enable",
                                                 "bf16 enable"};
  const auto id = static_cast<uint32_t>(feature);
  if (id < kFeatureCount) return kNames[id];
  API_ERROR("Unsupported feature %u by Daxel backend\n", id);
  return "";
}

}  // namespace vrek::daxel
