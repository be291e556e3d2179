// What a load of a context binary through the API costs, with the free of its context, against the same client's
// creation and free of an empty context.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/row.h"

namespace vrek::bench {

Contest context_load(std::vector<uint8_t> binary);

}  // namespace vrek::bench
