#include "graph/patch/graph_patch.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "graph/exec/cached_weights.h"
#include "graph/graph.h"
#include "graph/memory/shared_memory_ledger.h"
#include "graph/memory/weight_writes.h"
#include "graph/multicore/mc_metadata.h"
#include "platform/barrel.h"
#include "platform/log.h"
#include "platform/stage_timer.h"
#include "tensors/interface.h"
#include "tensors/pool_table.h"
#include "tensors/serial/word_stream.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

constexpr char kSource[] = "graph_patch";

// Record number n, from 1, has the id kRecordIdBase + n. The first is the metadata; the others are updates.
constexpr uint32_t kRecordIdBase = 0x10000;
constexpr uint32_t kMaxRecords = 0xFFFF;

constexpr uint32_t kMetadataTag = 0x2AFF5A2B;
constexpr uint32_t kMetadataVersion = 1;
constexpr uint32_t kMetadataWords = 3;
constexpr uint32_t kQuantizationTag = 0x7551;
constexpr uint32_t kPoolTag = 0x7043;

struct InterfacePatch {
  uint32_t number : 26;
  uint32_t dtype : 6;
  int32_t zero_offset;
  float stepsize;
};

bool is_for_one_core(std::span<const std::byte> barrel) {
  McMetadata metadata;
  if (failed(load_mc_metadata_from_buffer(metadata, barrel_get_mc_metadata(barrel)))) {
    return KIVRA_FAIL(false, kSource, 108, "Failed loading multicore metadata from barrel during deserialization\n");
  }
  if (count_optrace_entries(metadata) == 1) return true;
  return KIVRA_FAIL(false, kSource, 122, "Currently only support single zvu graph patches\n");
}

bool validate_graph_checksum(const Graph& graph, uint32_t checksum) {
  const uint32_t expected = graph.traits().checksum;
  if (!graph.options().validate_graph_patch) {
    KIVRA_WARNING(kSource, 33, "Skipping checksum validation. graph checksum: %x patch checksum: %x\n", expected,
                  checksum);
    return true;
  }
  if (checksum != expected) {
    return KIVRA_FAIL(false, kSource, 26,
                      "Bad checksum on graph patch. Expected %x got %x. Cannot apply to current graph\n", expected,
                      checksum);
  }
  KIVRA_DEBUG(kSource, 29, "Graph patch checksum check successful\n");
  return true;
}

bool is_for_graph(const Graph& graph, std::span<const std::byte> metadata) {
  if (metadata.empty()) {
    return KIVRA_FAIL(false, kSource, 134, "cannot locate subpickle blob_id = 0x%X\n", kRecordIdBase + 1);
  }
  const auto [tag, version_and_length, checksum] = WordStream(metadata).read_words<kMetadataWords>();
  if (tag != kMetadataTag) {
    return KIVRA_FAIL(false, kSource, 147, "First record of graph patch should be patch metadata. Exiting\n");
  }
  if (version_and_length != (kMetadataVersion << 16 | kMetadataWords)) {
    KIVRA_ERROR(kSource, 49, "Unsupported patch version: %u length: %u\n", version_and_length >> 16,
                version_and_length & 0xFFFF);
  } else if (validate_graph_checksum(graph, checksum)) {
    return true;
  }
  return KIVRA_FAIL(false, kSource, 154, "Failed to process patch metadata record. Exiting\n");
}

bool patch_interface(std::span<const SharedObject> objects, const InterfacePatch& patch, CheckedPatch& changes) {
  const bool exists = patch.number != 0 && patch.number <= objects.size();
  Interface* interface = exists ? objects[patch.number - 1].as<Interface>() : nullptr;
  if (interface == nullptr) {
    return KIVRA_FAIL(false, kSource, 50, "bad interface index %d in patch table!\n", patch.number);
  }
  if (!is_quantized(static_cast<DType>(patch.dtype))) {
    return KIVRA_FAIL(false, kSource, 74, "Bad dtype #%d in interface patch!\n", patch.dtype);
  }
  changes.interfaces.emplace_back(interface, Interface(interface->dtype(), patch.zero_offset, patch.stepsize));
  return true;
}

bool read_interface_patch_table(std::span<const SharedObject> objects, WordStream table, CheckedPatch& changes) {
  if (table.words_left() == 0) return true;
  if (table.words_left() * sizeof(uint32_t) % sizeof(InterfacePatch) != 0) {
    return KIVRA_FAIL(false, kSource, 94, "Bad patch_table length! len = %zu\n", table.words_left());
  }
  if (objects.empty()) return KIVRA_FAIL(false, kSource, 97, "Can't apply interface patches with no objtable!\n");
  while (table.words_left() != 0) {
    if (!patch_interface(objects, table.read<InterfacePatch>(), changes)) return false;
  }
  return true;
}

