/*
 * Takes ops whose inputs are all constant out of the run lists and runs them apart, so that
 * executions find their outputs already made. take_from() surveys who reads and writes each
 * tensor, picks ops in list order, stores their calls, outputs and sources, and ends in refresh(),
 * which runs them. bring_up_to_date() runs the stored calls again while the results are stale.
 * check_sources() asks the shared memory ledger whether the sources were written since note_made()
 * took their snapshots.
 */
#include "graph/exec/prepared_constants.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "graph/exec/tensor_extents.h"
#include "graph/graph_io.h"
#include "graph/memory/runtime_allocator.h"
#include "platform/log.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

// Where an op stands: its list, and its place among the list's entries, or none for an op that compiled to nothing.
struct Place {
  ListType list;
  size_t entry;
};
// Stands for an idle op, which has no index among the entries and so can't be ordered against
// them.
constexpr size_t kNoEntry = SIZE_MAX;

template <typename Source>
Source source_in(Extent extent, const fa::RuntimeAllocator& pools) {
  const std::span<const std::byte> bytes = as_bytes(extent);
  const std::span<const fa::PoolDesc> all = pools.pools();
  for (size_t i = 0; i < all.size(); ++i) {
    const std::span<const std::byte> pool = all[i].memory();
    if (!pool.empty() && bytes.data() >= pool.data() && bytes.data() + bytes.size() <= pool.data() + pool.size()) {
      // Pools are numbered from 1 here, so that 0 can say that no pool holds the whole extent.
      return {bytes, static_cast<uint32_t>(i + 1), static_cast<size_t>(bytes.data() - pool.data()), {}};
    }
  }
  return {bytes, 0, 0, {}};
}

// Only such an op can run once at compile time; the rest of what qualifies it needs a survey of the whole graph.
bool may_prepare_constants(const Op& op) {
  return (op.flags() & op_flags::kPreparesConstants) != 0 && (op.flags() & op_flags::kExclusive) == 0;
}

// A cheap look that spares graphs without such ops the survey, which visits every tensor of every
// op.
bool lists_hold_op_that_may_prepare_constants(const RunLists& lists) {
  return std::ranges::any_of(kAllLists, [&](ListType type) {
    return std::ranges::any_of(lists[type].ops,
                               [](const RunListOp& entry) { return may_prepare_constants(*entry.op); });
  });
}

// The survey is built once, before any op is taken, and its places are indexes into the lists as
// they stood then. qualifies() reads the live lists with those same indexes, so a list must not be
// compacted until all its entries have been asked about.
class Survey {
 public:
  Survey(RunLists& lists, const fa::RuntimeAllocator& pools, const GraphIo& io) : lists_(lists), pools_(pools) {
    size_t ops = 0;
    for (const ListType type : kAllLists) ops += lists[type].ops.size() + lists[type].idle_ops.size();
    entry_counts_.reserve(ops);
    readers_.reserve(ops);
    writers_.reserve(ops);
    for (const ListType type : kAllLists) {
      const RunListSet& list = lists[type];
      for (size_t i = 0; i < list.ops.size(); ++i) note_op(*list.ops[i].op, {type, i});
      // Idle ops count as readers and writers too, which can only make fewer ops qualify.
      for (const auto& [position, idle] : list.idle_ops) note_op(*idle.op, {type, kNoEntry});
    }
    for (const auto group : {io.inputs(), io.outputs(), io.persistent_state()}) {
      for (const Tensor* tensor : group) {
        if (tensor) boundary_.insert(tensor);
      }
    }
    find_shared_outputs();
  }

  // Whether the op at this entry may run once, given the ops already taken.
  bool qualifies(ListType type, size_t entry, const std::unordered_set<const Op*>& taken) const {
    const RunListSet& list = lists_[type];
    const Op& op = *list.ops[entry].op;
    if (!may_prepare_constants(op)) return false;
    // An op with two entries would have to leave the lists at both places, and one without outputs
    // leaves nothing behind that could be kept.
    if (entry_counts_.at(&op) != 1 || op.num_inputs_outputs().outputs == 0) return false;
    const auto [inputs, outputs] = op.num_inputs_outputs();
    for (uint32_t i = 0; i < inputs; ++i) {
      const Tensor* input = op.get_input_output(i, true);
      // An absent input is no obstacle, while an absent output below rules the op out.
      if (input && !is_constant(*input, taken)) return false;
    }
    for (uint32_t i = 0; i < outputs; ++i) {
      const Tensor* output = op.get_input_output(i, false);
      if (!output || !is_kept_output(*output, {type, entry})) return false;
    }
    return true;
  }

