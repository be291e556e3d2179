// What the platform tells about the chip and the system build. On the DSP that is only the chip family.
#pragma once

#include <cstdint>
#include <string>

namespace soc {

// Asked of the platform once for the process; 0 when it cannot tell.
uint32_t getChipFamilyId();

inline int32_t getPlatformSocId() { return 0; }
inline int32_t getPlatformOstrelType() { return 0; }
inline std::string getSku() { return "NO_SKU"; }
inline std::string getMetaBuildId() { return {}; }

// These read a line of build information such as `"Product_Flavor": "5200_la",`. They are true for a value that is
// not empty, and leave `value` alone when the line lacks the key or the colon.
bool parseProductFlavor(const std::string& line, std::string& value);
bool parseMetaBuildId(const std::string& line, std::string& value);

bool isKnownPerfBuild(const std::string& buildId);
bool isCurrentBuildKnownPerfBuild();

}  // namespace soc