bool read_quantization_update(Graph& graph, WordStream& record, CheckedPatch& changes) {
  PatchState& state = graph.patch_state();
  const WordStream table(record.read_bytes(record.read_u32()));
  StageTimer stage("Perform Quant Updates");
  const bool readable = read_interface_patch_table(state.shared_objects, table, changes);
  changes.times.quantization_update_us += stage.end_stage().elapsed_us;
  if (readable) return true;
  KIVRA_ERROR(kSource, 89, "Failed to update quantization parameters for graph %x\n", graph.id());
  return KIVRA_FAIL(false, kSource, 194, "Failed to process quantization update record. Exiting\n");
}

bool read_pool_update(Graph& graph, WordStream& record, CheckedPatch& changes) {
  const auto [index, reserved, size] = record.read_words<3>();
  const std::span<const std::byte> data = record.read_bytes(size);
  if (graph.allocator().can_update_replaceable_mempool(data.size(), index)) {
    changes.pools.push_back({index, data});
    return true;
  }
  KIVRA_ERROR(kSource, 68, "Failed to update replaceable mempool for graph %x\n", graph.id());
  return KIVRA_FAIL(false, kSource, 180, "Failed to process updateable const pool record. Exiting\n");
}

// Nothing here can fail: every change was checked as it was read.
void change_graph(Graph& graph, const CheckedPatch& changes, const ReadersTurns& turns) {
  if (changes.interfaces.empty() && changes.pools.empty()) return;
  // What the last execution left in VTCM was made from the constants and quantizations as they were: a new scale
  // changes the words that the preparing ops make as surely as new weights do.
  graph.executor().cached_weights().invalidate();
  for (const auto& [interface, patched] : changes.interfaces) *interface = patched;
  for (const auto& [index, data] : changes.pools) {
    graph.allocator().update_replaceable_mempool(data, index);
    const fa::PoolDesc& pool = *graph.allocator().find_replaceable_mempool(index);
    const std::span<const std::byte> written = std::span<const std::byte>(pool.memory()).first(data.size());
    // Other graphs may read the same bytes in place, from a buffer of the caller's that they share.
    if (pool.has(fa::kPoolInPlace)) {
      WeightWrites::record(written, graph.id(), turns);
    } else if (shared_memory_checked()) {
      SharedMemoryLedger::instance().wrote(turns, written, graph.id());
    }
  }
  if (!changes.pools.empty()) CachedWeights::invalidate_everywhere();
}

// Whether the graph reads the pool in place and some graph's patch wrote it after the first `seen` writes.
bool written_in_place_since(uint64_t seen, const fa::PoolDesc& pool) {
  return pool.has(fa::kPoolInPlace) && WeightWrites::since(seen, pool.memory());
}

// Whether a block of the tensor lies in a pool for which `picked` answers true.
template <typename Pick>
bool lies_in_pool(const Tensor& tensor, const Graph& graph, Pick picked) {
  if (tensor.layout().is_fake()) return false;
  return std::ranges::any_of(tensor.blocks(), [&](const void* block) {
    if (!is_assigned(block)) return false;
    const auto* byte = static_cast<const std::byte*>(untag(block));
    return std::ranges::any_of(graph.allocator().pools(), [&](const fa::PoolDesc& pool) {
      return pool.base != nullptr && byte >= pool.base && byte < pool.base + pool.size && picked(pool);
    });
  });
}

// Whether a block of the tensor lies in a pool that the patch gave new contents.
bool lies_in_replaced_pool(const Tensor& tensor, const Graph& graph, const CheckedPatch& changes) {
  return lies_in_pool(tensor, graph, [&](const fa::PoolDesc& pool) {
    return std::ranges::any_of(changes.pools, [&](const CheckedPatch::PoolContents& contents) {
      return graph.allocator().find_replaceable_mempool(contents.index) == &pool;
    });
  });
}

