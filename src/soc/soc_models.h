// The SoC model ids that code refers to. Their records, and all the others, are in soc_table.cpp.
#pragma once

#include <cstdint>

namespace soc {

// The default record, which answers every lookup that finds nothing.
inline constexpr int32_t kUnknownSocModel = 0;
inline constexpr char kUnknownSocName[] = "UNKNOWN_ZOLT";

// No particular SoC. It counts as supported, although it has no record.
inline constexpr int32_t kDynamicSocModel = 0x7FFFFFFF;

// Assumed when the platform cannot tell its chip family.
inline constexpr int32_t kDefaultSocModel = 57;

// The two SoCs that have an auxiliary DSP beside their compute DSP.
inline constexpr int32_t kFourDomainSocModel = 103;
inline constexpr int32_t kTwoDomainSocModel = 113;

// The SoC that can host a separate device, that device, and its twin of an earlier architecture.
inline constexpr int32_t kHostSocModel = 114;
inline constexpr int32_t kDeviceSocModel = 112;
inline constexpr int32_t kTwinDeviceSocModel = 111;

}  // namespace soc
