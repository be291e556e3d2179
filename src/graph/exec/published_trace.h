// The op trace that a graph shows its readers: that of its last execution that ended, whole.
//
// An execution writes when each entry ran into buffers of its run lists' own, which only it touches, and keeps its
// start and the subgraphs that it hands over to where only it sees them. As it ends, it publishes all of that at once:
// each list's buffer changes places with the one that readers saw until then, under a lock that readers take too. So
// publishing copies nothing and holds the lock for a few stores, a reader never waits for an execution, and no reader
// sees the start of one execution beside the end of another, nor the entries of two.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ops_framework/graph_handle.h"
#include "platform/graph_status.h"
#include "platform/lock_order.h"

namespace kivra {

// When and where an entry ran.
struct EntryTrace {
  uint32_t start_cycles;
  uint32_t end_cycles;
  uint32_t thread_word;
};

// The start or the end of an execution.
struct Event {
  uint64_t cycles = 0;
  uint32_t microseconds = 0;
  std::optional<GraphStatus> status;  // of the end

  static Event now(std::optional<GraphStatus> status = std::nullopt);
};

// The moment at which a graph handed over to one of its subgraphs.
struct SubgraphMarker {
  uint32_t cycles;
  uint32_t subgraph_id;
};

using ListTraces = std::array<std::vector<EntryTrace>, kListCount>;

class PublishedTrace {
 public:
  static constexpr size_t kMaxMarkers = 2;

  // What frames one execution's entries.
  struct Frame {
    bool has_run = false;  // false before the first execution ends, and the rest is zero
    bool marks_subgraphs = false;
    Event start;
    Event end;
    std::array<SubgraphMarker, kMaxMarkers> markers{};  // those unused are zero
  };
  struct Snapshot {
    Frame frame;
    ListTraces entries;  // of each list, those that ran, in its order
  };

  // Gives the buffers that readers see the sizes of the lists' own, and forgets any trace, as the lists are compiled.
  void size_like(const std::array<size_t, kListCount>& entries);

  // For the execution under way alone: notes its start, and whether it marks the first subgraphs that it hands over
  // to, which `mark_subgraph` then does.
  void begin(bool marks_subgraphs);
  void mark_subgraph(uint32_t subgraph_id);
  // The first `ran[list]` places of `written[list]` hold the entries that ran. Each list is handed back the buffer of
  // the trace that readers saw until now, of the same size.
  void publish(GraphStatus status, const std::array<std::vector<EntryTrace>*, kListCount>& written,
               const std::array<uint32_t, kListCount>& ran);

  // A copy, of one moment.
  Snapshot read() const;
  // The same, with only the number of each list's entries.
  struct Counts {
    Frame frame;
    std::array<uint32_t, kListCount> ran;
  };
  Counts counts() const;

 private:
  // Over what readers see.
  mutable RankedMutex mutex_{LockRank::kGraphRecords, "a graph's op trace"};
  Frame shown_;
  ListTraces shown_entries_;
  std::array<uint32_t, kListCount> shown_ran_{};

  Frame writing_;
  size_t marker_count_ = 0;
};

}  // namespace kivra
