// The built-in list of SoCs, and the chip families by which the platform names them.
#pragma once

#include <cstdint>
#include <span>

#include "soc/soc_row.h"

namespace soc {

// The default record comes first.
std::span<const SocRow> socRows();

// Family 0, from a platform that cannot tell, means the default model; a family without a model gives model 0.
int32_t socModelOfChipFamily(uint32_t chipFamilyId);

}  // namespace soc
