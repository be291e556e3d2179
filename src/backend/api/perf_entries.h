// The functions of the performance infrastructure, a small table of its own that a device query hands out.
#pragma once

#include <vrek/perf_infrastructure.h>

#include "backend/status.h"

namespace vrek::daxel {

Status vrekDaxelPerfInfrastructureGet(VrekDaxelPerf_Infrastructure_t* table);

}  // namespace vrek::daxel
