// Every exported function, called with handles that stand for nothing, with no room for its answers and with null
// arrays that have a count.

#include <gmock/gmock.h>
#include <oketa/oketa.h>
#include <velkor/gpe.h>
#include <velkor/skel.h>
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>

#include <functional>
#include <vector>

#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "testing/harness/loaded_graph.h"
#include "testing/log_capture.h"
#include "testing/writer/graph_writer.h"

namespace vrek::testing {
namespace {

// The subjects of the backend's table and of the transport, for the calls that take arrays.
struct Others {
  const VrekInterface_Functions_t& api;
  Vrek_BackendHandle_t backend;
  Vrek_ContextHandle_t context;
  Vrek_GraphHandle_t graph;
  uint64_t transport;
};

// What a call is given. Where `room` is false every pointer for an answer is null.
struct Arguments {
  velkor_nn_env_t env;
  VelkorNNGraph* graph;
  bool room;
  // The count of every array that the call is given as null. A call that takes two arrays is made once for each.
  uint32_t count = 0;
  const Others* others = nullptr;

  // Slot `at` of the room for answers of type T.
  template <typename T>
  T* answer(size_t at = 0) const {
    static T place[64] = {};
    return room ? place + at : nullptr;
  }
  char* text() const { return answer<char>(); }
};

// What the call depends on: each of these makes it refuse when it stands for nothing. An array stands for nothing
// where it is null and its count is not 0.
enum Takes : unsigned { kEnv = 1, kGraph = 2, kAnswer = 4, kArray = 8 };

struct Entry {
  const char* name;
  unsigned takes;
  std::function<bool(const Arguments&)> refuses;
};

bool failed(int32_t status) { return status != 0; }

const velkor_nn_device_info_t kDevice = {};
const uint8_t kBytes[16] = {};
// A program blob's magic, and no more of it.
const uint8_t kProgramMagic[16] = {0x00, 0x45, 0x50, 0x47};

const std::vector<Entry>& entries() {
  using A = const Arguments&;
  static const std::vector<Entry> table = {
      // Environments
      {"velkor_nn_open", kAnswer, [](A a) { return failed(velkor_nn_open(nullptr, a.answer<velkor_nn_env_t>())); }},
      {"velkor_nn_set_thread_count", kEnv, [](A a) { return failed(velkor_nn_set_thread_count(a.env, 1, 1)); }},
      {"velkor_nn_get_thread_count", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_get_thread_count(a.env, 1, a.answer<uint32_t>())); }},
      {"velkor_nn_version", kEnv | kAnswer, [](A a) { return failed(velkor_nn_version(a.env, a.answer<uint32_t>())); }},
      {"velkor_nn_preemption_support", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_preemption_support(a.env, a.answer<uint32_t>())); }},
      {"velkor_nn_device_preemption_support", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_device_preemption_support(a.env, a.answer<uint8_t>())); }},
      {"velkor_nn_device_query_l2tcm_size", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_device_query_l2tcm_size(a.env, a.answer<uint32_t>())); }},
      {"velkor_nn_set_mc_info", kEnv, [](A a) { return failed(velkor_nn_set_mc_info(a.env, 0, 0, 1, 0)); }},
      {"velkor_nn_get_core_id", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_get_core_id(a.env, a.answer<uint32_t>())); }},
      {"velkor_nn_set_clk_level", kEnv, [](A a) { return failed(velkor_nn_set_clk_level(a.env, 0)); }},
      {"velkor_nn_set_clk_dulmar", kEnv, [](A a) { return failed(velkor_nn_set_clk_dulmar(a.env, 0)); }},
      {"velkor_nn_set_prof_filename", kEnv, [](A a) { return failed(velkor_nn_set_prof_filename(a.env, "x")); }},
      {"velkor_nn_write_prof_data", kEnv, [](A a) { return failed(velkor_nn_write_prof_data(a.env)); }},
      {"velkor_nn_get_log_level", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_get_log_level(a.env, a.answer<int32_t>())); }},
      {"velkor_nn_set_log_level", kEnv, [](A a) { return failed(velkor_nn_set_log_level(a.env, 0)); }},
      {"velkor_nn_use_dual_barrier", kEnv, [](A a) { return failed(velkor_nn_use_dual_barrier(a.env, 0)); }},
      // Graphs and ids
      {"velkor_nn_init", kEnv | kAnswer | kArray,
       [](A a) { return failed(velkor_nn_init(a.env, a.answer<VelkorNNGraph*>(), 0, nullptr, a.count)); }},
      {"velkor_nn_deserialize_graph", kEnv | kAnswer | kArray,
       [](A a) {
         VelkorNNGraph** const graph = a.answer<VelkorNNGraph*>();
         return failed(velkor_nn_deserialize_graph(a.env, graph, 0, kBytes, sizeof kBytes, nullptr, a.count, nullptr,
                                                   0)) &&
                failed(velkor_nn_deserialize_graph(a.env, graph, 0, kBytes, sizeof kBytes, nullptr, 0, nullptr,
                                                   static_cast<int32_t>(a.count))) &&
                (a.count == 0 || failed(velkor_nn_deserialize_graph(a.env, graph, 0, nullptr, a.count + sizeof kBytes,
                                                                    nullptr, 0, nullptr, 0)));
       }},
      // A graph outlives the environment that it was loaded in, and is deleted whatever environment is named.
      {"velkor_nn_delete", kGraph, [](A a) { return failed(velkor_nn_delete(a.env, a.graph)); }},
      {"velkor_nn_get_graph_from_id", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_get_graph_from_id(a.env, a.answer<VelkorNNGraph*>(), 1)); }},
      {"velkor_nn_get_id_from_graph", kEnv | kGraph | kAnswer,
       [](A a) { return failed(velkor_nn_get_id_from_graph(a.env, a.answer<uint32_t>(), a.graph)); }},
      {"velkor_nn_reserve_ids", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_reserve_ids(a.env, a.answer<uint32_t>(), 1)); }},
      {"velkor_nn_get_avail_id", kEnv, [](A a) { return velkor_nn_get_avail_id(a.env, 1) == 0; }},
      {"velkor_nn_trigger_graph_init_abort", kEnv,
       [](A a) { return failed(velkor_nn_trigger_graph_init_abort(a.env, 0xFFFFFFF0)); }},
      {"velkor_nn_validate_pickle", kEnv | kArray,
       [](A a) {
         return failed(velkor_nn_validate_pickle(a.env, &kDevice, a.count ? nullptr : kBytes, a.count + sizeof kBytes));
       }},
      {"velkor_nn_set_graph_name", kGraph, [](A a) { return failed(velkor_nn_set_graph_name(a.graph, "x")); }},
      {"velkor_nn_get_graph_name", kGraph, [](A a) { return *velkor_nn_get_graph_name(a.graph) == 0; }},
      {"velkor_nn_set_shared_spillfill", kEnv | kGraph | kArray,
       [](A a) { return failed(velkor_nn_set_shared_spillfill(a.env, a.graph, nullptr, a.count)); }},
      // Execution
      {"velkor_nn_execute", kEnv | kGraph | kArray,
       [](A a) {
         return failed(velkor_nn_execute(a.env, a.graph, nullptr, a.count, nullptr, 0)) &&
                failed(velkor_nn_execute(a.env, a.graph, nullptr, 0, nullptr, a.count));
       }},
      {"velkor_nn_execute_novalidate", kEnv | kGraph | kArray,
       [](A a) {
         return failed(velkor_nn_execute_novalidate(a.env, a.graph, nullptr, a.count, nullptr, 0)) &&
                failed(velkor_nn_execute_novalidate(a.env, a.graph, nullptr, 0, nullptr, a.count));
       }},
      {"velkor_nn_execute_graph", kEnv | kGraph | kArray,
       [](A a) { return failed(velkor_nn_execute_graph(a.env, a.graph, nullptr, a.count)); }},
      {"velkor_nn_execute_graph_no_validate", kEnv | kGraph | kArray,
       [](A a) { return failed(velkor_nn_execute_graph_no_validate(a.env, a.graph, nullptr, a.count)); }},
      {"velkor_nn_execute_graph_iters", kEnv | kGraph | kAnswer | kArray,
       [](A a) {
         uint32_t* const iterations = a.answer<uint32_t>();
         if (iterations) *iterations = 1;
         return failed(velkor_nn_execute_graph_iters(a.env, a.graph, nullptr, a.count, 0, 0, iterations, a.answer<uint64_t>(),
                                                     a.answer<uint64_t>(1)));
       }},
      {"velkor_nn_configure_graph", kEnv | kGraph | kArray,
       [](A a) { return failed(velkor_nn_configure_graph(a.env, a.graph, nullptr, a.count)); }},
      {"velkor_nn_enqueue_subgraph", kEnv | kGraph | kArray,
       [](A a) {
         return failed(velkor_nn_enqueue_subgraph(a.env, a.graph, a.graph, 1, nullptr, a.count, nullptr, 0)) &&
                failed(velkor_nn_enqueue_subgraph(a.env, a.graph, a.graph, 1, nullptr, 0, nullptr, a.count));
       }},
      {"velkor_nn_get_input_tensor", kGraph, [](A a) { return velkor_nn_get_input_tensor(a.graph, 0) == nullptr; }},
      {"velkor_nn_get_output_tensor", kGraph, [](A a) { return velkor_nn_get_output_tensor(a.graph, 0) == nullptr; }},
      {"velkor_nn_get_defs_for_inputs", kEnv | kGraph | kAnswer,
       [](A a) {
         velkor_nn_output_def defs[2] = {{.rank = 77}, {.rank = 77}};
         velkor_nn_get_defs_for_inputs(a.env, a.graph, a.room ? defs : nullptr);
         return defs[0].rank == 77;
       }},
      {"velkor_nn_get_defs_for_outputs", kEnv | kGraph | kAnswer,
       [](A a) {
         velkor_nn_output_def defs[2] = {{.rank = 77}, {.rank = 77}};
         velkor_nn_get_defs_for_outputs(a.env, a.graph, a.room ? defs : nullptr);
         return defs[0].rank == 77;
       }},
      {"velkor_nn_set_retention_mode", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_set_retention_mode(a.env, a.graph, 0)); }},
      {"velkor_nn_cached_release_explicit", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_cached_release_explicit(a.env, a.graph)); }},
      {"velkor_nn_check_yield_cached_release", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_check_yield_cached_release(a.env, a.graph)); }},
      {"velkor_nn_trigger_graph_abort", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_trigger_graph_abort(a.env, a.graph)); }},
      // Options
      {"velkor_nn_set_option", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_set_option(a.env, a.graph, "log_level", "0")); }},
      {"velkor_nn_get_option", kEnv | kGraph | kAnswer,
       [](A a) { return failed(velkor_nn_get_option(a.env, a.graph, "log_level", a.text(), 64)); }},
      {"velkor_nn_get_all_options_size", kEnv | kGraph | kAnswer,
       [](A a) { return failed(velkor_nn_get_all_options_size(a.env, a.graph, a.answer<uint32_t>())); }},
      {"velkor_nn_get_all_options", kEnv | kGraph | kAnswer,
       [](A a) { return failed(velkor_nn_get_all_options(a.env, a.graph, a.text(), 64)); }},
      // What executions recorded
      {"velkor_nn_set_perf_item", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_set_perf_item(a.env, a.graph, 0)); }},
      {"velkor_nn_get_perf_item", kEnv | kGraph | kAnswer,
       [](A a) { return failed(velkor_nn_get_perf_item(a.env, a.graph, a.answer<uint64_t>())); }},
      {"velkor_nn_set_perfinfo", kEnv | kGraph | kArray,
       [](A a) { return failed(velkor_nn_set_perfinfo(a.env, a.graph, 0, nullptr, a.count)); }},
      {"velkor_nn_get_perfinfo", kEnv | kGraph | kArray,
       [](A a) { return failed(velkor_nn_get_perfinfo(a.env, a.graph, nullptr, a.count)); }},
      {"velkor_nn_get_pmu_samples_size", kEnv | kGraph | kAnswer,
       [](A a) { return failed(velkor_nn_get_pmu_samples_size(a.env, a.graph, a.answer<uint32_t>())); }},
      {"velkor_nn_get_pmu_samples", kEnv | kGraph | kArray,
       [](A a) { return failed(velkor_nn_get_pmu_samples(a.env, a.graph, nullptr, a.count)); }},
      {"velkor_nn_get_trace_info_size", kEnv | kGraph | kAnswer,
       [](A a) {
         return failed(velkor_nn_get_trace_info_size(a.env, a.graph, a.answer<uint32_t>(), a.answer<uint32_t>(1),
                                                     nullptr, nullptr));
       }},
      {"velkor_nn_get_trace_addr_info", kEnv,
       [](A a) { return failed(velkor_nn_get_trace_addr_info(a.env, nullptr, nullptr)); }},
      {"velkor_nn_get_trace_info", kEnv | kGraph | kArray,
       [](A a) { return failed(velkor_nn_get_trace_info(a.env, a.graph, nullptr, a.count)); }},
      {"velkor_nn_get_trace_oppkg_info_size", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_get_trace_oppkg_info_size(a.env, a.answer<uint32_t>())); }},
      {"velkor_nn_get_trace_oppkg_info", kEnv | kArray,
       [](A a) { return failed(velkor_nn_get_trace_oppkg_info(a.env, nullptr, a.count)); }},
      {"velkor_nn_get_op_info_size", kEnv | kGraph | kAnswer,
       [](A a) { return failed(velkor_nn_get_op_info_size(a.env, a.graph, a.answer<uint32_t>())); }},
      {"velkor_nn_get_op_info", kEnv | kGraph | kArray,
       [](A a) { return failed(velkor_nn_get_op_info(a.env, a.graph, nullptr, a.count)); }},
      {"velkor_nn_get_run_info_size", kEnv | kGraph | kAnswer,
       [](A a) {
         return failed(velkor_nn_get_run_info_size(a.env, a.graph, a.answer<uint32_t>(), a.answer<uint32_t>(1)));
       }},
      {"velkor_nn_get_run_info", kEnv | kGraph | kArray,
       [](A a) {
         return failed(velkor_nn_get_run_info(a.env, a.graph, nullptr, a.count, nullptr, 0, 0)) &&
                failed(velkor_nn_get_run_info(a.env, a.graph, nullptr, 0, nullptr, a.count, 0));
       }},
      // Op packages
      {"velkor_nn_get_default_pkg_name", kAnswer,
       [](A a) { return failed(velkor_nn_get_default_pkg_name(a.text(), 64)); }},
      {"velkor_nn_load_op_pkg_handle_out", kAnswer,
       [](A a) { return failed(velkor_nn_load_op_pkg_handle_out(a.text(), 64, nullptr, nullptr)); }},
      {"velkor_nn_load_op_pkg_buf_handle_out", kAnswer | kArray,
       [](A a) {
         return failed(
             velkor_nn_load_op_pkg_buf_handle_out(a.text(), 64, a.count ? nullptr : kBytes, sizeof kBytes, nullptr));
       }},
      {"velkor_nn_load_op_pkg", kEnv, [](A a) { return failed(velkor_nn_load_op_pkg(a.env, a.text(), 64, nullptr)); }},
      {"velkor_nn_load_op_pkg_buf", kEnv | kArray,
       [](A a) {
         return failed(velkor_nn_load_op_pkg_buf(a.env, a.text(), 64, a.count ? nullptr : kBytes, sizeof kBytes));
       }},
      {"velkor_nn_unload_op_pkg", kEnv, [](A a) { return failed(velkor_nn_unload_op_pkg(a.env, "none")); }},
      {"velkor_nn_query_op", kEnv | kAnswer,
       [](A a) { return failed(velkor_nn_query_op(a.env, "Relu", a.answer<uint32_t>())); }},
      // Patches
      {"velkor_nn_apply_graph_patch", kEnv | kGraph | kArray,
       [](A a) {
         return failed(velkor_nn_apply_graph_patch(a.env, a.graph, a.count ? nullptr : kBytes, sizeof kBytes));
       }},
      {"velkor_nn_get_apply_graph_patch_profiling", kEnv | kGraph | kAnswer,
       [](A a) {
         auto* const measurements = a.answer<velkor_nn_patch_measurement_t>();
         return failed(velkor_nn_get_apply_graph_patch_profiling(a.env, a.graph, measurements,
                                                                 measurements ? measurements + 1 : nullptr));
       }},
      {"velkor_nn_trigger_recompile", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_trigger_recompile(a.env, a.graph)); }},
      {"velkor_nn_run_deferred_compiles", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_run_deferred_compiles(a.env, a.graph)); }},
      // Building, which this runtime refuses
      {"velkor_nn_append_node", kEnv | kGraph | kArray,
       [](A a) {
         return failed(velkor_nn_append_node(a.env, a.graph, 1, "Relu", nullptr, a.count, nullptr, 0)) &&
                failed(velkor_nn_append_node(a.env, a.graph, 1, "Relu", nullptr, 0, nullptr, a.count));
       }},
      {"velkor_nn_set_node_ids", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_set_node_ids(a.env, a.graph, 1, 0, 0)); }},
      {"velkor_nn_prepare", kEnv | kGraph, [](A a) { return failed(velkor_nn_prepare(a.env, a.graph)); }},
      {"velkor_nn_get_info_log_size", kEnv | kGraph,
       [](A a) { return failed(velkor_nn_get_info_log_size(a.env, a.graph, a.answer<uint32_t>())); }},
      // Programs and the graphs that they fall back on
      {"gpe_init", kEnv | kAnswer | kArray,
       [](A a) {
         return failed(gpe_init(a.env, a.answer<VelkorNNGraph*>(), 0, nullptr, a.count, 1, 0)) &&
                failed(gpe_init(a.env, a.answer<VelkorNNGraph*>(), 0, nullptr, a.count, 0, 0));
       }},
      {"gpe_deserialize_graph", kEnv | kAnswer | kArray,
       [](A a) {
         VelkorNNGraph** const handle = a.answer<VelkorNNGraph*>();
         return failed(gpe_deserialize_graph(a.env, handle, 0, kBytes, sizeof kBytes, nullptr, a.count, nullptr, 0,
                                             nullptr)) &&
                failed(gpe_deserialize_graph(a.env, handle, 0, kBytes, sizeof kBytes, nullptr, 0, nullptr,
                                             static_cast<int32_t>(a.count), nullptr)) &&
                failed(gpe_deserialize_graph(a.env, handle, 0, kProgramMagic, sizeof kProgramMagic, nullptr, a.count,
                                             nullptr, 0, nullptr)) &&
                failed(gpe_deserialize_graph(a.env, handle, 0, kProgramMagic, sizeof kProgramMagic, nullptr, 0,
                                             nullptr, static_cast<int32_t>(a.count), nullptr));
       }},
      {"gpe_deserialize_get_buffer_size", kAnswer | kArray,
       [](A a) {
         return failed(gpe_deserialize_get_buffer_size(a.count ? nullptr : kBytes, sizeof kBytes, a.answer<uint64_t>()));
       }},
      {"gpe_validate_pickle", kEnv | kArray,
       [](A a) { return failed(gpe_validate_pickle(a.env, &kDevice, a.count ? nullptr : kBytes, sizeof kBytes)); }},
      {"gpe_get_id_from_graph", kEnv | kGraph | kAnswer,
       [](A a) { return failed(gpe_get_id_from_graph(a.env, a.answer<uint32_t>(), a.graph)); }},
      {"gpe_get_buffer_size", kGraph | kAnswer,
       [](A a) { return failed(gpe_get_buffer_size(a.graph, a.answer<uint32_t>())); }},
      {"gpe_set_buffer_ptr", kGraph, [](A a) { return failed(gpe_set_buffer_ptr(a.graph, nullptr)); }},
      {"gpe_execute_novalidate", kEnv | kGraph | kArray,
       [](A a) {
         return failed(gpe_execute_novalidate(a.env, a.graph, nullptr, a.count, nullptr, 0)) &&
                failed(gpe_execute_novalidate(a.env, a.graph, nullptr, 0, nullptr, a.count));
       }},
      {"gpe_trigger_graph_abort", kEnv | kGraph, [](A a) { return failed(gpe_trigger_graph_abort(a.env, a.graph)); }},
      {"gpe_set_retention_mode", kEnv | kGraph, [](A a) { return failed(gpe_set_retention_mode(a.env, a.graph, 0)); }},
      {"gpe_cached_release_explicit", kEnv | kGraph,
       [](A a) { return failed(gpe_cached_release_explicit(a.env, a.graph)); }},
      {"gpe_check_yield_cached_release", kEnv | kGraph,
       [](A a) { return failed(gpe_check_yield_cached_release(a.env, a.graph)); }},
      {"gpe_set_option", kEnv | kGraph, [](A a) { return failed(gpe_set_option(a.env, a.graph, "log_level", "0")); }},
      {"gpe_get_option", kEnv | kGraph | kAnswer,
       [](A a) { return failed(gpe_get_option(a.env, a.graph, "log_level", a.text(), 64)); }},
      {"gpe_set_perf_item", kEnv | kGraph, [](A a) { return failed(gpe_set_perf_item(a.env, a.graph, 0)); }},
      {"gpe_get_perf_item", kEnv | kGraph | kAnswer,
       [](A a) { return failed(gpe_get_perf_item(a.env, a.graph, a.answer<uint64_t>())); }},
      {"gpe_get_trace_info_size", kEnv | kGraph | kAnswer,
       [](A a) {
         return failed(
             gpe_get_trace_info_size(a.env, a.graph, a.answer<uint32_t>(), a.answer<uint32_t>(1), nullptr, nullptr));
       }},
      {"gpe_get_op_info_size", kEnv | kGraph | kAnswer,
       [](A a) { return failed(gpe_get_op_info_size(a.env, a.graph, a.answer<uint32_t>())); }},
      {"gpe_get_run_info_size", kEnv | kGraph | kAnswer,
       [](A a) { return failed(gpe_get_run_info_size(a.env, a.graph, a.answer<uint32_t>(), a.answer<uint32_t>(1))); }},
      {"gpe_apply_graph_patch", kEnv | kGraph | kArray,
       [](A a) { return failed(gpe_apply_graph_patch(a.env, a.graph, a.count ? nullptr : kBytes, sizeof kBytes)); }},
      {"gpe_get_apply_graph_patch_profiling", kEnv | kGraph | kAnswer,
       [](A a) {
         auto* const measurements = a.answer<velkor_nn_patch_measurement_t>();
         return failed(gpe_get_apply_graph_patch_profiling(a.env, a.graph, measurements,
                                                           measurements ? measurements + 1 : nullptr));
       }},
      {"gpe_run_deferred_compiles", kEnv | kGraph,
       [](A a) { return failed(gpe_run_deferred_compiles(a.env, a.graph)); }},
      {"gpe_aux_graph_deserialize", kEnv | kAnswer | kArray,
       [](A a) {
         return failed(
             gpe_aux_graph_deserialize(a.env, a.count ? nullptr : kBytes, sizeof kBytes, a.answer<VelkorNNGraph*>()));
       }},
      {"gpe_prepare_aux_graphs", kEnv | kGraph | kAnswer,
       [](A a) { return failed(gpe_prepare_aux_graphs(a.env, a.graph, "none", 0, a.answer<VelkorNNGraph*>())); }},
      {"gpe_prepare", kEnv | kGraph, [](A a) { return failed(gpe_prepare(a.env, a.graph)); }},
      {"gpe_load_apirec_and_update", kEnv | kGraph | kAnswer | kArray,
       [](A a) {
         return failed(gpe_load_apirec_and_update(a.answer<VelkorNNGraph*>(), a.graph, nullptr, a.count, a.env, 0, 0));
       }},
      {"gpe_get_quant_params_hash", kGraph | kAnswer,
       [](A a) { return failed(gpe_get_quant_params_hash(a.graph, a.answer<uint64_t>())); }},
      {"gpe_serialize", kEnv | kGraph | kAnswer | kArray,
       [](A a) { return failed(gpe_serialize(a.env, a.graph, nullptr, a.count, a.answer<uint64_t>())); }},
      {"gpe_serialize_to_mem", kGraph | kAnswer,
       [](A a) { return failed(gpe_serialize_to_mem(a.graph, a.answer<uint32_t>(), 0)); }},
      {"gpe_get_profiling_info_size", kEnv | kGraph | kAnswer,
       [](A a) { return failed(gpe_get_profiling_info_size(a.env, a.graph, a.answer<uint32_t>())); }},
      {"gpe_get_info_log_size", kEnv | kGraph | kAnswer,
       [](A a) { return failed(gpe_get_info_log_size(a.env, a.graph, a.answer<uint32_t>())); }},
      // Arrays of the functions above that the rows before do not give
      {"velkor_nn_os_dcache_inv", kArray, [](A a) { return a.count == 0 || failed(velkor_nn_os_dcache_inv(nullptr, a.count)); }},
      {"velkor_nn_append_const_node", kArray,
       [](A a) {
         const velkor_nn_output_def output = {};
         return failed(velkor_nn_append_const_node(a.env, a.graph, 1, &output, nullptr, a.count));
       }},
      {"velkor_nn_fixup_node_shape", kArray,
       [](A a) {
         const velkor_nn_input_def node = {};
         return failed(velkor_nn_fixup_node_shape(a.env, a.graph, &node, nullptr, a.count));
       }},
      {"velkor_nn_get_info_log", kArray, [](A a) { return failed(velkor_nn_get_info_log(a.env, a.graph, nullptr, a.count)); }},
      {"velkor_nn_init_apirec", kArray,
       [](A a) {
         VelkorNNGraph* graph = nullptr;
         return failed(velkor_nn_init_apirec(a.env, &graph, 0, nullptr, a.count, nullptr, 0)) &&
                failed(velkor_nn_init_apirec(a.env, &graph, 0, kBytes, sizeof kBytes, nullptr, a.count));
       }},
      {"velkor_nn_serialize", kArray,
       [](A a) {
         uint64_t length = 0;
         return failed(velkor_nn_serialize(a.env, a.graph, nullptr, a.count, &length));
       }},
      {"velkor_nn_get_patched_apirec", kArray,
       [](A a) {
         uint8_t record[16] = {};
         return failed(velkor_nn_get_patched_apirec(nullptr, a.count, nullptr, 0)) &&
                failed(velkor_nn_get_patched_apirec(record, sizeof record, nullptr, a.count));
       }},
      {"velkor_nn_load_replacement_plan", kArray,
       [](A a) { return failed(velkor_nn_load_replacement_plan(a.env, a.graph, nullptr, a.count)); }},
      {"velkor_nn_bin_container_get", kArray,
       [](A a) {
         uint64_t length = 0;
         return failed(velkor_nn_bin_container_get(1, nullptr, a.count, &length, 0));
       }},
      {"velkor_nn_get_profiling_info", kArray,
       [](A a) { return failed(velkor_nn_get_profiling_info(a.env, a.graph, nullptr, a.count)); }},
      {"gpe_set_perfinfo", kArray, [](A a) { return failed(gpe_set_perfinfo(a.env, a.graph, 0, nullptr, a.count)); }},
      {"gpe_get_perfinfo", kArray, [](A a) { return failed(gpe_get_perfinfo(a.env, a.graph, nullptr, a.count)); }},
      {"gpe_get_trace_info", kArray, [](A a) { return failed(gpe_get_trace_info(a.env, a.graph, nullptr, a.count)); }},
      {"gpe_get_op_info", kArray, [](A a) { return failed(gpe_get_op_info(a.env, a.graph, nullptr, a.count)); }},
      {"gpe_get_run_info", kArray,
       [](A a) {
         return failed(gpe_get_run_info(a.env, a.graph, nullptr, a.count, nullptr, 0, 0)) &&
                failed(gpe_get_run_info(a.env, a.graph, nullptr, 0, nullptr, a.count, 0));
       }},
      {"gpe_aux_graph_execute", kArray,
       [](A a) {
         uint8_t bytes[16] = {};
         const uint64_t sizes[1] = {};
         return failed(gpe_aux_graph_execute(a.env, a.graph, nullptr, a.count, bytes, sizeof bytes, sizes, 1)) &&
                failed(gpe_aux_graph_execute(a.env, a.graph, bytes, sizeof bytes, nullptr, a.count, sizes, 1)) &&
                failed(gpe_aux_graph_execute(a.env, a.graph, bytes, sizeof bytes, bytes, sizeof bytes, nullptr, a.count));
       }},
      {"gpe_append_node", kArray,
       [](A a) {
         return failed(gpe_append_node(a.env, a.graph, 1, "Relu", nullptr, a.count, nullptr, 0)) &&
                failed(gpe_append_node(a.env, a.graph, 1, "Relu", nullptr, 0, nullptr, a.count));
       }},
      {"gpe_append_const_node", kArray,
       [](A a) {
         const velkor_nn_output_def output = {};
         return failed(gpe_append_const_node(a.env, a.graph, 1, &output, nullptr, a.count));
       }},
      {"gpe_fixup_node_shape", kArray,
       [](A a) {
         const velkor_nn_input_def node = {};
         return failed(gpe_fixup_node_shape(a.env, a.graph, &node, nullptr, a.count));
       }},
      {"gpe_serialize_aux_to_mem", kArray,
       [](A a) {
         uint64_t length = 0;
         return failed(gpe_serialize_aux_to_mem(a.env, a.graph, nullptr, a.count, &length));
       }},
      {"gpe_bin_container_get", kArray,
       [](A a) {
         uint64_t length = 0;
         return failed(gpe_bin_container_get(1, nullptr, a.count, &length, 0));
       }},
      {"gpe_get_profiling_info", kArray,
       [](A a) { return failed(gpe_get_profiling_info(a.env, a.graph, nullptr, a.count)); }},
      {"gpe_get_info_log", kArray, [](A a) { return failed(gpe_get_info_log(a.env, a.graph, nullptr, a.count)); }},
      {"Vrek_gpe_getWeightOffset", kArray,
       [](A a) {
         std::vector<GpeWeightOffset> offsets;
         return failed(Vrek_gpe_getWeightOffset(nullptr, a.count, offsets));
       }},
      // The backend's table
      {"backendRegisterOpPackageFromBinary", kArray,
       [](A a) {
         return failed(a.others->api.backendRegisterOpPackageFromBinary(a.others->backend, nullptr, a.count,
                                                                         "interfaceProvider", nullptr));
       }},
      {"contextCreateFromBinary", kArray,
       [](A a) {
         Vrek_ContextHandle_t context = {};
         const VrekInterface_Functions_t& api = a.others->api;
         return failed(api.contextCreateFromBinary(a.others->backend, {}, nullptr, nullptr, a.count, &context, {})) &&
                failed(api.contextCreateFromBinaryWithSignal(a.others->backend, {}, nullptr, nullptr, a.count,
                                                             &context, {}, {})) &&
                failed(api.contextCreateFromBinaryWithCallback(a.others->backend, {}, nullptr, nullptr, nullptr,
                                                               a.count, &context, {}, {})) &&
                failed(api.contextValidateBinary(a.others->backend, {}, nullptr, nullptr, a.count));
       }},
      {"contextGetBinary", kArray,
       [](A a) {
         uint64_t written = 0;
         return failed(a.others->api.contextGetBinary(a.others->context, nullptr, a.count, &written));
       }},
      {"graphExecute", kArray,
       [](A a) {
         const VrekInterface_Functions_t& api = a.others->api;
         const Vrek_GraphHandle_t graph = a.others->graph;
         return failed(api.graphExecute(graph, nullptr, a.count, nullptr, 0, {}, {})) &&
                failed(api.graphExecute(graph, nullptr, 0, nullptr, a.count, {}, {})) &&
                failed(api.graphExecuteAsync(graph, nullptr, a.count, nullptr, 0, {}, {}, nullptr, nullptr)) &&
                failed(api.graphExecuteAsync(graph, nullptr, 0, nullptr, a.count, {}, {}, nullptr, nullptr));
       }},
      {"graphPrepareExecutionEnvironment", kArray,
       [](A a) {
         const VrekInterface_Functions_t& api = a.others->api;
         return failed(api.graphPrepareExecutionEnvironment(a.others->graph, nullptr, a.count)) &&
                failed(api.graphReleaseExecutionEnvironment(a.others->graph, nullptr, a.count));
       }},
      {"tensorUpdateGraphTensors", kArray,
       [](A a) { return failed(a.others->api.tensorUpdateGraphTensors(a.others->graph, nullptr, a.count)); }},
      {"memRegister", kArray,
       [](A a) {
         Vrek_MemHandle_t handles[4] = {};
         const VrekInterface_Functions_t& api = a.others->api;
         return failed(api.memRegister(a.others->context, nullptr, a.count, handles)) &&
                failed(api.memDeRegister(nullptr, a.count));
       }},
      // The transport, whose methods answer in `status`
      {"zemba_2_51_0_skel_handle_invoke", kArray,
       [](A a) { return failed(zemba_2_51_0_skel_handle_invoke(a.others->transport, a.count << 16, nullptr)); }},
      {"zemba_2_51_0_transport_config", kArray,
       [](A a) {
         uint32_t status = 0, crc = 0;
         uint8_t response[8] = {};
         zemba_2_51_0_transport_config(a.others->transport, nullptr, a.count + 4, response, sizeof response, &status,
                                       0, &crc);
         return failed(status);
       }},
      {"zemba_2_51_0_transport_run", kArray,
       [](A a) {
         uint32_t status = 0, crc = 0;
         uint8_t area[64] = {};
         const auto run = [&](uint8_t* request, uint32_t request_length, uint8_t* inouts, uint32_t inouts_length,
                              uint8_t* outputs, uint32_t outputs_length) {
           status = 0;
           zemba_2_51_0_transport_run(a.others->transport, request, request_length, inouts, inouts_length, outputs,
                                      outputs_length, &status, 0, &crc);
           return failed(status);
         };
         return run(nullptr, a.count, area, 0, area, 0) && run(area, sizeof area, nullptr, a.count, area, 0) &&
                run(area, sizeof area, area, 0, nullptr, a.count);
       }},
      {"zemba_2_51_0_transport_execute_dmahandles", kArray,
       [](A a) {
         uint32_t status = 0, crc = 0;
         zemba_2_51_0_transport_execute_dmahandles(a.others->transport, nullptr, a.count, &status, 0, &crc);
         return failed(status);
       }},
  };
  return table;
}

