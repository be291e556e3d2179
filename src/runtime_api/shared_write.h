// The one writer of memory that graphs share: weights that graphs read in place from a buffer of the caller's, which a
// patch of any of them writes, and over which a graph's output may be bound. A write finds, from the memory plans of
// the live graphs, every graph that reads those bytes, and takes their turns together with the writers' own, in the
// order of their ids, so that none of them runs while the bytes change and none sees half of a write. From inside an
// execution it only tries, as every call there does: a reader that runs, the execution's own graph included, refuses
// the write. A program runs its subgraphs one after another under a turn of its own, which ranks before theirs: the
// write takes, first and in the order of their ids, the turns of the programs that run any of its readers, so that
// none of them sees the bytes change between two of its subgraphs; one that runs around the caller refuses it. What was
// written is recorded for the readers, which catch up before they next execute, and for the ledger. A graph that a load
// adds while the write is under way, and that reads what it reaches, is registered only after it. While the write
// lasts, its writers name what it reaches (`Graph::call_writes`), for a load or a change of buffer from inside their
// call, which cannot wait for the write to end, to see it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/graph_hold.h"
#include "graph/graph_registry.h"
#include "graph/memory/weight_writes.h"
#include "platform/lock_order.h"
#include "runtime_api/graph_runners.h"

namespace kivra {

class Graph;

// Outputs may be bound over a buffer of the caller's that graphs write as they execute and read back there too (see
// `CallersBuffers`): the writer finds those graphs from the buffers that they were given, and holds them as readers.
class SharedWrite {
 public:
  // Whether the write reaches any of the bytes.
  using Reaches = std::function<bool(std::span<const std::byte>)>;

  // Takes the turns of `writers`, which outlive the write, and of every live graph that reads in place bytes that the
  // write reaches, lower ids first, and before them those of the programs that run any of the readers, with `runners`,
  // the turns of programs that the writers run under; `what` names the call in the line of a refusal. Empty, with that
  // line, where one of them cannot be had, and where it reaches what the cores of a split network pass data through.
  // Where no graph reads what it reaches, and it has one writer, it allocates nothing.
  static std::optional<SharedWrite> begin(std::span<Graph* const> writers, const Reaches& reaches, const char* what,
                                          std::span<Turn* const> runners = {});
  // For a patch of the graphs, which may write all the weights that they read in place.
  static std::optional<SharedWrite> patching(std::span<Graph* const> graphs, std::span<Turn* const> runners = {});

  // Whether any graph reads what the write reaches, or a load under way may have read it.
  bool has_readers() const { return !holds_.empty() || under_way_; }
  // What a writer must show: that the readers' turns are held.
  const ReadersTurns& turns() const { return turns_; }
  // `graph` gave the bytes new contents.
  void wrote(std::span<const std::byte> bytes, uint32_t graph) const;

 private:
  SharedWrite() = default;
  bool take_turns(std::span<Graph* const> writers, std::span<Turn* const> runners, const char* what);
  // Adds the programs that run readers that it lacks; answers how many.
  size_t hold_runners();
  std::vector<const Turn*> turns_held() const;

  std::vector<GraphHold> holds_;                              // the readers
  std::vector<std::unique_ptr<GraphRunners::Held>> runners_;  // the programs that run them
  std::optional<std::unique_lock<Turn>> only_;                // the turn of a lone writer whose write no graph reads
  std::vector<std::unique_lock<Turn>> taken_;  // or all of them, the programs' first, in the order of ids
  ReadersTurns turns_;
  // Names what the write reaches on its writers, in their turns, until it ends.
  class Named {
   public:
    Named() = default;
    Named(Named&& other) noexcept : writers_(std::exchange(other.writers_, {})) {}
    Named& operator=(Named&&) = delete;
    ~Named();
    void name(std::span<Graph* const> writers, const Reaches& reaches);

   private:
    std::span<Graph* const> writers_;
  };
  Named named_;
  // Last, so that the write has ended before the turns go.
  GraphRegistry::WriteUnderWay under_way_;
};

}  // namespace kivra
