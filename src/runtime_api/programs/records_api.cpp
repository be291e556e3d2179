// The exported functions that gather the counters and records of a program's subgraphs.

#include <velkor/gpe.h>

#include <algorithm>
#include <vector>

#include "platform/api_log.h"
#include "runtime_api/perfinfo.h"
#include "runtime_api/programs/combining_rules.h"
#include "runtime_api/run_info.h"

using namespace kivra;
using namespace kivra::gpe;

namespace {

// A null list passes where its capacity is 0, so a caller with nothing to fetch into is not
// refused here.
bool is_missing(const void* records, uint32_t capacity) { return records == nullptr && capacity != 0; }

// Has the shape of the other size queries, environment, graph and count, so that `combine` can use
// it to count before it fetches. The thread value that the backend also gives is dropped.
int32_t count_trace_events(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* count) {
  uint32_t thread = 0;
  return velkor_nn_get_trace_info_size(env, graph, count, &thread, nullptr, nullptr);
}

// Each subgraph answers into a list of its own, and the caller's values are written only once all have answered: none
// where one refuses the list, and where another client reprogrammed a counter of some of them, the sums of the events
// before the first one whose counter was taken in any.
int32_t add_up_perfinfo(const GPEProgram& program, std::span<velkor_nn_perfinfo_t> values) {
  // A copy of the caller's list, so that each subgraph is asked for the same events; only the
  // `value` fields are cleared between subgraphs, to keep one answer out of the next.
  std::vector<velkor_nn_perfinfo_t> part(values.begin(), values.end());
  std::vector<uint64_t> sums(values.size());
  size_t whole = values.size();
  const int32_t status = walk(rules::kGetPerfinfo, program, [&](VelkorNNGraph* subgraph, uint32_t) {
    for (velkor_nn_perfinfo_t& value : part) value.value = 0;
    size_t written = 0;
    const int32_t answer = get_perfinfo(subgraph, part, written);
    whole = std::min(whole, written);
    for (size_t i = 0; i < written; ++i) sums[i] += part[i].value;
    return answer;
  });
  // The status that the rule passes over still brings sums, so it goes back to the caller along
  // with them; any other failure returns with the caller's list untouched.
  if (status != 0 && status != rules::kGetPerfinfo.passes_over) return status;
  for (size_t i = 0; i < whole; ++i) values[i].value = sums[i];
  return status;
}

}  // namespace

int32_t gpe_set_perf_item(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t event) {
  if (!no_env_or_open(env)) return kApiFailure;
  // This hold is for the log line alone and ends with the `if`; `combine` gets the bare handle,
  // whether a program's or a plain graph's.
  if (const ProgramHold program = GPEProgram::from_handle(handle)) {
    API_VERBOSE("gpe_set_perf_item: program_id=%u, event=0x%x\n", program->id(), event);
  }
  return combine(rules::kSetPerfItem, velkor_nn_set_perf_item, env, handle, event);
}

int32_t gpe_get_perf_item(velkor_nn_env_t env, VelkorNNGraph* handle, uint64_t* value) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kGetPerfItem, velkor_nn_get_perf_item, env, handle, value);
}

int32_t gpe_set_perfinfo(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t reserved,
                         const velkor_nn_perf_event_t* events, uint32_t count) {
  if (!no_env_or_open(env) || !has_array(events, count)) return kApiFailure;
  if (const ProgramHold program = GPEProgram::from_handle(handle)) {
    API_VERBOSE("gpe_set_perfinfo: program_id=%u, num_events=%u\n", program->id(), count);
  }
  return combine(rules::kSetPerfinfo, velkor_nn_set_perfinfo, env, handle, reserved, events, count);
}

int32_t gpe_get_perfinfo(velkor_nn_env_t env, VelkorNNGraph* handle, velkor_nn_perfinfo_t* values, uint32_t count) {
  if (!no_env_or_open(env) || !has_array(values, count)) return kApiFailure;
  // The hold lasts to the end of the function, so the program stays while its subgraphs' answers
  // are added up and counted for the log. A handle without a program goes to the backend as it is.
  const ProgramHold program = enter(rules::kGetPerfinfo.wording, handle);
  if (program == nullptr) return velkor_nn_get_perfinfo(env, handle, values, count);
  API_VERBOSE("gpe_get_perfinfo: program_id=%u, num_events=%u\n", program->id(), count);
  if (const int32_t status = guarded([&] { return add_up_perfinfo(*program, span_of(values, count)); })) {
    return status;
  }
  API_VERBOSE("gpe_get_perfinfo: aggregated %u events across %u subgraphs\n", count, program->subgraph_count());
  return 0;
}

int32_t gpe_get_trace_info_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* count, uint32_t* thread,
                                uint64_t* reference_function, uint64_t* reference_string) {
  if (!no_env_or_open(env)) return kApiFailure;
  // Only the count goes through the rule. The other three pointers are captured and handed as they
  // are to each graph that is asked, so they hold what the last graph to write them gave.
  const auto ask = [&](velkor_nn_env_t, VelkorNNGraph* graph, uint32_t* part) {
    return velkor_nn_get_trace_info_size(env, graph, part, thread, reference_function, reference_string);
  };
  return combine(rules::kGetTraceInfoSize, ask, env, handle, count);
}

