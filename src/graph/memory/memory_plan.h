// Replays the memory plan of a serialized graph: reads its pools, finds memory for each, and fills the constant ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "graph/memory/runtime_allocator.h"
#include "graph/memory/weight_sources.h"

namespace kivra {
class Deserz;
struct GraphOptions;
}  // namespace kivra

namespace fa {

// What the caller and the aux data in front of the plan contribute to it.
struct PlanInputs {
  uint32_t graph_id = 0;
  std::span<std::byte> vtcm;
  std::span<std::byte> persistent_buffer;
  WeightSources weights;
  bool has_compressed_weights = false;
  std::map<uint32_t, SwitchWords> switchable_pools;  // by pool id
};

// Takes the payload of the record that lists the switchable pools.
void deserialize_switchable_pool_info(std::span<const uint32_t> triples, PlanInputs& inputs);

// On failure, logs why and leaves an error with the reader. Clears the option that combines the weight and spill/fill
// apertures when the plan has nothing to combine.
bool replay_memory_plan(kivra::Deserz& reader, const PlanInputs& inputs, kivra::GraphOptions& options,
                        RuntimeAllocator& allocator);

// The word that precedes the inline data of a pool; that of the id after the last one ends the plan.
constexpr uint32_t pool_marker(uint32_t pool_id) { return (pool_id & 0xFFFF) | ~pool_id << 16; }

}  // namespace fa
