// A prepared graph before it is serialized: its pools, the place of every tensor in them, and its ops in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/writer/host_tensor.h"
#include "testing/writer/word_stream.h"

namespace vrek::testing {

enum class TensorId : uint32_t {};

// Pools count from 1, and every graph has these three.
enum class PoolId : uint32_t { kNone, kVtcm, kMain, kConstants };

enum class PoolClass : uint32_t { kMain = 0, kVtcm = 1, kSpillFill = 2, kConstants = 15 };

enum PoolFlag : uint32_t {
  kPoolTagged = 0x0002,  // Addresses carry the tag 1. Needs constants that are not inline.
  kPoolReplaceable = 0x0008,
  kPoolDeferred = 0x0010,
  kPoolPersistent = 0x0200,
};

enum class RunList : uint32_t { kMain, kVector, kMatrix, kFennor };

struct PlannedPool {
  PoolClass memory_class;
  uint32_t flags = 0;
  ByteVector image = {};  // What the pool is to hold before the first op runs; its size is the pool's.
};

struct PlannedTensor {
  TensorSpec spec;
  Geometry geometry;
  PoolId pool = PoolId::kNone;
  Words block_offsets = {};  // One for each block, or one for the whole of a contiguous tensor.
  uint32_t scalar_bits = 0;
};

// An op waits until its gate reads 0 and counts `done` down when it has run. Checkpoint 0 is always open.
struct Checkpoints {
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  uint32_t gate = 0;
  uint32_t done = kNone;
};

struct OpOptions {
  RunList list = RunList::kMain;
  uint32_t slices = 1;      // More than one puts that many entries on the vector list.
  bool concurrent = false;  // May run beside the op before it; otherwise ops run one after the other.
  bool variadic = false;    // The op takes a list of inputs or outputs, so its record counts its operands.
  bool preload = false;
  bool exclusive = false;           // Every thread enters the op.
  bool idle = false;                // It compiles to nothing, which a segment table has to predict.
  bool alternative = false;         // A further alternative of the switched op before it, with no entry of its own.
  std::optional<uint64_t> id = {};  // By default the op's position, counted from 1.
  std::optional<Checkpoints> checkpoints = {};  // Takes the op out of the automatic ordering.
  Words attributes = {};                        // Extended attribute words, as they are to be written.
};

struct PlannedOp {
  std::string signature;
  std::vector<TensorId> outputs;
  std::vector<TensorId> inputs;
  OpOptions options;
  std::optional<Words> body = {};  // Only the engine's own ops, whose records hold no operands.
};

// Tags are two letters; a reader that does not know a skippable one passes over its record.
constexpr uint16_t aux_tag(const char (&letters)[3], bool skippable = false) {
  return static_cast<uint16_t>(letters[0] | letters[1] << 8 | (skippable ? 0x8000 : 0));
}

enum class AuxPlace { kBeforeMemoryPlan, kAfterMemoryPlan, kAtEnd };

struct AuxRecord {
  uint16_t tag;
  Words payload = {};
  AuxPlace place = AuxPlace::kBeforeMemoryPlan;
};

struct GraphPlan {
  std::vector<PlannedPool> pools;
  std::vector<PlannedTensor> tensors;
  std::vector<TensorId> inputs;
  std::vector<TensorId> outputs;
  std::vector<TensorId> persistent_state;
  std::vector<TensorId> unplaced;  // Tensors that no op of a run list makes: constants and shapes.
  std::vector<PlannedOp> ops;
  Words checkpoints = {0, 0};
  std::vector<AuxRecord> aux_records;

  const PlannedPool& pool(PoolId id) const { return pools.at(static_cast<size_t>(id) - 1); }
  PlannedPool& pool(PoolId id) { return pools.at(static_cast<size_t>(id) - 1); }
  const PlannedTensor& tensor(TensorId id) const { return tensors.at(static_cast<size_t>(id)); }
  PlannedTensor& tensor(TensorId id) { return tensors.at(static_cast<size_t>(id)); }

  uint32_t add_checkpoint(uint32_t initial_value) {
    checkpoints.push_back(initial_value);
    return static_cast<uint32_t>(checkpoints.size() - 1);
  }
};

}  // namespace vrek::testing