int32_t gpe_get_trace_info(velkor_nn_env_t env, VelkorNNGraph* handle, traceevent* events, uint32_t capacity) {
  if (!no_env_or_open(env)) return kApiFailure;
  if (is_missing(events, capacity)) {
    return API_FAIL(kApiFailure, "gpe_get_trace_info: null tr_items with num_tr_items=%u\n", capacity);
  }
  // Needs two calls for a graph, one that counts its events and one that fetches them;
  // `count_trace_events` serves as the first because the backend's own query has three more
  // outputs.
  return combine(rules::kGetTraceInfo, count_trace_events, velkor_nn_get_trace_info, env, handle, events, capacity);
}

int32_t gpe_get_op_info_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* count) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kGetOpInfoSize, velkor_nn_get_op_info_size, env, handle, count);
}

int32_t gpe_get_op_info(velkor_nn_env_t env, VelkorNNGraph* handle, opinfo* ops, uint32_t capacity) {
  if (!no_env_or_open(env)) return kApiFailure;
  API_VERBOSE("gpe_get_op_info called\n");
  if (is_missing(ops, capacity)) {
    return API_FAIL(kApiFailure, "gpe_get_op_info: null op_items with num_op_items=%u\n", capacity);
  }
  // The backend's size query already takes just an environment, a graph and a count, so it is
  // passed without an adapter.
  return combine(rules::kGetOpInfo, velkor_nn_get_op_info_size, velkor_nn_get_op_info, env, handle, ops, capacity);
}

int32_t gpe_get_run_info_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* run_count, uint32_t* yield_count) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kGetRunInfoSize, velkor_nn_get_run_info_size, env, handle, run_count, yield_count);
}

int32_t gpe_get_run_info(velkor_nn_env_t env, VelkorNNGraph* handle, velkor_nn_run_record_t* runs,
                         uint32_t run_capacity, velkor_nn_yield_record_t* yields, uint32_t yield_capacity,
                         uint32_t clear) {
  if (!no_env_or_open(env)) return kApiFailure;
  // Each list is tested against its own capacity, so a caller may ask for runs alone with a null
  // yield list of capacity 0.
  if (is_missing(runs, run_capacity) || is_missing(yields, yield_capacity)) {
    return API_FAIL(kApiFailure,
                    "gpe_get_run_info: null output pointer (re_items=%p num_re=%u ye_items=%p num_ye=%u)\n",
                    static_cast<void*>(runs), run_capacity, static_cast<void*>(yields), yield_capacity);
  }
  // Two lists are joined at once: index 0 of a `Counts` is for runs and index 1 for yields, in the
  // offsets and capacities too.
  const auto count = [&](VelkorNNGraph* graph, Counts& counts) {
    return velkor_nn_get_run_info_size(env, graph, &counts[0], &counts[1]);
  };
  // A program's subgraph forgets only what it copied, so that the records that it adds between its count and its fetch
  // stay for the next read. A plain graph is read as velkor_nn_get_run_info reads it.
  const auto fetch = [&](VelkorNNGraph* graph, Counts offsets, Counts counts) {
    using enum RunRecords::Clearing;
    // With `clear` set, a plain graph is known by its pointer being the handle itself and gets
    // `kAll`, while a subgraph gets `kCopied`; with 0 nothing is cleared.
    const RunRecords::Clearing clearing = clear == 0 ? kNone : graph == handle ? kAll : kCopied;
    // If the first subgraph gave 3 runs and 1 yield, the second writes from `runs + 3` and `yields
    // + 1`.
    return get_run_info(env, graph, runs + offsets[0], counts[0], yields + offsets[1], counts[1], clearing);
  };
  return concatenate(rules::kGetRunInfo, handle, {run_capacity, yield_capacity}, std::ref(count), std::ref(fetch));
}

int32_t gpe_clear_profiling_info(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kClearProfilingInfo, velkor_nn_clear_profiling_info, env, handle);
}

int32_t gpe_get_profiling_info_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* count) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kGetProfilingInfoSize, velkor_nn_get_profiling_info_size, env, handle, count);
}

int32_t gpe_get_profiling_info(velkor_nn_env_t env, VelkorNNGraph* handle, velkor_nn_time_point_t* points,
                               uint32_t capacity) {
  if (!no_env_or_open(env)) return kApiFailure;
  if (is_missing(points, capacity)) {
    return API_FAIL(kApiFailure, "gpe_get_profiling_info: null buffer with num_timepoints=%u\n", capacity);
  }
  return combine(rules::kGetProfilingInfo, velkor_nn_get_profiling_info_size, velkor_nn_get_profiling_info, env, handle,
                 points, capacity);
}

int32_t gpe_get_info_log_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* count) {
  if (!no_env_or_open(env)) return kApiFailure;
  return combine(rules::kGetInfoLogSize, velkor_nn_get_info_log_size, env, handle, count);
}

int32_t gpe_get_info_log(velkor_nn_env_t env, VelkorNNGraph* handle, velkor_nn_info_entry_t* entries,
                         uint32_t capacity) {
  // Here `has_array` judges the pointer and the capacity together, and a refusal returns before
  // any graph is asked.
  if (!no_env_or_open(env) || !has_array(entries, capacity)) return kApiFailure;
  return combine(rules::kGetInfoLog, velkor_nn_get_info_log_size, velkor_nn_get_info_log, env, handle, entries,
                 capacity);
}
