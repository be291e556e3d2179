/*
 * Turns the host's buffer addresses into the tagged arguments that the runtime deserializes a
 * graph with. Each region is resolved to mapped bytes through the load's buffers, and a region
 * that is not mapped is remembered and fails the whole collection at the end. Loads for several
 * cores also change the core settings of the environment; the earlier ones are kept in the
 * RuntimeLoad so that a failed load can put them back.
 */
#include <velkor/gpe.h>

#include "formats/graph_blob/graph_blob.h"
#include "platform/dsp_address.h"
#include "runtime_api/api_support.h"
#include "skel/load/runtime_load.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kFailure = VREK_GRAPH_ERROR_CREATE_FAILED;

// Appends to the arguments of one load. A failed lookup does not stop the list, so a single pass
// logs each unmapped region it meets, and `allMapped` must be asked before the arguments are used.
class ArgumentList {
 public:
  explicit ArgumentList(RuntimeLoad& runtime) : runtime_(runtime) {}

  // Stores only the address and length, so the bytes must stay in place until the graph has been
  // deserialized.
  void add(velkor_nn_arg_tag_t tag, Bytes bytes) {
    const velkor_nn_wide_iovec_t iovec{reinterpret_cast<uintptr_t>(bytes.data()), bytes.size()};
    runtime_.arguments.push_back({.tag = tag, .payload = {.iovec = iovec}});
  }

  // The region is logged if it has a `name`.
  void add(velkor_nn_arg_tag_t tag, Region region, Access access, const char* name = nullptr) {
    if (name) API_VERBOSE("%s = {0x%" PRIx64 ", %" PRIx64 "}\n", name, region.va, region.size);
    add(tag, bytesOf(region, access));
  }

  MutableBytes bytesOf(Region region, Access access) {
    const auto bytes = runtime_.buffers.resolve(region.va, region.size, access);
    if (!bytes)
      allMapped_ = API_FAIL(false, "Buffer {0x%" PRIx64 ", %" PRIx64 "} is not mapped\n", region.va, region.size);
    // An unmapped region yields empty bytes, which may still be added as an argument. The flag set
    // above keeps such a list from being used.
    return bytes.value_or(MutableBytes());
  }

  bool allMapped() const { return allMapped_; }

 private:
  RuntimeLoad& runtime_;
  bool allMapped_ = true;
};

// The first of a graph's own regions is the near one.
velkor_nn_arg_tag_t tagOfOwnWeights(size_t index) {
  return index == 0 ? VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS : VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS;
}

void addUnsharedWeights(const GraphLoad& load, ArgumentList& list) {
  const std::vector<Region>& weights = load.buffers.weights;
  for (size_t i = 0; i < weights.size(); ++i) {
    const std::string name = "Weights VA " + std::to_string(i);
    list.add(tagOfOwnWeights(i), weights[i], Access::Read, load.multiCore.numCores > 1 ? nullptr : name.c_str());
  }
}

// Expects the shared regions first, then at most a near and a far one of the graph's own.
Status addSharedWeights(const GraphBuffers& buffers, ArgumentList& list) {
  constexpr const char* kOwnNames[] = {"Non-shared weights, NEAR region, VA", "Non-shared weights, FAR region, VA"};
  const std::span<const Region> weights = buffers.weights;
  const uint64_t shared = buffers.sharedWeightsCount;
  // With 3 shared regions, sizes 3 to 5 pass, while 2 and 6 are refused. The check also guarantees
  // that the split into shared and own regions below stays within the list.
  if (weights.size() < shared || weights.size() - shared > std::size(kOwnNames)) {
    return API_FAIL(kFailure,
                    "Weights VA array has the wrong size. Expected %" PRIu64 " <= size <= %" PRIu64
                    ". Actual size: %zu\n",
                    shared, shared + std::size(kOwnNames), weights.size());
  }
  for (const Region region : weights.first(shared)) {
    list.add(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED, region, Access::Read, "Shared weights VA");
  }
  const std::span<const Region> own = weights.subspan(shared);
  // The index starts again at 0 after the shared regions. With 3 of those, `weights[3]` gets the
  // tag of the near region and `weights[4]` that of the far one.
  for (size_t i = 0; i < own.size(); ++i) list.add(tagOfOwnWeights(i), own[i], Access::Read, kOwnNames[i]);
  // Optional: a region without an address or without a size is left out.
  if (const Region region = buffers.replaceableWeights; region.va != 0 && region.size != 0) {
    list.add(VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE, region, Access::Read, "Replacable weights, NEAR region, VA");
  }
  return VREK_SUCCESS;
}

