/*
 * Runs a loaded program once for each batch and turns a runtime error into an API status. The
 * caller's descriptors are moved forward in place between batches, so they must be reset before
 * they can describe the first batch again. The first batch that fails ends the loop, and the later
 * ones do not run.
 */
#include "backend/router/batch_execution.h"

#include <velkor/gpe.h>

#include "platform/api_log.h"
#include "platform/graph_status.h"

namespace vrek::daxel {
namespace {

Status reportAbortedExecution(int32_t result) {
  const auto report = [result](Status status, const char* cause) {
    return API_FAIL(status, "Execute Aborted%s, graph execute with error: %d\n", cause, result);
  };
  switch (static_cast<kivra::GraphStatus>(result)) {
    case kivra::GraphStatus::Aborted:
      return report(VREK_GRAPH_ERROR_ABORTED, " due to user triggered abort");
    case kivra::GraphStatus::VtcmNotReacquired:
      // Both VTCM cases give the timed-out status; only the logged cause tells them apart.
      return report(VREK_GRAPH_ERROR_TIMED_OUT, " due to VTCM yield re-acquire failure");
    case kivra::GraphStatus::VtcmNotAcquired:
      return report(VREK_GRAPH_ERROR_TIMED_OUT, " due to timeout");
    default:
      return report(VREK_COMMON_ERROR_GENERAL, "");
  }
}

void advanceToNextBatch(std::span<velkor_nn_tensordef> tensors) {
  for (velkor_nn_tensordef& tensor : tensors) {
    // A tensor without data stays null. With a `data_len` of 1024, batch index 2 starts 2048 bytes
    // after the first.
    if (tensor.data) tensor.data = static_cast<uint8_t*>(tensor.data) + tensor.data_len;
  }
}

}  // namespace

Status graphExecuteDynamic(velkor_nn_env_t env, VelkorNNGraph* program, std::span<velkor_nn_tensordef> inputs,
                           std::span<velkor_nn_tensordef> outputs, uint64_t batchCount, uint64_t& elapsedUs,
                           kivra::ExecutionRecords* records) {
  API_VERBOSE("Batch sequences determined will need: %" PRIu64 "\n", batchCount);
  for (uint64_t batch = 0; batch < batchCount; ++batch) {
    if (batch > 0) {
      advanceToNextBatch(inputs);
      advanceToNextBatch(outputs);
    }
    const uint64_t start = getTimeUs();
    const auto inputCount = static_cast<uint32_t>(inputs.size());
    const auto outputCount = static_cast<uint32_t>(outputs.size());
    // With 3 batches only index 2 takes the reading call, so a failure at index 0 or 1 leaves
    // `records` untouched.
    const int32_t result =
        records && batch + 1 == batchCount
            ? kivra::execute_and_read(env, program, inputs.data(), inputCount, outputs.data(), outputCount, *records)
            : gpe_execute_novalidate(env, program, inputs.data(), inputCount, outputs.data(), outputCount);
    // Added before the result is checked, so the time of a failed batch counts too.
    elapsedUs += elapsedTimeUs(getTimeUs(), start);
    if (result != 0) return reportAbortedExecution(result);
    if (batchCount != 1) {
      API_VERBOSE("Graph finished dynamic execution [%" PRIu64 "/%" PRIu64 "] with err 0\n", batch, batchCount);
    }
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