SerializedGraph passing_codes_on() {
  GraphWriter graph;
  const TensorSpec codes{"fB", {1, 1, 1, 4}};
  graph.output(graph.op("Nop@t*2", codes, {graph.input(codes)}));
  return graph.serialize();
}

class Handles : public ::testing::Test {
 protected:
  Handles() {
    loaded_.emplace(passing_codes_on());
    EXPECT_EQ(loaded_->load_status(), 0) << log_.text();
    uint32_t id = 0;
    EXPECT_EQ(velkor_nn_get_id_from_graph(env(), &id, loaded_->handle()), 0);
    EXPECT_EQ(velkor_nn_open(nullptr, &closed_), 0);
    EXPECT_EQ(velkor_nn_close(closed_), 0);
    EXPECT_EQ(gpe_init(env(), &program_, 0, nullptr, 0, 0, 0), 0);
  }
  ~Handles() override { gpe_delete(env(), program_); }

  velkor_nn_env_t env() const { return loaded_->env(); }
  VelkorNNGraph* graph() const { return loaded_->handle(); }

  LogCapture log_;
  std::optional<LoadedGraph> loaded_;
  velkor_nn_env_t closed_ = 0;
  VelkorNNGraph* program_ = nullptr;
};

// Never a graph's or a program's. Nothing behind it may be read, and it holds nothing that could be.
alignas(16) unsigned char unknown_storage[64];
VelkorNNGraph* const unknown_graph = reinterpret_cast<VelkorNNGraph*>(unknown_storage);