// A shared count of 0 means that the whole list is the graph's own.
Status addWeights(const GraphLoad& load, ArgumentList& list) {
  if (load.buffers.sharedWeightsCount != 0) return addSharedWeights(load.buffers, list);
  addUnsharedWeights(load, list);
  return VREK_SUCCESS;
}

void addSpillFill(const GraphBuffers& buffers, ArgumentList& list) {
  if (buffers.spillFill.va == 0) return;
  list.add(VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL, buffers.spillFill, Access::ReadWrite, "Core Spill Fill Buffer VA");
}

Status addNNGraphSingleCore(const GraphLoad& load, ArgumentList& list) {
  if (const Status status = addWeights(load, list)) return status;
  addSpillFill(load.buffers, list);
  if (load.buffers.vtcmBackup.va != 0) {
    list.add(VELKOR_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF, load.buffers.vtcmBackup, Access::ReadWrite);
  }
  return VREK_SUCCESS;
}

Status addNNGraphMultiCore(const GraphLoad& load, RuntimeLoad& runtime, ArgumentList& list) {
  const MultiCoreSettings& cores = load.multiCore;
  const auto variant = static_cast<uint32_t>(cores.variant);
  // Must come before the call that overwrites these settings. If the environment cannot be opened,
  // nothing is kept and restoreCores later does nothing.
  if (const kivra::EnvHold open = kivra::open_env(runtime.env)) runtime.replacedCores = open->mc_info();
  if (const int32_t error = velkor_nn_set_mc_info(runtime.env, /*enabled=*/1, cores.coreId, cores.numCores, variant)) {
    return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY,
                    "Could not set multicore info for CoreID: %u, ContextID: %u with error %d \n", cores.coreId,
                    variant, error);
  }
  // The metadata is already a block of bytes and not a host address, so it is added without being
  // resolved.
  list.add(VELKOR_NN_ARG_TAG_IOVEC_MC_METADATA, cores.metadata);
  if (const Status status = addWeights(load, list)) return status;
  addSpillFill(load.buffers, list);
  if (const Region region = load.buffers.mcSpillFill; region.va != 0) {
    list.add(VELKOR_NN_ARG_TAG_IOVEC_MC_SHARED_BUF, region, Access::ReadWrite, "MultiCore Spill Fill Buffer VA");
  }
  return VREK_SUCCESS;
}

// The host gives only its address. A blob that does not tell its size is about to fail anyway.
void* findIntermediateBuffer(const GraphLoad& load, ArgumentList& list) {
  // The size starts at 0 and is filled in by the query below.
  Region region{load.buffers.intermediateBufferVa};
  // The format is checked first, so that only a program is asked for its buffer size.
  const bool isWanted = blob::getBlobFormat(load.blob) == blob::BlobFormat::Program &&
                        gpe_deserialize_get_buffer_size(load.blob.data(), load.blob.size(), &region.size) == 0;
  // The buffer is handed on as a bare pointer and not as an argument. Its lookup still counts
  // towards `allMapped`.
  return isWanted ? list.bytesOf(region, Access::ReadWrite).data() : nullptr;
}

}  // namespace

Status collectBuffers(const GraphLoad& load, RuntimeLoad& runtime) {
  ArgumentList list(runtime);
  if (load.multiCore.numCores <= 1) {
    if (const Status status = addNNGraphSingleCore(load, list)) return status;
  } else if (const Status status = addNNGraphMultiCore(load, runtime, list)) {
    return API_FAIL(status, "addNNGraphMultiCore failed with error %d \n", lowWord(status));
  }
  // Has to come before the final check, because it may itself meet an unmapped region.
  runtime.intermediateBuffer = findIntermediateBuffer(load, list);
  return list.allMapped() ? VREK_SUCCESS : kFailure;
}

// Needs the environment to be open still. After a load for a single core there is nothing to
// restore.
void restoreCores(const RuntimeLoad& runtime) {
  if (!runtime.replacedCores) return;
  const kivra::MultiCoreInfo& cores = *runtime.replacedCores;
  velkor_nn_set_mc_info(runtime.env, cores.enabled, cores.core_id, cores.num_cores, cores.extra);
}

}  // namespace vrek::daxel::skel
