// The exported functions that can only refuse: graphs are built and prepared on the host, and this runtime neither
// serializes nor records them.

#include <velkor/velkor_nn.h>

#include "runtime_api/api_support.h"
#include "tensors/dtype.h"

using namespace kivra;

namespace {

int32_t refuse(int line, const char* reason) { return KIVRA_FAIL(kApiFailure, kApiSource, line, "%s\n", reason); }

int32_t refuse_preparation(int line, const char* operation) {
  return KIVRA_FAIL(kApiFailure, "graph", line, "Oops, %s() is called in execute mode.\n", operation);
}

bool has_valid_dtypes(const velkor_nn_output_def* defs, uint32_t count) {
  for (const velkor_nn_output_def& def : span_of(defs, count)) {
    if (def.dtype >= kDTypeCount) return KIVRA_FAIL(false, kApiSource, 623, "Invalid element type %u\n", def.dtype);
  }
  return true;
}

}  // namespace

int32_t velkor_nn_append_node(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t node_id, const char* op_name,
                              const velkor_nn_input_def*, uint32_t input_count, const velkor_nn_output_def* outputs,
                              uint32_t output_count) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 690);
  if (!held) return kApiFailure;
  if (!has_valid_dtypes(outputs, output_count)) return kApiFailure;
  KIVRA_DEBUG(kApiSource, 711, "I should append op id <<%x>> type <<%s>> %u inputs, %u outputs\n", node_id, op_name,
              input_count, output_count);
  return refuse_preparation(4376, "append_node");
}

int32_t velkor_nn_append_const_node(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t node_id,
                                    const velkor_nn_output_def* output, const void*, uint32_t) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 773);
  if (!held) return kApiFailure;
  if (!has_valid_dtypes(output, 1)) return kApiFailure;
  KIVRA_DEBUG(kApiSource, 780, "I should append const op id %x\n", node_id);
  return refuse_preparation(4382, "append_const_node");
}

int32_t velkor_nn_set_node_ids(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t node_id, uint32_t, uint32_t) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 788);
  if (!held) return kApiFailure;
  KIVRA_DEBUG(kApiSource, 791, "I should add ids to node id %x\n", node_id);
  return refuse_preparation(4388, "set_node_ids");
}

int32_t velkor_nn_fixup_node_shape(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_input_def*,
                                   const uint32_t*, uint32_t) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 800);
  if (!held) return kApiFailure;
  return refuse_preparation(4400, "fixup_node_shape");
}

int32_t velkor_nn_fixup_axis_const_node(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t, uint32_t, uint32_t) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 825);
  if (!held) return kApiFailure;
  return refuse_preparation(4394, "fixup_axis_const_node");
}

int32_t velkor_nn_prepare(velkor_nn_env_t env, VelkorNNGraph* graph) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 836);
  if (!held) return kApiFailure;
  return refuse_preparation(4368, "prepare");
}

int32_t velkor_nn_init_apirec(velkor_nn_env_t, VelkorNNGraph**, uint32_t, const void*, uint64_t, const optionpair*,
                              uint32_t) {
  return refuse(306, "API reader not configured");
}
int32_t velkor_nn_serialize(velkor_nn_env_t, VelkorNNGraph*, void*, uint32_t, uint64_t*) {
  return refuse(359, "velkor_nn_serialize not configured");
}
int32_t velkor_nn_serialize_file() { return refuse(403, "serialize_file not configured"); }
int32_t velkor_nn_serialize_to_mem(VelkorNNGraph*, uint32_t*, uint32_t) {
  return refuse(421, "velkor_nn_serialize_to_mem not configured");
}
int32_t velkor_nn_multigraph_serialize() { return refuse(863, "not configured"); }
int32_t velkor_nn_create_graph_recorder() { return refuse(473, "API recorder not configured."); }
int32_t velkor_nn_destroy_graph_recorder() { return refuse(491, "API recorder not configured."); }
int32_t velkor_nn_create_graph_tee_with_options(velkor_nn_env_t, VelkorNNGraph**, VelkorNNGraph**, int32_t*,
                                                const char*, uint32_t) {
  return refuse(2728, "API recorder not configured.");
}
int32_t velkor_nn_create_graph_tee() { return refuse(2728, "API recorder not configured."); }
int32_t velkor_nn_init_apirec_tee() { return refuse(2770, "API recorder not configured."); }
int32_t velkor_nn_set_wtshare_metadata_filename() { return refuse(591, "Only allowed during prepare time"); }
int32_t velkor_nn_append_multi_quant_node() {
  return refuse(764, "Execute side multi quant node support not configured");
}
int32_t velkor_nn_get_forvel_output() { return refuse(2261, "Forvel not configured"); }
int32_t velkor_nn_set_file_io() { return refuse(2277, "Forvel set file io is not configured"); }
int32_t velkor_nn_get_patched_apirec(void*, uint64_t, const velkor_nn_tensor_update_t*, uint32_t) {
  return refuse(2953, "not configured");
}
int32_t velkor_nn_load_replacement_plan(velkor_nn_env_t, VelkorNNGraph*, const void*, uint64_t) {
  return refuse(2970, "not configured");
}
int32_t velkor_nn_get_quant_params_hash(VelkorNNGraph*, uint64_t*) { return refuse(2986, "not configured"); }
int32_t velkor_nn_bin_container_erase(uint32_t) { return kApiFailure; }
int32_t velkor_nn_bin_container_get(uint32_t, void*, uint64_t, uint64_t*, uint32_t) { return kApiFailure; }
int32_t velkor_nn_get_profiling_info_size(velkor_nn_env_t, VelkorNNGraph*, uint32_t*) {
  return refuse(1637, "not configured");
}
int32_t velkor_nn_get_profiling_info(velkor_nn_env_t, VelkorNNGraph*, velkor_nn_time_point_t*, uint32_t) {
  return refuse(1652, "not configured");
}
int32_t velkor_nn_clear_profiling_info(velkor_nn_env_t, VelkorNNGraph*) { return refuse(1667, "not configured"); }

int32_t velkor_nn_get_info_log_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t*) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1867);
  if (!held) return kApiFailure;
  return refuse(1876, "Only implemented during prepare time");
}

int32_t velkor_nn_get_info_log(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_info_entry_t*, uint32_t) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 1884);
  if (!held) return kApiFailure;
  return refuse(1901, "Only implemented during prepare time");
}