 private:
  void note_op(const Op& op, Place place) {
    if (place.entry != kNoEntry) ++entry_counts_[&op];
    const auto [inputs, outputs] = op.num_inputs_outputs();
    for (uint32_t i = 0; i < inputs; ++i) {
      if (const Tensor* input = op.get_input_output(i, true)) readers_[input].push_back(place);
    }
    for (uint32_t i = 0; i < outputs; ++i) {
      if (const Tensor* output = op.get_input_output(i, false)) writers_[output].push_back(&op);
    }
  }

  // Marks every output of a flagged op that shares a byte with any other tensor that the graph knows.
  void find_shared_outputs() {
    std::vector<Extent> candidates;
    for (const auto& [tensor, writers] : writers_) {
      if (std::ranges::any_of(writers,
                              [](const Op* op) { return (op->flags() & op_flags::kPreparesConstants) != 0; })) {
        for_each_extent(*tensor, [&](Extent extent) { candidates.push_back(extent); });
      }
    }
    if (candidates.empty()) return;
    std::ranges::sort(candidates, {}, &Extent::first);
    std::vector<uintptr_t> furthest_end(candidates.size());
    uintptr_t end = 0;
    // Holds the furthest end among this candidate and all before it, since sorting by start says
    // nothing about ends. With candidates 0 to 100, 10 to 20 and 30 to 40, an extent of 50 to 60
    // misses the last two, but the stored 100 keeps the walk going back to the first, which it
    // does overlap.
    for (size_t i = 0; i < candidates.size(); ++i) furthest_end[i] = end = std::max(end, candidates[i].end);

    const auto check = [&](Extent extent) {
      // Candidates that start before the extent ends, walked back while any of them may still reach into it.
      size_t i = std::ranges::lower_bound(candidates, extent.end, {}, &Extent::first) - candidates.begin();
      while (i-- > 0 && furthest_end[i] > extent.first) {
        // Only the candidate is marked. Where both tensors are candidates, the other gets its mark
        // when this one is visited in turn. Extents of one tensor that overlap each other don't
        // count.
        if (candidates[i].end > extent.first && candidates[i].tensor != extent.tensor) {
          shared_.insert(candidates[i].tensor);
        }
      }
    };
    // One tensor may be read, written and on the boundary, and needs checking only once.
    std::unordered_set<const Tensor*> seen;
    const auto visit = [&](const Tensor* tensor) {
      if (seen.insert(tensor).second) for_each_extent(*tensor, check);
    };
    for (const auto& [tensor, places] : readers_) visit(tensor);
    for (const auto& [tensor, writers] : writers_) visit(tensor);
    for (const Tensor* tensor : boundary_) visit(tensor);
  }

  // The pool that holds every byte of the tensor, or null if there is none.
  const fa::PoolDesc* pool_of(const Tensor& tensor) const {
    const fa::PoolDesc* found = nullptr;
    bool whole = true;
    for_each_extent(tensor, [&](Extent extent) {
      // An address with a tag is not compared with pool bounds as a plain one would be, so the
      // tensor counts as lying in no pool.
      if (address_tag(reinterpret_cast<const void*>(extent.first)) != 0) whole = false;
      const auto holds = [&](const fa::PoolDesc& pool) {
        const auto base = reinterpret_cast<uintptr_t>(pool.base);
        return pool.base != nullptr && extent.first >= base && extent.end <= base + pool.size;
      };
      const auto pool = std::ranges::find_if(pools_.pools(), holds);
      // All extents must share one pool, since the callers judge the tensor by that pool's
      // properties. A tensor without extents answers null as well.
      if (pool == pools_.pools().end() || (found && found != &*pool)) {
        whole = false;
      } else {
        found = &*pool;
      }
    });
    return whole ? found : nullptr;
  }

  bool is_constant(const Tensor& tensor, const std::unordered_set<const Op*>& taken) const {
    // Boundary tensors may change between executions without any op of the graph writing them.
    if (boundary_.contains(&tensor) || tensor.layout().is_fake()) return false;
    if (const auto writers = writers_.find(&tensor); writers != writers_.end()) {
      // This lets chains be taken: if one op makes a tensor from constants and a later one reads
      // it, the second qualifies once the first is in the taken set. It works only in the order of
      // the walk, so a reader met before its writer stays in the lists.
      return writers->second.size() == 1 && taken.contains(writers->second.front());
    }
    // An empty tensor has no bytes that could change, so it needs no pool.
    if (tensor.total_storage_bytes() == 0) return true;
    if (!tensor.is_allocated()) return false;
    const fa::PoolDesc* pool = pool_of(tensor);
    return pool && pool->is_constant() && pool->has(fa::kPoolPlaced) && !pool->has(fa::kPoolWurlData) &&
           !pool->has(fa::kPoolWurlCompanion) && pool->tag == 0;
  }

