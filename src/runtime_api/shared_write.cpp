/*
 * Takes every turn that a write to shared memory needs, and gives them back when the write object
 * goes. It gathers the readers and the programs that run them, takes the turns in one fixed order,
 * then looks again, and starts over if either set has grown. Only when nothing new turns up are
 * the writers marked with what the write reaches.
 */
#include "runtime_api/shared_write.h"

#include <algorithm>
#include <iterator>

#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "graph/memory/callers_buffers.h"
#include "runtime_api/api_support.h"

namespace kivra {

// Needs at least one writer, since the refusal names the first.
std::optional<SharedWrite> SharedWrite::begin(std::span<Graph* const> writers, const Reaches& reaches, const char* what,
                                              std::span<Turn* const> runners) {
  if (const std::optional<uint32_t> core = CallersBuffers::core_of_network(reaches)) {
    return KIVRA_FAIL(std::nullopt, kApiSource, __LINE__,
                      "%s of graph %u refused: it would write memory through which graph %u, a core of a split "
                      "network, passes data to the others\n",
                      what, writers[0]->id(), *core);
  }
  SharedWrite write;
  GraphRegistry& registry = GraphRegistry::instance();
  registry.hold_buffer_users(reaches, write.holds_);
  registry.hold_readers(reaches, write.holds_);
  // A graph that reads the bytes and was loaded, or given them as a buffer that it writes, while the turns were taken,
  // or a program that runs one of the readers and whose load ended meanwhile, has them taken again, with its own.
  do {
    // Turns are given back before each new attempt, because a newly found graph may rank before
    // one already held. The holds stay, so each pass adds to the same set.
    write.only_.reset();
    write.taken_.clear();
    write.hold_runners();
    if (!write.take_turns(writers, runners, what)) return std::nullopt;
  } while (write.hold_runners() != 0 ||
           registry.hold_readers(
               reaches, write.holds_, [&] { return write.turns_held(); }, write.under_way_) != 0);
  write.named_.name(writers, reaches);
  return write;
}

// Keeps the span, not a copy, so the array behind it must last as long as the write.
void SharedWrite::Named::name(std::span<Graph* const> writers, const Reaches& reaches) {
  writers_ = writers;
  for (Graph* writer : writers_) writer->call_writes() = reaches;
}

// A moved-from object has an empty span, so only the final owner clears the names.
SharedWrite::Named::~Named() {
  for (Graph* writer : writers_) writer->call_writes() = nullptr;
}

// With no readers, or no installed runners, nothing is added and the answer is zero.
size_t SharedWrite::hold_runners() {
  if (holds_.empty()) return 0;
  GraphRunners* const runners = GraphRunners::installed();
  return runners != nullptr ? runners->hold_runners(holds_, runners_) : 0;
}

bool SharedWrite::take_turns(std::span<Graph* const> writers, std::span<Turn* const> runners, const char* what) {
  if (writers.size() == 1 && holds_.empty() && runners.empty()) {
    only_ = take_turn(*writers[0], what);
    return only_.has_value();
  }
  std::vector<Turn*> programs(runners.begin(), runners.end());
  for (const auto& runner : runners_) programs.push_back(&runner->turn());
  std::ranges::sort(programs, {}, &Turn::key);
  const auto same_program = std::ranges::unique(programs);
  programs.erase(same_program.begin(), same_program.end());
  for (Turn* program : programs) {
    std::optional<std::unique_lock<Turn>> turn =
        take_turn(*program, what, "program", static_cast<uint32_t>(program->key()), __LINE__);
    if (!turn) return false;
    taken_.push_back(*std::move(turn));
  }
  // A writer may be among the readers too, and its turn must be taken once. Writers 5 and 2 with
  // readers 2 and 9 sort to 2, 2, 5, 9 and become 2, 5, 9. The programs above are merged likewise.
  std::vector<Graph*> graphs(writers.begin(), writers.end());
  for (const GraphHold& hold : holds_) graphs.push_back(hold.get());
  std::ranges::sort(graphs, {}, &Graph::id);
  const auto repeated = std::ranges::unique(graphs);
  graphs.erase(repeated.begin(), repeated.end());
  for (Graph* graph : graphs) {
    std::optional<std::unique_lock<Turn>> turn = take_turn(*graph, what);
    if (!turn) return false;
    taken_.push_back(*std::move(turn));
  }
  return true;
}

std::vector<const Turn*> SharedWrite::turns_held() const {
  std::vector<const Turn*> turns;
  if (only_) turns.push_back(only_->mutex());
  for (const std::unique_lock<Turn>& turn : taken_) turns.push_back(turn.mutex());
  return turns;
}

// Counts the whole of each graph's in-place pools as reached, however little the patch changes, so
// a graph that overlaps any part of them is a reader.
std::optional<SharedWrite> SharedWrite::patching(std::span<Graph* const> graphs, std::span<Turn* const> runners) {
  std::vector<std::span<const std::byte>> weights;
  for (const Graph* graph : graphs) {
    std::ranges::copy(GraphRegistry::pools_read_in_place(*graph), std::back_inserter(weights));
  }
  // Its writers keep it for as long as the write lasts.
  const Reaches reaches = [weights = std::move(weights)](std::span<const std::byte> bytes) {
    return std::ranges::any_of(weights, [&](std::span<const std::byte> written) { return overlap(written, bytes); });
  };
  return begin(graphs, reaches, "Patch", runners);
}

void SharedWrite::wrote(std::span<const std::byte> bytes, uint32_t graph) const {
  WeightWrites::record(bytes, graph, turns_);
}

}  // namespace kivra
