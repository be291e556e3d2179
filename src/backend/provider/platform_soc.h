// Tells the API layer which SoC it runs on.
#pragma once

#include "backend/status.h"

namespace vrek::daxel {

// Sets the process's SoC model from the platform's chip family. Its failures are the two small numbers below.
Status initPlatformSocModel();

inline constexpr Status kSocUnsupported = 3;
inline constexpr Status kSocRefused = 4;

}  // namespace vrek::daxel
