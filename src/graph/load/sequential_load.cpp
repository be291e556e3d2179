/*
 * Reads op records one by one into run lists that were sized beforehand, and compiles them in
 * ranges. With a worker, ranges are posted while reading goes on; without one, everything is
 * compiled after the last record. Errors and a called-off load both go through the reader's error,
 * which ends the reading loop. The lists are cut to their real length only at the end, once the
 * worker has caught up.
 */
#include "graph/load/sequential_load.h"

#include <algorithm>
#include <memory>

#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "graph/load/init_worker.h"
#include "graph/runtime_ops/slice_dispatch_op.h"
#include "platform/log.h"
#include "tensors/serial/deserz.h"

namespace kivra {
namespace {

constexpr char kSource[] = "graph";

constexpr uint32_t kMinRecordWords = 4;
constexpr uint32_t kRecordsBetweenHandovers = 8;
constexpr size_t kMinCompileBatch = 101;

class SequentialLoad {
 public:
  SequentialLoad(RunListContext& context, Deserz& reader, const RunListHeader& header)
      : graph_(context.graph),
        lists_(graph_.executor().run_lists()),
        reader_(reader),
        header_(header),
        records_(context, reader, make_room()) {
    lists_.compile_init();
    if (header.total_ops >= kMinCompileBatch && !debugs_ops(graph_.options())) {
      worker_ = create_init_worker_thread(lists_);
    }
  }

  void run() {
    using enum RunListReader::Placement;
    for (uint32_t i = 0; i < header_.total_ops && reader_.error() == nullptr; ++i) {
      records_.read_record(i < header_.unplaced_ops ? Unplaced : Placed);
      // Checked after every eighth record only. If each record placed one op in the same list, the
      // first post would come at `i` = 104 with ops 0 to 104, and the next at `i` = 208 with ops
      // 105 to 208.
      if (worker_ && i % kRecordsBetweenHandovers == 0) compile_batches(kMinCompileBatch);
    }
    if (reader_.error() != nullptr) return;
    records_.finish();
    // A minimum of 1 takes whatever is left in each list and still skips lists with nothing new.
    compile_batches(1);
    // The worker may still be compiling posted ranges, so it must be done before the lists are
    // resized.
    if (worker_) worker_->sync();
    for (const ListType list : kAllLists) {
      lists_[list].ops.resize(records_.placed(list));
      KIVRA_DEBUG(kSource, 3221, "runlist %d size %zu\n", static_cast<int>(list), records_.placed(list));
    }
  }

 private:
  RunListReader::Room make_room() {
    constexpr const char* kNames[] = {"runlist", "vecnlist", "matrix list", "eltlist"};
    constexpr size_t kMostThreadsOfAKind = 8;
    const size_t exclusive_ops = graph_.traits().exclusive_op_count;

    RunListReader::Room room;
    for (size_t i = 0; i < kListCount; ++i) {
      const size_t threads = kAllLists[i] == ListType::Main ? 1 : kMostThreadsOfAKind;
      std::vector<RunListOp>& ops = lists_[kAllLists[i]].ops;
      // An upper bound, as the lists are not resized again until all is read and compiled. For
      // example, 100 ops, 5 extra entries and 2 exclusive ops make 107 in the main list, but 121
      // in any other, where each exclusive op counts 8 times.
      ops.resize(header_.ops[i] + header_.extra_entries[i] + exclusive_ops * threads);
      room[i] = ops;
      KIVRA_DEBUG(kSource, 3738 + i, "%s size %zu\n", kNames[i], ops.size());
    }
    return room;
  }

  // Compiles, or hands to the worker, each list's new ops if there are at least `min_ops` of them.
  void compile_batches(size_t min_ops) {
    for (const ListType list : kAllLists) {
      size_t& first = compiled_[static_cast<size_t>(list)];
      const size_t end = records_.placed(list);
      if (end - first < min_ops || reader_.error() != nullptr) continue;
      if (notice_init_abort(graph_)) return reader_.fail("graph_init_aborted");
      if (worker_) {
        worker_->post_compile(list, static_cast<uint32_t>(first), static_cast<uint32_t>(end));
      } else {
        lists_.compile(list, first, end);
      }
      // The next range starts where this one ended, so no op is compiled twice.
      first = end;
    }
  }

  Graph& graph_;
  RunLists& lists_;
  Deserz& reader_;
  const RunListHeader& header_;
  // Its initializer calls `make_room`, which uses the graph, the lists and the header, so those
  // must be declared before it.
  RunListReader records_;
  std::array<size_t, kListCount> compiled_ = {};
  std::unique_ptr<OSInitWorkerThread> worker_;
};

}  // namespace

RunListHeader RunListHeader::read(WordStream& stream, const AuxListSizes& sizes) {
  const auto [total, main, vector] = stream.read_words<3>();
  // Ties the op count to the words really present before any list is sized by it. The 64-bit
  // product cannot wrap.
  stream.require_words(uint64_t{total} * kMinRecordWords);
  const uint64_t placed = uint64_t{main} + vector + sizes.matrix_ops + sizes.fennor_ops;
  if (placed > total) throw deser_error("runlist accounting");

  // These caps keep the extra entries in proportion to the op count, however large the numbers in
  // `sizes` are. A total of 100 ops allows 6 + 17 = 23 preloads.
  const size_t most_preloads = total / 16 + 17;
  const size_t most_slices = size_t{total} * SliceDispatchOp::kMaxSlices;
  return {.total_ops = total,
          .unplaced_ops = static_cast<uint32_t>(total - placed),
          .ops = {main, vector, sizes.matrix_ops, sizes.fennor_ops},
          .extra_entries = {most_preloads, 1 + std::min<size_t>(sizes.extra_vector_entries, most_slices), 0,
                            std::min<size_t>(sizes.extra_fennor_entries, most_slices)}};
}

void deserialize_runlist(RunListContext& context, Deserz& reader, const RunListHeader& header) {
  SequentialLoad(context, reader, header).run();
}

bool notice_init_abort(Graph& graph) {
  if (!GraphRegistry::instance().is_init_aborted(graph.id())) return false;
  KIVRA_INFO(kSource, 4330, "[InitAbort] Init abort triggered\n");
  graph.set_state(GraphState::InitAborted);
  return true;
}

}  // namespace kivra
