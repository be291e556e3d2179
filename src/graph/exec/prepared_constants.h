// Ops that only turn constants into other constants, such as the rearrangement of a filter's weights, give the same
// bytes on every execution. The graph runs them when it is compiled, and again after a patch, and leaves them out of
// its run lists. An op is taken out only where that cannot change a result:
//
//   - its flag word has `op_flags::kPreparesConstants`, it has one entry, and it is not exclusive;
//   - each input is a shape, a scalar, or lies in a constant pool that holds plain data (not compressed, not tagged),
//     or is the output of an op taken out before it, and no op writes it;
//   - each output lies in main memory that keeps its bytes from one execution to the next (no VTCM, spill/fill,
//     shared or persistent pool), no other op writes it, no op before it on its list reads it, and no other tensor of
//     the graph shares any of its bytes.
//
// Everything else runs as before.
#pragma once

#include <span>
#include <vector>

#include "graph/exec/run_lists.h"
#include "graph/memory/shared_memory_ledger.h"

namespace fa {
class RuntimeAllocator;
}  // namespace fa

namespace kivra {

class GraphIo;
class Tensor;

class PreparedConstants {
 public:
  // Moves the ops that qualify from the entries of `lists` to their idle ops, and runs them. Call it once the lists are
  // compiled; an op that fails here fails the first execution instead, with its own status.
  void take_from(RunLists& lists, const fa::RuntimeAllocator& pools, const GraphIo& io, GraphHandle& graph,
                 uint32_t graph_id);

  // After a patch: runs the ops again, before the next execution at the latest.
  void refresh(GraphHandle& graph);

  // Runs the ops if they have not all succeeded since the last change. An exception escapes.
  GraphStatus bring_up_to_date(GraphHandle& graph);

  // Where shared memory is checked: whether every byte that the ops read is as it was when they last ran, so that what
  // they made is still what they would make. Fails with a line that names the graph and the bytes otherwise.
  GraphStatus check_sources();
  // Whether the bytes lie wholly in what the ops write.
  bool made(const void* bytes, size_t size) const;

  size_t size() const { return calls_.size(); }
  // What the ops write: constants too, made again by each refresh.
  std::span<const Tensor* const> outputs() const { return outputs_; }
  // How many times the ops have been run, all together; for tests and traces.
  uint64_t run_count() const { return run_count_; }

 private:
  // Where shared memory is checked, what the ops read and wrote as they ran.
  void note_made();

  uint32_t graph_id_ = 0;
  std::vector<CompiledOp> calls_;  // in the order of the lists
  std::vector<const Tensor*> outputs_;
  // The bytes that the ops read, with the pool of each and where in it they lie, and those that they write.
  struct Source {
    std::span<const std::byte> bytes;
    uint32_t pool;
    size_t offset;
    SharedMemoryLedger::Snapshot when_made;
  };
  std::vector<Source> sources_;
  std::vector<std::span<const std::byte>> made_;
  // Whether `sources_` hold the ledger's view of the bytes as the ops last ran on them.
  bool snapshots_taken_ = false;
  bool stale_ = false;
  uint64_t run_count_ = 0;
};

}  // namespace kivra
