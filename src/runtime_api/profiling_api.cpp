// What a graph has recorded about its executions: counters, the op trace, run records and op information.

#include <velkor/velkor_nn.h>

#include "graph/exec/list_executors.h"
#include "graph/graph.h"
#include "graph/op_trace.h"
#include "platform/pmu_sampler.h"
#include "runtime_api/api_support.h"
#include "runtime_api/perfinfo.h"
#include "runtime_api/run_info.h"

using namespace kivra;

namespace {

// Each row of the sample table starts with the cycle count and the timer.
constexpr uint32_t kSampleTimeColumns = 2;

Executor& executor_of(VelkorNNGraph* graph) { return Graph::from_handle(graph)->executor(); }

int32_t negated(GraphStatus status) { return -to_result(status); }

}  // namespace

int32_t velkor_nn_set_perf_item(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t event) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1556);
  if (!held) return kApiFailure;
  return guarded([&] {
    const auto turn = take_turn(*held, "Configuration of counters", 1556);
    if (!turn) return kApiFailure;
    executor_of(graph).perf().set_perf_event(event);
    return 0;
  });
}

int32_t velkor_nn_get_perf_item(velkor_nn_env_t env, VelkorNNGraph* graph, uint64_t* value) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1568);
  if (!held || !has_room(value)) return kApiFailure;
  *value = executor_of(graph).perf().read_sampled_event();
  return 0;
}

int32_t velkor_nn_set_perfinfo(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t /*reserved*/,
                               const velkor_nn_perf_event_t* events, uint32_t count) {
  if (!no_env_or_open(env) || !has_array(events, count)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1581);
  if (!held) return kApiFailure;
  return guarded([&] {
    const auto turn = take_turn(*held, "Configuration of counters", 1581);
    if (!turn) return kApiFailure;
    if (!failed(executor_of(graph).perf().set_perf_events(span_of(events, count)))) return 0;
    return KIVRA_FAIL(kApiFailure, kApiSource, 1589, "Failed to set all performance events.\n");
  });
}

int32_t velkor_nn_get_perfinfo(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_perfinfo_t* values,
                               uint32_t count) {
  if (!no_env_or_open(env) || !has_array(values, count)) return kApiFailure;
  size_t written = 0;
  return kivra::get_perfinfo(graph, span_of(values, count), written);
}

int32_t kivra::get_perfinfo(VelkorNNGraph* graph, std::span<velkor_nn_perfinfo_t> values, size_t& written) {
  written = 0;
  const GraphHold held = live_graph(graph, 1600);
  if (!held) return kApiFailure;
  const GraphStatus status = executor_of(graph).perf().get_perf_events(values, written);
  if (status == GraphStatus::PmuClobbered) {
    KIVRA_WARNING(kApiSource, 1611,
                  "PMU events got clobbered.  This is a warning for now because this happens all of the time due to "
                  "Quillet.\n");
  } else if (failed(status)) {
    KIVRA_ERROR(kApiSource, 1614, "Failed to get all performance events.\n");
  }
  return negated(status);
}

int32_t velkor_nn_get_pmu_samples_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* size) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1832);
  if (!held || !has_room(size)) return kApiFailure;
  const std::shared_ptr<const PmuSampler> sampler = executor_of(graph).perf().pmu_sampler();
  *size =
      sampler ? (static_cast<uint32_t>(sampler->events().size()) + kSampleTimeColumns) * sampler->sample_count() : 0;
  return 0;
}

int32_t velkor_nn_get_pmu_samples(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* samples, uint32_t size) {
  if (!no_env_or_open(env) || !has_array(samples, size)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1849);
  if (!held) return kApiFailure;
  const std::shared_ptr<const PmuSampler> sampler = executor_of(graph).perf().pmu_sampler();
  if (sampler) {
    KIVRA_INFO(kApiSource, 1856, "num sample items: %zu, sample size: %u\n\n", sampler->events().size(),
               sampler->sample_count());
  }
  // The table may have been replaced since its size was asked, by an execution that took fewer samples.
  if (size == 0 || (sampler && sampler->get_samples(span_of(samples, size)))) return 0;
  return KIVRA_FAIL(kApiFailure, kApiSource, __LINE__,
                    "The PMU samples hold fewer than the %u words asked for, as when an execution ends after their "
                    "size was read; nothing is written\n",
                    size);
}