// Ops that planned from what a patch changed plan again: after new quantization every marked op, after new constants
// those that read them. The ops that prepare constants then run again, and the ops that read what they made plan once
// more, from the bytes that they made now.
// Answers how long that took.
uint64_t recompile(Graph& graph, const CheckedPatch& changes) {
  StageTimer stage("Recompile Graph");
  Executor& executor = graph.executor();
  RecompileList& marked = graph.recompile_list();
  // What other graphs' patches wrote meanwhile into weights that this one reads in place is caught up with here too.
  const uint64_t seen = std::exchange(graph.patch_state().weight_writes_seen, WeightWrites::count());
  if (changes.quantization_changed) {
    marked.compile_only_marked_for_recompile(executor);
  } else {
    marked.compile_marked_for_recompile(executor, [&](const Executable& op) {
      return reads_any(op, [&](const Tensor& tensor) {
        return lies_in_replaced_pool(tensor, graph, changes) ||
               lies_in_pool(tensor, graph,
                            [&](const fa::PoolDesc& pool) { return written_in_place_since(seen, pool); });
      });
    });
  }
  PreparedConstants& prepared = executor.prepared_constants();
  prepared.refresh(executor);
  marked.compile_marked_readers_of(executor, prepared.outputs());
  return stage.end_stage().elapsed_us;
}

}  // namespace

std::optional<CheckedPatch> check_graph_patch(Graph& graph, std::span<const std::byte> barrel) {
  const uint32_t count = barrel_content_flag(as_octets(barrel));
  if (count == 0 || count > kMaxRecords) {
    return KIVRA_FAIL(std::nullopt, kSource, 211, "Patch file does not have correct header. Exiting.\n");
  }
  const auto record_number = [&](uint32_t n) {
    return std::as_bytes(barrel_get_record(as_octets(barrel), kRecordIdBase + n));
  };
  if (!is_for_one_core(barrel) || !is_for_graph(graph, record_number(1))) return std::nullopt;

  CheckedPatch changes{.graph = &graph};
  for (uint32_t n = 2; n <= count; ++n) {
    WordStream record(record_number(n));
    if (record.words_left() == 0) {
      // A patch cut short would apply only the records before the cut; what its barrel lists it must hold.
      if (barrel_record_cut_off(as_octets(barrel), kRecordIdBase + n)) {
        return KIVRA_FAIL(std::nullopt, kSource, __LINE__,
                          "Graph patch record 0x%X lies past the patch's end of %zu bytes\n", kRecordIdBase + n,
                          barrel.size());
      }
      KIVRA_WARNING(kSource, 170, "cannot locate subpickle blob_id = 0x%X\n", kRecordIdBase + n);
      continue;
    }
    const uint32_t tag = record.read_u32();
    if (tag != kQuantizationTag && tag != kPoolTag) {
      return KIVRA_FAIL(std::nullopt, kSource, 201, "Unsupported patch tag id %u\n", tag);
    }
    const bool readable = tag == kQuantizationTag ? read_quantization_update(graph, record, changes)
                                                  : read_pool_update(graph, record, changes);
    if (!readable) return std::nullopt;
    changes.quantization_changed |= tag == kQuantizationTag;
  }
  return changes;
}

void apply_checked_patch(CheckedPatch&& patch, const ReadersTurns& turns) {
  Graph& graph = *patch.graph;
  change_graph(graph, patch, turns);
  patch.times.recompile_us = recompile(graph, patch);
  graph.patch_state().publish(patch.times);
}

void catch_up_with_weight_writes(Graph& graph) {
  uint64_t& seen = graph.patch_state().weight_writes_seen;
  const uint64_t now = WeightWrites::count();
  if (seen == now) return;
  const uint64_t before = std::exchange(seen, now);
  const auto written = [&](const fa::PoolDesc& pool) { return written_in_place_since(before, pool); };
  if (std::ranges::none_of(graph.allocator().pools(), written)) return;
  KIVRA_INFO(kSource, __LINE__, "%u: weights that the graph reads in place were patched through another graph\n",
             graph.id());
  Executor& executor = graph.executor();
  RecompileList& marked = graph.recompile_list();
  marked.compile_marked_for_recompile(executor, [&](const Executable& op) {
    return reads_any(op, [&](const Tensor& tensor) { return lies_in_pool(tensor, graph, written); });
  });
  executor.cached_weights().invalidate();
  PreparedConstants& prepared = executor.prepared_constants();
  prepared.refresh(executor);
  marked.compile_marked_readers_of(executor, prepared.outputs());
}

bool apply_graph_patch(Graph& graph, std::span<const std::byte> barrel, const ReadersTurns& turns) {
  std::optional<CheckedPatch> checked = check_graph_patch(graph, barrel);
  if (checked) apply_checked_patch(*std::move(checked), turns);
  return checked.has_value();
}

}  // namespace kivra