TEST_F(Handles, EveryFunctionRefusesWhatStandsForNothing) {
  for (const Entry& entry : entries()) {
    if (entry.takes & kEnv) {
      EXPECT_TRUE(entry.refuses({closed_, graph(), true})) << entry.name << " with a closed environment";
      EXPECT_TRUE(entry.refuses({0x5A5A0000, graph(), true})) << entry.name << " with an unknown environment";
    }
    if (entry.takes & kGraph) {
      EXPECT_TRUE(entry.refuses({env(), unknown_graph, true})) << entry.name << " with an unknown graph";
    }
    if (entry.takes & kAnswer) {
      EXPECT_TRUE(entry.refuses({env(), graph(), false})) << entry.name << " without room for its answer";
      const bool for_programs = std::string_view(entry.name).starts_with("gpe_");
      if (for_programs && (entry.takes & kGraph)) {
        EXPECT_TRUE(entry.refuses({env(), program_, false})) << entry.name << " for a program, without room";
      }
    }
  }

  // A null array with a count, given to live subjects: the same graph and program, a backend with that graph in a
  // context, and the transport.
  ApiClient client;
  ContextContents contents;
  contents.addGraph("network", passing_codes_on());
  const std::vector<uint8_t> binary = makeContextBinary(contents);
  ASSERT_EQ(client.load(binary, "network"), 0u);
  uint64_t transport = 0;
  ASSERT_EQ(zemba_2_51_0_open("", &transport), 0);
  const Others others{client.api(), client.backend(), client.context(), client.graph(), transport};
  for (const Entry& entry : entries()) {
    if (!(entry.takes & kArray)) continue;
    EXPECT_TRUE(entry.refuses({env(), graph(), true, 3, &others})) << entry.name << " with a null array";
    if (std::string_view(entry.name).starts_with("gpe_")) {
      EXPECT_TRUE(entry.refuses({env(), program_, true, 3, &others})) << entry.name << " for a program, null array";
    }
  }
  zemba_2_51_0_close(transport);

  // The graph came through all of it.
  EXPECT_EQ(loaded_->execute({HostTensor::random({"fB", {1, 1, 1, 4}}, 1)}).status, 0);
}

