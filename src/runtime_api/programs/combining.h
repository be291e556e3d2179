// How a function of one graph becomes a function of a program. Each kind of rule is a type, and combining_rules.h is
// the table that gives every such function its rule and its log lines. For a plain graph, `combine` just calls through.
#pragma once

#include <array>
#include <functional>

#include "runtime_api/api_support.h"
#include "runtime_api/programs/program.h"

namespace kivra::gpe {

// What a function logs when it is given a program, and when a subgraph fails.
enum class Greeting { None, Id, Found, CalledAndFound };
enum class Complaint { None, Plain, Indexed };
enum class Fallback { Logged, Silent };

struct Wording {
  const char* name;  // Without its prefix.
  Greeting greeting;
  Complaint complaint = Complaint::None;
  Fallback fallback = Fallback::Logged;
};

// The names of up to two figures, and their values.
using Labels = std::array<const char*, 2>;
using Totals = std::array<uint64_t, 2>;
using Counts = std::array<uint32_t, 2>;

// Calls the subgraphs in chain order, and answers the first failure. One whose answer is `passes_over` does not stop
// the walk, and is answered only where no other failure follows.
struct Each {
  Wording wording;
  bool goes_on_after_failure = false;
  int32_t passes_over = 0;
};

// Adds their values up. A failure leaves the sum so far.
struct Sum {
  Wording wording;
  Labels totals = {};
  const char* each_part = nullptr;
};

// Lays their records end to end, and refuses the first subgraph whose records do not fit.
struct Concatenation {
  Wording wording;
  Labels totals = {};
  Labels overflow = {};  // The records, and the capacity.
  const char* each_part = nullptr;
};

// The program behind a handle, held, or an empty hold. Logs which it is.
ProgramHold enter(const Wording& wording, VelkorNNGraph* handle);
void log_fallback(const char* name);

using Visit = std::function<int32_t(VelkorNNGraph* subgraph, uint32_t index)>;
int32_t walk(const Each& rule, const GPEProgram& program, const Visit& visit);

using AddPart = std::function<int32_t(VelkorNNGraph* subgraph, Totals& part)>;
int32_t add_up(const Sum& rule, const GPEProgram& program, const AddPart& add_part);

// `function` is called as function(env, graph, arguments...).
template <typename Function, typename... Arguments>
int32_t combine(const Each& rule, Function function, velkor_nn_env_t env, VelkorNNGraph* handle,
                Arguments... arguments) {
  if (!no_env_or_open(env)) return kApiFailure;
  const ProgramHold program = enter(rule.wording, handle);
  const auto call = [&](VelkorNNGraph* graph, uint32_t) { return function(env, graph, arguments...); };
  return program != nullptr ? walk(rule, *program, std::ref(call)) : call(handle, 0);
}

template <typename Function, typename... Values>
int32_t combine(const Sum& rule, Function function, velkor_nn_env_t env, VelkorNNGraph* handle, Values*... sums) {
  if (!no_env_or_open(env)) return kApiFailure;
  const ProgramHold program = enter(rule.wording, handle);
  if (program == nullptr) return function(env, handle, sums...);
  if (!(has_room(sums) && ...)) return kApiFailure;

  ((*sums = 0), ...);
  const auto add_part = [&](VelkorNNGraph* subgraph, Totals& part) {
    const auto ask = [&](Values... values) {
      if (const int32_t status = function(env, subgraph, &values...)) return status;
      ((*sums += values), ...);
      part = {values...};
      return 0;
    };
    return ask(Values{0}...);
  };
  return add_up(rule, *program, std::ref(add_part));
}

// For up to two kinds of record at once. `fetch` is told how many of each the earlier subgraphs have written.
using CountRecords = std::function<int32_t(VelkorNNGraph* graph, Counts& counts)>;
using FetchRecords = std::function<int32_t(VelkorNNGraph* graph, Counts offsets, Counts counts)>;
int32_t concatenate(const Concatenation& rule, VelkorNNGraph* handle, Counts capacities, const CountRecords& count,
                    const FetchRecords& fetch);

template <typename Count, typename Fetch, typename Record>
int32_t combine(const Concatenation& rule, Count count, Fetch fetch, velkor_nn_env_t env, VelkorNNGraph* handle,
                Record* records, uint32_t capacity) {
  if (!no_env_or_open(env)) return kApiFailure;
  const auto count_records = [&](VelkorNNGraph* graph, Counts& counts) { return count(env, graph, &counts[0]); };
  const auto fetch_records = [&](VelkorNNGraph* graph, Counts offsets, Counts counts) {
    return fetch(env, graph, records + offsets[0], counts[0]);
  };
  return concatenate(rule, handle, {capacity}, std::ref(count_records), std::ref(fetch_records));
}

}  // namespace kivra::gpe
