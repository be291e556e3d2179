// The exported functions that patch and recompile the subgraphs of a program.

#include <velkor/gpe.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "graph/graph.h"
#include "graph/patch/graph_patch.h"
#include "platform/api_log.h"
#include "runtime_api/programs/combining_rules.h"
#include "runtime_api/shared_write.h"

using namespace kivra;
using namespace kivra::gpe;

namespace {

// Stands before each patch in the barrel; size counts the patch bytes that follow, without this
// header. Patches of 16 and 24 bytes make a barrel of 4 + (8 + 16) + (8 + 24) = 60 bytes, where
// the first 4 are the subgraph count.
struct PatchRecordHeader {
  uint32_t size;
  uint32_t unused;
};

// The graph patch of each node, in chain order; empty where the barrel does not hold them all.
std::optional<std::vector<vrek::Bytes>> split_patches(vrek::Bytes records, size_t count) {
  std::vector<vrek::Bytes> patches;
  for (size_t i = 0; i < count; ++i) {
    const auto header = vrek::loadAt<PatchRecordHeader>(records, 0);
    if (!header) {
      return API_FAIL(std::nullopt, "gpe_apply_graph_patch: subgraph %zu: buffer too small to read patch size\n", i);
    }
    records = records.subspan(sizeof *header);
    // Has to come before first and subspan, which require a size within the span. A header that
    // says 100 with 40 bytes remaining is refused here.
    if (header->size > records.size()) {
      return API_FAIL(std::nullopt,
                      "gpe_apply_graph_patch: subgraph %zu: patch out of bounds (size=%u, remaining=%zu)\n", i,
                      header->size, records.size());
    }
    // A view into the caller's buffer, not a copy, so the buffer must stay unchanged until the
    // patches have been applied.
    patches.push_back(records.first(header->size));
    records = records.subspan(header->size);
  }
  return patches;
}

int32_t refused(size_t index, VelkorNNGraph* subgraph) {
  return API_FAIL(kApiFailure, "gpe_apply_graph_patch: failed to apply patch to subgraph %zu (graph %d)\n", index,
                  id_of(subgraph));
}

// Every subgraph's patch is checked before any of them changes its graph, and all of it happens in the turns of the
// program and of each subgraph: an execution sees the whole patch or none of it, and a refused one changes nothing.
int32_t patch_chain(GPEProgram& program, std::span<const vrek::Bytes> patches) {
  const std::span chain = program.chain();
  // Keeps each subgraph alive until the function returns. Entry i belongs to chain node i and to
  // patch i, so the order must not change.
  std::vector<GraphHold> holds;
  for (size_t i = 0; i < chain.size(); ++i) {
    holds.push_back(live_graph(chain[i].graph()));
    if (!holds.back()) return refused(i, chain[i].graph());
  }
  std::vector<Graph*> subgraphs;
  for (const GraphHold& hold : holds) subgraphs.push_back(hold.get());
  // The program's turn is taken with those of the other programs that read the weights, in the order of their ids.
  Turn* const program_turn[] = {&program.turn()};
  // Declared after the holds, so it is destroyed before them: the turns are given back while the
  // subgraphs still exist. The checks and the changes below both need to stay within its lifetime.
  const std::optional<SharedWrite> write = SharedWrite::patching(subgraphs, program_turn);
  if (!write) return kApiFailure;

  std::vector<CheckedPatch> checked;
  for (size_t i = 0; i < chain.size(); ++i) {
    // Carries the checked patch out of the lambda, whose own answer is only a status.
    std::optional<CheckedPatch> patch;
    const int32_t status =
        guarded([&] { return (patch = check_graph_patch(*holds[i], std::as_bytes(patches[i]))) ? 0 : kApiFailure; });
    if (status != 0) return refused(i, chain[i].graph());
    checked.push_back(*std::move(patch));
  }
  // Reached only when each check has passed. If the third of three patches is refused, the two
  // already in the list are dropped without being applied.
  for (CheckedPatch& patch : checked) apply_checked_patch(std::move(patch), write->turns());
  return 0;
}

// Gives the two measurements as plain numbers, the form in which the profiling function below
// hands them to combine. After a failure neither output is written.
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
  const ProgramHold program = GPEProgram::from_handle(handle);
  if (program == nullptr) return velkor_nn_apply_graph_patch(env, handle, patch, static_cast<uint32_t>(length));
  if (!program->has_root()) return API_FAIL(kApiFailure, "No CFG root found in program\n");

  const vrek::Bytes barrel = vrek::asBytes(patch, length);
  const std::span chain = program->chain();
  // The count is read as an optional, so a buffer of fewer than 4 bytes ends in the failure below.
  const std::optional<uint32_t> count = vrek::loadAt<uint32_t>(barrel, 0);
  if (!count) return API_FAIL(kApiFailure, "gpe_apply_graph_patch: buffer too small for program %u\n", program->id());
  // patch_chain indexes the patches by chain position, so there must be exactly one for each node.
  if (*count != chain.size()) {
    return API_FAIL(kApiFailure,
                    "gpe_apply_graph_patch: barrel subgraph count %u does not match program node count %zu\n", *count,
                    chain.size());
  }
  const std::optional patches = split_patches(barrel.subspan(sizeof *count), chain.size());
  if (!patches) return kApiFailure;
  return guarded([&] { return patch_chain(*program, *patches); });
}

int32_t gpe_get_apply_graph_patch_profiling(velkor_nn_env_t env, VelkorNNGraph* handle,
                                            velkor_nn_patch_measurement_t* first,
                                            velkor_nn_patch_measurement_t* second) {
  if (!no_env_or_open(env)) return kApiFailure;
  if (!GPEProgram::from_handle(handle)) return velkor_nn_get_apply_graph_patch_profiling(env, handle, first, second);
  // Both are checked before the next line takes the addresses of their value members.
  if (!has_room(first) || !has_room(second)) return kApiFailure;
  return combine(rules::kGetPatchProfiling, read_patch_times, env, handle, &first->value, &second->value);
}

// Makes no distinction of its own between a program and a plain graph: combine receives the handle
// as it came.
int32_t gpe_run_deferred_compiles(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kRunDeferredCompiles, velkor_nn_run_deferred_compiles, env, handle);
}
