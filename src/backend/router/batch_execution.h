// Where every execution ends, the API's and the host's alike: a loaded graph or program runs once for each batch.
#pragma once

#include <velkor/velkor_nn.h>

#include <span>

#include "backend/status.h"
#include "runtime_api/run_info.h"

namespace vrek::daxel {

// Each descriptor names the first batch, and the others follow it at intervals of `data_len`. The descriptors are left
// at the batch that ran last. Nothing checks the buffers here. The time spent in the runtime is added to `elapsedUs`.
// `records`, where given, receives what the last batch recorded, read by that batch's execution as it ends.
Status graphExecuteDynamic(velkor_nn_env_t env, VelkorNNGraph* program, std::span<velkor_nn_tensordef> inputs,
                           std::span<velkor_nn_tensordef> outputs, uint64_t batchCount, uint64_t& elapsedUs,
                           kivra::ExecutionRecords* records = nullptr);

}  // namespace vrek::daxel
