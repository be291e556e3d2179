/*
 * Makes one answer out of the answers of a program's subgraphs. enter resolves the handle, and its
 * empty result tells the caller to take the plain route. walk visits the subgraphs in order and
 * decides when a failure ends the visit; add_up and concatenate are built on it, one summing up to
 * two numbers, the other laying records end to end in the caller's room. The rule passed in
 * supplies the log texts and, for walk, the failure policy.
 */
#include "runtime_api/programs/combining.h"

#include <vector>

#include "platform/api_log.h"

namespace kivra::gpe {
namespace {

// `step` is empty, or ends in a space.
int32_t complain(const Wording& wording, uint32_t index, const char* step, int32_t status) {
  // A wording with neither kind of complaint logs nothing. The status comes back unchanged in each
  // case, so that a caller can log and return in one statement.
  if (wording.complaint == Complaint::Plain) {
    API_ERROR("gpe_%s: failed on subgraph with result=%d\n", wording.name, status);
  } else if (wording.complaint == Complaint::Indexed) {
    API_ERROR("gpe_%s: subgraph[%u] %sfailed with result=%d\n", wording.name, index, step, status);
  }
  return status;
}

void log_totals(const Wording& wording, Labels labels, Totals totals) {
  if (labels[1] != nullptr) {
    API_VERBOSE("gpe_%s: total %s=%" PRIu64 " %s=%" PRIu64 "\n", wording.name, labels[0], totals[0], labels[1],
                totals[1]);
  } else if (labels[0] != nullptr) {
    API_VERBOSE("gpe_%s: total %s=%" PRIu64 "\n", wording.name, labels[0], totals[0]);
  }
}

// Both counts have to fit behind what is already placed: 3 records at offset 6 do not fit a
// capacity of 8. A rule without overflow texts refuses silently.
bool has_room(const Concatenation& rule, uint32_t index, Counts offsets, Counts counts, Counts capacities) {
  if (range_fits(offsets[0], counts[0], capacities[0]) && range_fits(offsets[1], counts[1], capacities[1])) return true;
  if (rule.overflow[0] == nullptr) return false;
  return API_FAIL(false, "gpe_%s: subgraph[%u] offset+%s=%u exceeds %s=%u\n", rule.wording.name, index,
                  rule.overflow[0], offsets[0] + counts[0], rule.overflow[1], capacities[0]);
}

}  // namespace

void log_fallback(const char* name) {
  API_VERBOSE("gpe_%s: not a GPE program, falling back to velkor_nn_%s\n", name, name);
}

ProgramHold enter(const Wording& wording, VelkorNNGraph* handle) {
  if (wording.greeting == Greeting::CalledAndFound) API_VERBOSE("gpe_%s called\n", wording.name);
  ProgramHold program = GPEProgram::from_handle(handle);
  if (program == nullptr) {
    if (wording.fallback == Fallback::Logged) log_fallback(wording.name);
  } else if (wording.greeting == Greeting::Id) {
    API_VERBOSE("gpe_%s: program_id=%u\n", wording.name, program->id());
  } else if (wording.greeting != Greeting::None) {
    API_VERBOSE("gpe_%s: GPE program found, program_id=%u\n", wording.name, program->id());
  }
  return program;
}

// A status equal to `passes_over` does not end the walk, and is answered only if no other failure
// follows. With `passes_over` 3 and results 3, 5, 7, the walk goes past the 3, replaces it by 5
// and stops there; if it goes on after failures, the 7 is visited too but the answer stays 5.
int32_t walk(const Each& rule, const GPEProgram& program, const Visit& visit) {
  int32_t first_failure = 0;
  // The index counts the nodes visited, from 0, and is not the node's id.
  for (uint32_t index = 0; const CFG::Node& node : program.nodes_with_graphs()) {
    if (const int32_t status = visit(node.graph(), index)) {
      complain(rule.wording, index, "", status);
      if (first_failure == 0 || first_failure == rule.passes_over) first_failure = status;
      if (!rule.goes_on_after_failure && status != rule.passes_over) break;
    }
    ++index;
  }
  return first_failure;
}

// The totals are local and end in the log, so whatever else is to come of the parts, `add_part`
// has to store itself. A part that fails is not added, and after a failure no total is logged.
int32_t add_up(const Sum& rule, const GPEProgram& program, const AddPart& add_part) {
  const char* const name = rule.wording.name;
  if (rule.each_part) API_VERBOSE("gpe_%s: num_subgraphs=%u\n", name, program.subgraph_count());
  Totals totals{};
  const auto visit = [&](VelkorNNGraph* subgraph, uint32_t index) {
    Totals part{};
    if (const int32_t status = add_part(subgraph, part)) return status;
    if (rule.each_part) API_VERBOSE("gpe_%s: subgraph[%u] %s=%" PRIu64 "\n", name, index, rule.each_part, part[0]);
    totals = {totals[0] + part[0], totals[1] + part[1]};
    return 0;
  };
  // std::ref hands the lambda over by reference, without a copy.
  if (const int32_t status = walk({rule.wording}, program, std::ref(visit))) return status;
  log_totals(rule.wording, rule.totals, totals);
  return 0;
}

// Every subgraph is counted before any is fetched, so that a read that does not fit writes nothing and, where it
// would clear what it reads, clears nothing.
int32_t concatenate(const Concatenation& rule, VelkorNNGraph* handle, Counts capacities, const CountRecords& count,
                    const FetchRecords& fetch) {
  const ProgramHold program = enter(rule.wording, handle);
  // No program: the one graph gets the whole capacity, from offset zero.
  if (program == nullptr) return fetch(handle, {}, capacities);

  const char* const name = rule.wording.name;
  if (rule.each_part) {
    API_VERBOSE("gpe_%s: num_subgraphs=%u, num_%s=%u\n", name, program->subgraph_count(), rule.each_part,
                capacities[0]);
  }
  std::vector<Counts> parts;
  Counts offsets{};
  const auto count_part = [&](VelkorNNGraph* subgraph, uint32_t index) {
    // Added before the count is asked for, so that entry i belongs to subgraph i. The second walk
    // relies on that and on visiting in the same order.
    Counts& counts = parts.emplace_back();
    if (const int32_t status = count(subgraph, counts)) return complain(rule.wording, index, "get_size ", status);
    if (rule.each_part) {
      API_VERBOSE("gpe_%s: subgraph[%u] %s=%u offset=%u\n", name, index, rule.each_part, counts[0], offsets[0]);
    }
    // With a capacity of 8, counts of 3 and 4 are placed at offsets 0 and 3; a third count of 2
    // would end at 9 and fails here, before anything is fetched.
    if (!has_room(rule, index, offsets, counts, capacities)) return kApiFailure;
    offsets = {offsets[0] + counts[0], offsets[1] + counts[1]};
    return 0;
  };
  if (const int32_t status = walk({{name, Greeting::None}}, *program, std::ref(count_part))) return status;

  // The first walk has left the offsets at the totals, so they start over for the fetch.
  offsets = {};
  const auto fetch_part = [&](VelkorNNGraph* subgraph, uint32_t index) {
    const Counts counts = parts[index];
    if (counts == Counts{}) return 0;  // A graph takes it for an error to be asked for an empty trace.
    // The subgraph is given its own count as its room, not the caller's whole capacity, so that
    // its share ends where the next one begins.
    if (const int32_t status = fetch(subgraph, offsets, counts)) {
      return complain(rule.wording, index, "get_info ", status);
    }
    offsets = {offsets[0] + counts[0], offsets[1] + counts[1]};
    return 0;
  };
  if (const int32_t status = walk({{name, Greeting::None}}, *program, std::ref(fetch_part))) return status;
  // By now the offsets have moved past every part and equal the totals.
  log_totals(rule.wording, rule.totals, {offsets[0], offsets[1]});
  return 0;
}

}  // namespace kivra::gpe