  bool is_kept_output(const Tensor& tensor, Place place) const {
    if (boundary_.contains(&tensor) || shared_.contains(&tensor) || tensor.layout().is_fake()) return false;
    if (tensor.total_storage_bytes() == 0) return false;
    // With a second writer, the value made once could be overwritten and would not be made again
    // for the next execution.
    if (!tensor.is_allocated() || writers_.at(&tensor).size() != 1) return false;
    const auto read_before = [&](Place reader) {
      // A reader at or before the op in its list used to see what was there before the op wrote,
      // and would now see the prepared value. For an op at entry 5, a reader at 3 rules it out and
      // one at 7 does not. An op that reads its own output is ruled out by the equality, and an
      // idle reader because its order is unknown.
      return reader.list == place.list && (reader.entry == kNoEntry || reader.entry <= place.entry);
    };
    if (const auto readers = readers_.find(&tensor); readers != readers_.end()) {
      if (std::ranges::any_of(readers->second, read_before)) return false;
    }
    const fa::PoolDesc* pool = pool_of(tensor);
    // The output must outlast the run that made it, so the pool has to be main memory that is
    // neither persistent state nor shared between cores.
    return pool && pool->mem_class == fa::PoolClass::Main && !pool->has(fa::kPoolPersistent) &&
           !pool->has(fa::kPoolMultiCoreShared) && pool->tag == 0;
  }

  RunLists& lists_;
  const fa::RuntimeAllocator& pools_;
  std::unordered_map<const Op*, uint32_t> entry_counts_;
  std::unordered_map<const Tensor*, std::vector<Place>> readers_;
  std::unordered_map<const Tensor*, std::vector<const Op*>> writers_;
  std::unordered_set<const Tensor*> boundary_;
  std::unordered_set<const Tensor*> shared_;
};

// Drops the taken entries, and keeps their ops among the idle ones at the places that they had, for op info.
void remove_entries(RunListSet& list, const std::vector<bool>& taken) {
  std::vector<std::pair<size_t, RunListOp>> idle;
  size_t kept = 0;
  size_t position = 0;
  auto next_idle = list.idle_ops.begin();
  for (size_t i = 0; i < list.ops.size(); ++i, ++position) {
    // Positions count entries and idle ops together. With entries A, B, C and an idle X at 1,
    // taking B gives idle ops X at 1 and B at 2, while C keeps position 3. The idle ops must be in
    // order of position for this merge.
    for (; next_idle != list.idle_ops.end() && next_idle->first == position; ++next_idle, ++position) {
      idle.push_back(*next_idle);
    }
    if (taken[i]) {
      idle.emplace_back(position, list.ops[i]);
      continue;
    }
    // Compacts in place, which is sound because the write index never passes the read index. Both
    // arrays move together, as they are indexed alike.
    list.ops[kept] = list.ops[i];
    list.entries[kept] = list.entries[i];
    ++kept;
  }
  idle.insert(idle.end(), next_idle, list.idle_ops.end());
  list.idle_ops = std::move(idle);
  list.ops.resize(kept);
  list.entries.resize(kept);
  list.trace.resize(kept);
}

}  // namespace

