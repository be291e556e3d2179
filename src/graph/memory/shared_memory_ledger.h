// Memory that more than one graph can reach: the VTCM, spill/fill and save buffers, weights read in place from a
// buffer of the caller's, and the constants prepared from them. Wherever the library skips work or reads bytes back
// because it believes that such memory still holds what a graph put there (a load of weights kept in VTCM, a fill, the
// restore after a yield, constants prepared before), the belief can be wrong in ways that give another graph's bytes
// and answer 0. Where shared memory is checked, this ledger keeps, for every range of it that a graph wrote, which
// graph wrote it, in which of its executions, and what the bytes are: each write makes new contents, and a copy carries
// the contents of its source along, so that a load that was skipped can be compared with the copy that it stands for.
// Every read that relies on earlier contents asks the ledger first, and the execution fails where it answers no.
//
// The ledger knows only what the library wrote; bytes that somebody changed behind its back are the business of the
// comparisons that go with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/lock_order.h"

namespace kivra {

// On in builds made with VREK_CHECK_SHARED_MEMORY, or where the process starts with VREK_CHECK_SHARED_MEMORY=1; tests
// may turn it on and off. What happens while it is off is not recorded: turned on again, the ledger may miss a fault of
// that time, and it knows weights kept in VTCM meanwhile only once they are loaded again.
bool shared_memory_checked();
void check_shared_memory(bool on);

// The graph that stands for whoever is not a graph: a client of the VTCM outside the library, or the caller.
inline constexpr uint32_t kNoGraph = 0;
// "graph 7", or what stands for kNoGraph, for the lines that name who wrote bytes.
std::string who_wrote(uint32_t writer);

// What a record of a write must show: that it comes from a writer that knows who reads those bytes and that none of
// them runs meanwhile. Only those writers make one: the one writer of memory that graphs share, whose token of the
// readers' turns is one (`ReadersTurns`); an execution's writer of its VTCM, of what its plan has its ops
// write and of its spills, fills and saves (`ExecutionWrites`); the VTCM's reservation, which records that a client
// outside the library had it; and a graph's prepared constants, made in its own memory under its turn.
class LedgerPen {
  friend class ExecutionWrites;
  friend class PreparedConstants;
  friend class VtcmReq;
  friend class VtcmCacheInstance;
  friend struct LedgerPenForTests;  // defined by the tests of the ledger itself

 protected:
  LedgerPen() = default;
};

class SharedMemoryLedger {
 public:
  static SharedMemoryLedger& instance();

  // The number of a new execution, by which its spills and saves are known. Never 0.
  static uint64_t begin_run();

  // Where a check fails: the first bytes that are not what the reader expects, counted from the start of the range it
  // asked about, and the graph that wrote them last (kNoGraph for bytes that nobody in the library wrote).
  struct Mismatch {
    size_t first;
    size_t end;
    uint32_t writer;
  };

  // The bytes of a range as they are now, to be compared later.
  struct Snapshot {
    struct Piece {
      uintptr_t begin;
      uintptr_t end;
      uint64_t contents;
      uint64_t origin;
    };
    std::vector<Piece> pieces;
  };

  // `graph` gave the bytes new contents, in execution `run` or, as 0, outside any.
  void wrote(const LedgerPen& pen, std::span<const std::byte> bytes, uint32_t graph, uint64_t run = 0);
  // The same for those of the bytes that nobody wrote yet: a graph's constants, which other graphs may have recorded.
  void adopt(const LedgerPen& pen, std::span<const std::byte> bytes, uint32_t graph);
  // Execution `run` of `graph` copied `bytes` from `from` to `to`; what the ledger knows of no one is new contents.
  void copied(const LedgerPen& pen, const std::byte* to, const std::byte* from, size_t bytes, uint32_t graph,
              uint64_t run);
  // The memory is given back and may be anybody's next.
  void forget(std::span<const std::byte> bytes);

  // Whether `to` holds what a copy from `from` would put there now.
  std::optional<Mismatch> differs(const std::byte* to, const std::byte* from, size_t bytes) const;
  // Whether execution `run` wrote every byte.
  std::optional<Mismatch> not_written_in(std::span<const std::byte> bytes, uint64_t run) const;
  Snapshot snapshot(std::span<const std::byte> bytes) const;
  // Whether the bytes of the snapshot have been given other contents since it was taken.
  std::optional<Mismatch> changed_since(const Snapshot& snapshot, std::span<const std::byte> bytes) const;

 private:
  struct Segment {
    uintptr_t end;
    uint32_t writer;
    uint64_t run;
    uint64_t contents;
    uint64_t origin;  // where `begin` lies in the contents
  };
  using Segments = std::pmr::map<uintptr_t, Segment>;
  // What a copy or an adoption is about to insert, or what a comparison expects: the bytes from `begin` on.
  struct Piece {
    uintptr_t begin;
    Segment segment;
    bool known;
  };

  // Splits the segment that straddles `at`, if any.
  void split(uintptr_t at);
  // Removes every segment inside [begin, end), having split those that reach past either end.
  void clear_range(uintptr_t begin, uintptr_t end);
  uint64_t new_contents() { return ++contents_made_; }
  // Visits [begin, end) in pieces, each wholly inside one segment or in none (null).
  template <typename Visit>
  void walk(uintptr_t begin, uintptr_t end, Visit visit) const;

  mutable RankedMutex mutex_{LockRank::kLeaf, "shared memory ledger"};
  // Segments come and go with every execution; their memory is used again, so that an execution that the ledger
  // watches allocates nothing once it has run before.
  std::pmr::unsynchronized_pool_resource memory_;
  Segments segments_{&memory_};
  mutable std::pmr::vector<Piece> pieces_{&memory_};
  uint64_t contents_made_ = 0;
};

}  // namespace kivra
