// The exported functions that patch and recompile the subgraphs of a program.

#include <velkor/gpe.h>

#include "platform/api_log.h"
#include "runtime_api/programs/combining_rules.h"

using namespace kivra;
using namespace kivra::gpe;

namespace {

struct PatchRecordHeader {
  uint32_t size;
  uint32_t unused;
};

// Applies the first of the records, and moves past it.
int32_t apply_next_patch(velkor_nn_env_t env, VelkorNNGraph* subgraph, size_t index, vrek::Bytes& records) {
  const auto header = vrek::loadAt<PatchRecordHeader>(records, 0);
  if (!header) {
    return API_FAIL(kApiFailure, "gpe_apply_graph_patch: subgraph %zu: buffer too small to read patch size\n", index);
  }
  records = records.subspan(sizeof *header);
  if (header->size > records.size()) {
    return API_FAIL(kApiFailure, "gpe_apply_graph_patch: subgraph %zu: patch out of bounds (size=%u, remaining=%zu)\n",
                    index, header->size, records.size());
  }
  if (const int32_t status = velkor_nn_apply_graph_patch(env, subgraph, records.data(), header->size)) {
    return API_FAIL(status, "gpe_apply_graph_patch: failed to apply patch to subgraph %zu (graph %d)\n", index,
                    id_of(subgraph));
  }
  records = records.subspan(header->size);
  return 0;
}

int32_t read_patch_times(velkor_nn_env_t env, VelkorNNGraph* graph, uint64_t* first_time, uint64_t* second_time) {
  velkor_nn_patch_measurement_t first{}, second{};
  if (const int32_t status = velkor_nn_get_apply_graph_patch_profiling(env, graph, &first, &second)) {
    return API_FAIL(status, "Failed to get profiling for graph %d\n", id_of(graph));
  }
  *first_time = first.value;
  *second_time = second.value;
  return 0;
}

}  // namespace

int32_t gpe_apply_graph_patch(velkor_nn_env_t env, VelkorNNGraph* handle, const void* patch, uint64_t length) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GPEProgram* const program = GPEProgram::from_handle(handle);
  if (program == nullptr) return velkor_nn_apply_graph_patch(env, handle, patch, static_cast<uint32_t>(length));
  if (!program->has_root()) return API_FAIL(kApiFailure, "No CFG root found in program\n");

  const vrek::Bytes barrel = vrek::asBytes(patch, length);
  const std::span chain = program->chain();
  const std::optional<uint32_t> count = vrek::loadAt<uint32_t>(barrel, 0);
  if (!count) return API_FAIL(kApiFailure, "gpe_apply_graph_patch: buffer too small for program %u\n", program->id());
  if (*count != chain.size()) {
    return API_FAIL(kApiFailure,
                    "gpe_apply_graph_patch: barrel subgraph count %u does not match program node count %zu\n", *count,
                    chain.size());
  }
  return guarded([&, records = barrel.subspan(sizeof *count)]() mutable {
    for (size_t i = 0; i < chain.size(); ++i) {
      if (const int32_t status = apply_next_patch(env, chain[i].graph(), i, records)) return status;
    }
    return 0;
  });
}

int32_t gpe_get_apply_graph_patch_profiling(velkor_nn_env_t env, VelkorNNGraph* handle,
                                            velkor_nn_patch_measurement_t* first,
                                            velkor_nn_patch_measurement_t* second) {
  if (!no_env_or_open(env)) return kApiFailure;
  if (!GPEProgram::from_handle(handle)) return velkor_nn_get_apply_graph_patch_profiling(env, handle, first, second);
  if (!has_room(first) || !has_room(second)) return kApiFailure;
  return combine(rules::kGetPatchProfiling, read_patch_times, env, handle, &first->value, &second->value);
}

int32_t gpe_run_deferred_compiles(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kRunDeferredCompiles, velkor_nn_run_deferred_compiles, env, handle);
}