void PreparedConstants::take_from(RunLists& lists, const fa::RuntimeAllocator& pools, const GraphIo& io,
                                  GraphHandle& graph, uint32_t graph_id) {
  graph_id_ = graph_id;
  if (debugs_ops(graph.options())) return;  // Debugging shows every op on every execution.
  if (!lists_hold_op_that_may_prepare_constants(lists)) return;
  const Survey survey(lists, pools, io);
  std::unordered_set<const Op*> taken;
  for (const ListType type : kAllLists) {
    RunListSet& list = lists[type];
    std::vector<bool> taken_here(list.entries.size());
    for (size_t i = 0; i < list.entries.size(); ++i) {
      if (!survey.qualifies(type, i, taken)) continue;
      const Checkpoint* done = list.entries[i].done;
      // Other entries may wait on this op's checkpoint, which the op will no longer count down
      // when it runs. If the count can't be settled for good, the op stays in its list. This is
      // asked last, once everything else about the op has been accepted.
      if (done && !lists.checkpoints().count_down_for_good(done)) continue;
      const Op& op = *list.ops[i].op;
      taken.insert(&op);
      taken_here[i] = true;
      // Calls are stored in the order of the walk, so an op that makes a source for another runs
      // before it.
      calls_.push_back(list.entries[i].call);
      for (uint32_t output = 0; output < op.num_inputs_outputs().outputs; ++output) {
        outputs_.push_back(op.get_input_output(output, false));
        for_each_extent(*outputs_.back(), [&](Extent extent) { made_.push_back(as_bytes(extent)); });
      }
      for (uint32_t input = 0; input < op.num_inputs_outputs().inputs; ++input) {
        if (const Tensor* tensor = op.get_input_output(input, true)) {
          for_each_extent(*tensor, [&](Extent extent) { sources_.push_back(source_in<Source>(extent, pools)); });
        }
      }
    }
    // Compacted only now that the loop is done, as the survey's indexes and those of taken_here
    // refer to the full list.
    if (std::ranges::find(taken_here, true) != taken_here.end()) remove_entries(list, taken_here);
  }
  if (calls_.empty()) return;
  KIVRA_DEBUG("graph", 1301, "%zu ops that prepare constants run once, when the graph is compiled\n", calls_.size());
  refresh(graph);
}

void PreparedConstants::refresh(GraphHandle& graph) {
  // Set before the run, so that an exception or a failed status, which is dropped here, leaves the
  // results marked for another attempt.
  stale_ = true;
  try {
    bring_up_to_date(graph);
  } catch (const std::exception&) {
    // The next execution runs them again, and fails as it would have with these ops in its lists.
  }
}

GraphStatus PreparedConstants::bring_up_to_date(GraphHandle& graph) {
  if (!stale_) return GraphStatus::Ok;
  // Old snapshots describe the sources of the previous run and must not be compared with the new
  // results.
  snapshots_taken_ = false;
  for (const CompiledOp& call : calls_) {
    ++run_count_;
    if (const GraphStatus status = call(graph, OsS()); failed(status)) return status;
  }
  // Reached only when every call has succeeded. After a failure halfway, the next attempt starts
  // again from the first call.
  stale_ = false;
  if (shared_memory_checked()) note_made();
  return GraphStatus::Ok;
}

bool PreparedConstants::made(const void* bytes, size_t size) const {
  // The range has to lie within a single output extent, as neighbouring extents are not joined
  // here.
  return std::ranges::any_of(made_,
                             [&](std::span<const std::byte> output) { return fa::lies_in(output, bytes, size); });
}

void PreparedConstants::note_made() {
  SharedMemoryLedger& ledger = SharedMemoryLedger::instance();
  const LedgerPen pen;
  // Outputs are recorded before any source is snapshotted, because a source may be the output of
  // an earlier prepared op. In the opposite order, this graph's own write would look like a later
  // change to that source.
  for (const std::span<const std::byte> output : made_) ledger.wrote(pen, output, graph_id_);
  for (Source& source : sources_) {
    // The ledger may not have met these constants yet; from now on, whatever writes them is recorded.
    ledger.adopt(pen, source.bytes, graph_id_);
    source.when_made = ledger.snapshot(source.bytes);
  }
  snapshots_taken_ = true;
}

GraphStatus PreparedConstants::check_sources() {
  // Stale results are not checked, for the ops will run again and take new snapshots.
  if (calls_.empty() || stale_ || !shared_memory_checked()) return GraphStatus::Ok;
  // The ops last ran while nothing was recorded: the ledger knows from now on.
  if (!snapshots_taken_) {
    note_made();
    return GraphStatus::Ok;
  }
  const SharedMemoryLedger& ledger = SharedMemoryLedger::instance();
  for (const Source& source : sources_) {
    const std::optional<SharedMemoryLedger::Mismatch> changed = ledger.changed_since(source.when_made, source.bytes);
    if (!changed) continue;
    return KIVRA_FAIL(GraphStatus::Failed, "graph", __LINE__,
                      "%u: constants were prepared from bytes %zu to %zu of pool %u, which %s has written since\n",
                      graph_id_, source.offset + changed->first, source.offset + changed->end, source.pool,
                      who_wrote(changed->writer).c_str());
  }
  return GraphStatus::Ok;
}

}  // namespace kivra