TEST_F(Handles, ThatAreGoneAreRefused) {
  EXPECT_EQ(velkor_nn_close(closed_), -1);
  EXPECT_EQ(velkor_nn_close(0), 0);
  EXPECT_EQ(velkor_nn_set_thread_count(0, 1, 1), -1);

  VelkorNNGraph* deleted = nullptr;
  ASSERT_EQ(velkor_nn_init(env(), &deleted, 0, nullptr, 0), 0);
  EXPECT_EQ(velkor_nn_delete(env(), deleted), 0);
  EXPECT_EQ(velkor_nn_delete(env(), deleted), -1);
  EXPECT_EQ(gpe_delete(env(), deleted), -1);
  uint32_t id = 0;
  EXPECT_EQ(velkor_nn_get_id_from_graph(env(), &id, deleted), -1);

  VelkorNNGraph* program = nullptr;
  ASSERT_EQ(gpe_init(env(), &program, 0, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(gpe_get_id_from_graph(env(), &id, program), 0);
  EXPECT_EQ(gpe_delete(env(), program), 0);
  EXPECT_EQ(gpe_delete(env(), program), -1);
  EXPECT_EQ(gpe_get_id_from_graph(env(), &id, program), -1);
  EXPECT_TRUE(log_.contains("is no live graph's"));
}

TEST(OketaHandles, NullAnswersAndContextsAreRefused) {
  for (auto* answer_shape :
       {oketa_tensor_shape, oketa_tensor_padded_shape, oketa_tensor_padding, oketa_tensor_block_shape}) {
    answer_shape(nullptr, nullptr);
  }
  EXPECT_EQ(oketa_chunked_layout(OKETA_LAYOUT_CROUTON_8, nullptr, 256), uint32_t{OKETA_REFUSED});
  EXPECT_EQ(oketa_num_slices(nullptr), 0u);
  EXPECT_EQ(oketa_slice_number(nullptr), 0u);
  EXPECT_EQ(oketa_thread_resources(nullptr), uint32_t{OKETA_RESOURCE_SCALAR});
  EXPECT_EQ(oketa_sync_block(nullptr), nullptr);
  EXPECT_EQ(oketa_srm_context(nullptr), 0u);
  OketaShape shape{};
  oketa_tensor_shape(&shape, nullptr);
  EXPECT_EQ(shape.rank, OKETA_NO_RANK);
}

}  // namespace
}  // namespace vrek::testing
