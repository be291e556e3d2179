/*
 * Converts an executor's published trace and its run lists into the flat records that the host
 * reads. The trace functions share one walk, which yields the start event, each list's entries and
 * the markers; the caller adds the end event itself. The op information comes from the run lists
 * instead, with idle ops merged back in and unreported ones dropped. `optrace_size` and
 * `get_num_opinfos` tell how much room the matching calls need.
 */
#include "graph/op_trace.h"

#include <algorithm>
#include <vector>

#include "graph/exec/executor.h"
#include "graph/runtime_ops/slice_dispatch_op.h"
#include "options/graph_options.h"
#include "platform/log.h"

namespace kivra {
namespace {

static_assert(sizeof(traceevent) == 40 && sizeof(opinfo) == 24);

constexpr size_t kFrameEvents = 2;  // the start and the end
constexpr uint64_t kNoOpId = 1;
constexpr uint32_t kMarkerWord = 2;
constexpr uint32_t kCyclesPerPacket = 2;

// Readers of a trace take a word of 0 to mean that there is no op.
uint32_t address_word(const void* address) {
  // Only the low 32 bits of the address are kept, and these can be 0 for a valid pointer, hence
  // the minimum of 1.
  return std::max<uint32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)), 1);
}

// The op that does an entry's work.
const Op& working_op(const Op& op) {
  const auto* dispatch = dynamic_cast<const SliceDispatchOp*>(&op);
  return dispatch ? dispatch->target() : op;
}

bool is_reported(const Op& op) { return (op.flags() & op_flags::kHidden) == 0 && !op.is_const(); }

// A frame event has no op, so its fields carry other things: the 64-bit cycle count is split, high
// word in `start_cycles` and low word in `end_cycles`, and `thread` holds microseconds.
// 0x100000005 cycles become 1 and 5. If the event has a status, that replaces the low word.
traceevent frame_event(const Event& event) {
  traceevent converted{};
  converted.start_cycles = static_cast<uint32_t>(event.cycles >> 32);
  converted.end_cycles = event.status ? static_cast<uint32_t>(*event.status) : static_cast<uint32_t>(event.cycles);
  converted.thread = event.microseconds;
  converted.op_id = kNoOpId;
  return converted;
}

traceevent marker_event(const SubgraphMarker& marker) {
  traceevent converted{};
  converted.op_id = kNoOpId;
  // An unused marker place still yields an event, with zero times and the id that stands for no
  // op.
  if (marker.subgraph_id == 0) return converted;

  converted.start_cycles = marker.cycles;
  converted.end_cycles = marker.cycles + 1;
  converted.function = converted.op_class = kMarkerWord;
  converted.op_id = marker.subgraph_id;
  return converted;
}

// Packets are not counted for each entry, but taken at their nominal rate.
traceevent entry_event(const EntryTrace& trace, const RunListOp& op) {
  traceevent converted{};
  converted.start_cycles = trace.start_cycles;
  converted.end_cycles = trace.end_cycles;
  converted.start_packets = trace.start_cycles / kCyclesPerPacket;
  // An entry from cycle 1000 to 1600 gets packets 500 to 800.
  converted.end_packets = converted.start_packets + (trace.end_cycles - trace.start_cycles) / kCyclesPerPacket;
  converted.thread = trace.thread_word;
  // An unreported op keeps its times but leaves its id, class and function at 0, so the entry
  // still accounts for the time spent.
  if (!is_reported(*op.op)) return converted;

  converted.op_class = op.class_name ? address_word(op.class_name) : 0;
  if (op.id == 0) {
    // Without an id of its own, the op is identified by its address, and `function` stays 0.
    converted.op_id = address_word(op.op);
  } else {
    converted.op_id = op.id;
    converted.function = address_word(working_op(*op.op).execute_address());
  }
  return converted;
}