int32_t velkor_nn_get_trace_info_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* count, uint32_t* thread,
                                      uint64_t* reference_function, uint64_t* reference_string) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1683);
  if (!held || !has_room(count) || !has_room(thread)) return kApiFailure;
  *count = static_cast<uint32_t>(optrace_size(executor_of(graph)));
  *thread = thread_word(ListType::Main, 0);
  return velkor_nn_get_trace_addr_info(env, reference_function, reference_string);
}

int32_t velkor_nn_get_trace_addr_info(velkor_nn_env_t env, uint64_t* reference_function, uint64_t* reference_string) {
  if (!no_env_or_open(env)) return kApiFailure;
  if (reference_function) *reference_function = reinterpret_cast<uintptr_t>(&velkor_nn_get_trace_info);
  if (reference_string) *reference_string = reinterpret_cast<uintptr_t>("velkor_nn_reference_string");
  return 0;
}

int32_t velkor_nn_get_trace_info(velkor_nn_env_t env, VelkorNNGraph* graph, traceevent* events, uint32_t capacity) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1722);
  if (!held) return kApiFailure;
  if (optrace_get(executor_of(graph), span_of(events, capacity)) != 0) return 0;
  return KIVRA_FAIL(kApiFailure, kApiSource, 1730, "Error retrieving optrace information.\n");
}

int32_t velkor_nn_get_op_info_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* count) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1912);
  if (!held || !has_room(count)) return kApiFailure;
  return guarded([&] {
    *count = static_cast<uint32_t>(get_num_opinfos(executor_of(graph)));
    return 0;
  });
}

int32_t velkor_nn_get_op_info(velkor_nn_env_t env, VelkorNNGraph* graph, opinfo* ops, uint32_t capacity) {
  if (!no_env_or_open(env) || !has_array(ops, capacity)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1924);
  if (!held) return kApiFailure;
  return guarded([&] {
    get_opinfo_data(executor_of(graph), span_of(ops, capacity));
    return 0;
  });
}

int32_t velkor_nn_get_run_info_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* run_count,
                                    uint32_t* yield_count) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1778);
  if (!held || !has_room(run_count) || !has_room(yield_count)) return kApiFailure;
  const RunRecords::Counts counts = executor_of(graph).records().counts();
  *run_count = static_cast<uint32_t>(counts.runs);
  *yield_count = static_cast<uint32_t>(counts.yields);
  return 0;
}

int32_t kivra::get_run_info(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_run_record_t* runs,
                            uint32_t run_capacity, velkor_nn_yield_record_t* yields, uint32_t yield_capacity,
                            RunRecords::Clearing clearing) {
  if (!no_env_or_open(env) || !has_array(runs, run_capacity) || !has_array(yields, yield_capacity)) {
    return kApiFailure;
  }
  const GraphHold held = live_graph(graph, 1795);
  if (!held) return kApiFailure;
  executor_of(graph).records().copy_to(span_of(runs, run_capacity), span_of(yields, yield_capacity), clearing);
  return 0;
}

void kivra::take_records(VelkorNNGraph* graph, ExecutionRecords& records) {
  Executor& executor = executor_of(graph);
  executor.records().take(records.runs, records.yields);
  if (!records.with_trace) return;
  optrace_take(executor, records.trace);
  records.trace_thread = thread_word(ListType::Main, 0);
  velkor_nn_get_trace_addr_info(velkor_nn_env_t{}, &records.reference_function, &records.reference_string);
}

int32_t velkor_nn_get_run_info(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_run_record_t* runs,
                               uint32_t run_capacity, velkor_nn_yield_record_t* yields, uint32_t yield_capacity,
                               uint32_t clear) {
  return get_run_info(env, graph, runs, run_capacity, yields, yield_capacity,
                      clear != 0 ? RunRecords::Clearing::kAll : RunRecords::Clearing::kNone);
}
