// What an execution of a graph writes, of the memory that the shared memory ledger watches or that other graphs read,
// as the graph's memory plan places the outputs of its ops. It is found once, when the graph is prepared, so that an
// op's write needs no name of its own: whatever an op puts in a spill/fill pool, or in weights read in place from a
// buffer of the caller's, is known from where its outputs lie, and not from a list of the kinds of write that the
// library thought of. Copies (a spill, a fill, a load into VTCM, a save or a restore) are still told to the ledger as
// they are queued, for they carry their source's contents along.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "graph/exec/run_lists.h"

namespace fa {
class RuntimeAllocator;
}  // namespace fa

namespace kivra {

class PlannedWrites {
 public:
  using Bytes = std::span<const std::byte>;

  // From the outputs of the ops that `lists` run, against `pools`. Call it once the ops that prepare constants are out
  // of the lists: what those make is recorded as they run.
  void take_from(const RunLists& lists, const fa::RuntimeAllocator& pools);

  // Outputs that lie in a spill/fill pool of a graph on one core, which the execution's fills read back as they read
  // back its spills. Each execution marks them as its own as it starts, as it does its slice of VTCM.
  std::span<const Bytes> in_spill_fill() const { return in_spill_fill_; }
  // Outputs that lie in weights read in place, which every graph that reads that buffer reads too: the one writer of
  // shared memory takes those graphs' turns around the execution, and records the write when it ends.
  std::span<const Bytes> read_in_place() const { return read_in_place_; }
  // Whether any of those reaches a byte of `bytes`. Asked of every reader's pools by each write, so a graph whose plan
  // places nothing there answers without a call.
  bool writes_read_in_place(Bytes bytes) const { return !read_in_place_.empty() && reaches(read_in_place_, bytes); }

 private:
  static bool reaches(std::span<const Bytes> written, Bytes bytes);

  std::vector<Bytes> in_spill_fill_;
  std::vector<Bytes> read_in_place_;
};

}  // namespace kivra