// Every op that the host is told of, in the order in which it was loaded.
std::vector<RunListOp> reported_ops(const RunLists& lists) {
  std::vector<RunListOp> all;
  for (const ListType type : kAllLists) {
    const size_t first = all.size();
    auto busy = lists[type].ops.begin();
    for (const auto& [position, idle] : lists[type].idle_ops) {
      while (all.size() < first + position) all.push_back(*busy++);
      all.push_back(idle);
    }
    all.insert(all.end(), busy, lists[type].ops.end());
  }
  // Unreported ops go only after the merge, because the positions count them as well.
  std::erase_if(all, [](const RunListOp& op) { return !is_reported(*op.op); });
  return all;
}

// The markers' places, before the first execution, are there if the options ask for markers now.
bool marks_subgraphs(const Executor& executor, const PublishedTrace::Frame& frame) {
  return frame.has_run ? frame.marks_subgraphs : executor.options().enable_daxelcore_optrace;
}

// The start event, then each list's entries, with the markers after the main list's.
template <typename Append>
void append_all_but_end(const Executor& executor, const PublishedTrace::Snapshot& trace, Append append) {
  append(frame_event(trace.frame.start));
  for (const ListType type : kAllLists) {
    const std::vector<EntryTrace>& entries = trace.entries[static_cast<size_t>(type)];
    const std::vector<RunListOp>& ops = executor.run_lists()[type].ops;
    // Entry i of the trace belongs to op i of the list, so a list must not have fewer ops than
    // traced entries.
    for (size_t i = 0; i < entries.size(); ++i) append(entry_event(entries[i], ops[i]));
    if (type == ListType::Main && marks_subgraphs(executor, trace.frame)) {
      for (const SubgraphMarker& marker : trace.frame.markers) append(marker_event(marker));
    }
  }
}

}  // namespace

size_t optrace_size(const Executor& executor) {
  const PublishedTrace::Counts trace = executor.run_lists().trace().counts();
  size_t size = kFrameEvents;
  for (const ListType type : kAllLists) {
    // Once a run has been published, the entries that ran are counted; before that, the full lists
    // serve as an upper bound. After a run with 10 entries in one list, 4 in another and no
    // markers, the size is 2 + 14 = 16.
    size += trace.frame.has_run ? trace.ran[static_cast<size_t>(type)] : executor.run_lists()[type].entries.size();
  }
  if (!trace.frame.has_run || marks_subgraphs(executor, trace.frame)) size += PublishedTrace::kMaxMarkers;
  return size;
}

size_t optrace_get(const Executor& executor, std::span<traceevent> events) {
  if (events.size() < kFrameEvents) return KIVRA_FAIL(0u, "graph", 1078, "Optrace buffer size is too small.\n");

  const PublishedTrace::Snapshot trace = executor.run_lists().trace().read();
  size_t count = 0;
  append_all_but_end(executor, trace, [&](const traceevent& event) {
    // The last slot stays reserved for the end event. A buffer of 5 takes the start event, the
    // next three and the end event, however long the trace is.
    if (count + 1 < events.size()) events[count++] = event;
  });
  events[count++] = frame_event(trace.frame.end);
  return count;
}

void optrace_take(const Executor& executor, std::vector<traceevent>& events) {
  const PublishedTrace::Snapshot trace = executor.run_lists().trace().read();
  append_all_but_end(executor, trace, [&](const traceevent& event) { events.push_back(event); });
  events.push_back(frame_event(trace.frame.end));
}

size_t get_num_opinfos(const Executor& executor) { return reported_ops(executor.run_lists()).size(); }

void get_opinfo_data(const Executor& executor, std::span<opinfo> infos) {
  const std::vector<RunListOp> ops = reported_ops(executor.run_lists());
  // The order matches the ops counted by `get_num_opinfos`; a shorter span gets the first ones.
  // For a dispatched op, the id and checkpoints are the entry's, while the flags are those of the
  // op it dispatches to.
  for (size_t i = 0; i < std::min(ops.size(), infos.size()); ++i) {
    infos[i].op_id = ops[i].id;
    infos[i].gate_checkpoint = static_cast<uint32_t>(ops[i].gate);
    infos[i].done_checkpoint = static_cast<uint32_t>(ops[i].done);
    infos[i].flags = working_op(*ops[i].op).flags();
  }
}

}  // namespace kivra
