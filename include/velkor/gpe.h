/* Graph programs: chains of subgraphs that load and execute as one.
 *
 * A handle here is a program or a plain graph. For a plain graph, a function is the velkor_nn_ function of the same
 * name, and answers as that does. A program's handle must never be given to a velkor_nn_ function. Calls on one program
 * must not overlap, except for gpe_trigger_graph_abort. docs/graph-programs.md describes the stored formats. */
#pragma once

#include <velkor/velkor_nn.h>

#ifdef __cplusplus
#include <vector>
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- Loading and deleting ---- */

/* Loads a program blob, or else a serialized graph. A program keeps the tensors that pass between its subgraphs in
 * `intermediate_buffer`, which must have the size that gpe_deserialize_get_buffer_size tells. */
int32_t gpe_deserialize_graph(velkor_nn_env_t env, VelkorNNGraph** handle, uint32_t id, const void* serialized,
                              uint32_t length, const optionpair* options, uint32_t option_count,
                              const velkor_nn_tagged_arg_t* args, int32_t arg_count, void* intermediate_buffer);
/* Answers 1 for anything but a program blob. */
int32_t gpe_deserialize_get_buffer_size(const void* blob, uint64_t length, uint64_t* size);
int32_t gpe_validate_pickle(velkor_nn_env_t env, const velkor_nn_device_info_t* device, const void* serialized,
                            int32_t length);
int32_t gpe_delete(velkor_nn_env_t env, VelkorNNGraph* handle);

int32_t gpe_get_id_from_graph(velkor_nn_env_t env, uint32_t* id, VelkorNNGraph* handle);
void gpe_set_graph_name(VelkorNNGraph* handle, const char* name);

/* The intermediate buffer, which may move between executions. A plain graph has none. */
int32_t gpe_get_buffer_size(VelkorNNGraph* handle, uint32_t* size);
int32_t gpe_set_buffer_ptr(VelkorNNGraph* handle, void* buffer);

/* ---- Execution ---- */

/* Unlike a plain graph, a program does check the sizes of its buffers and the ranks of its inputs. */
int32_t gpe_execute_novalidate(velkor_nn_env_t env, VelkorNNGraph* handle, const velkor_nn_tensordef* inputs,
                               uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count);
int32_t gpe_trigger_graph_abort(velkor_nn_env_t env, VelkorNNGraph* handle);
int32_t gpe_set_retention_mode(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t retain);
int32_t gpe_cached_release_explicit(velkor_nn_env_t env, VelkorNNGraph* handle);
int32_t gpe_check_yield_cached_release(velkor_nn_env_t env, VelkorNNGraph* handle);

/* ---- Options: set on every subgraph, and read from the first ---- */

int32_t gpe_set_option(velkor_nn_env_t env, VelkorNNGraph* handle, const char* name, const char* value);
int32_t gpe_get_option(velkor_nn_env_t env, VelkorNNGraph* handle, const char* name, char* value, uint32_t size);

/* ---- Counters and records: values and sizes add up over the subgraphs, and records follow in chain order ----
 *
 * A program's values are written only once every subgraph has answered: nothing where one refuses, and on -29 the sums
 * before the first event whose counter was taken in any subgraph. A read of records that they do not fit answers -1
 * and writes and clears nothing. */

int32_t gpe_set_perf_item(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t event);
int32_t gpe_get_perf_item(velkor_nn_env_t env, VelkorNNGraph* handle, uint64_t* value);
int32_t gpe_set_perfinfo(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t reserved,
                         const velkor_nn_perf_event_t* events, uint32_t count);
int32_t gpe_get_perfinfo(velkor_nn_env_t env, VelkorNNGraph* handle, velkor_nn_perfinfo_t* values, uint32_t count);

int32_t gpe_get_trace_info_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* count, uint32_t* thread,
                                uint64_t* reference_function, uint64_t* reference_string);
int32_t gpe_get_trace_info(velkor_nn_env_t env, VelkorNNGraph* handle, traceevent* events, uint32_t capacity);
int32_t gpe_get_op_info_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* count);
int32_t gpe_get_op_info(velkor_nn_env_t env, VelkorNNGraph* handle, opinfo* ops, uint32_t capacity);
int32_t gpe_get_run_info_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* run_count, uint32_t* yield_count);
int32_t gpe_get_run_info(velkor_nn_env_t env, VelkorNNGraph* handle, velkor_nn_run_record_t* runs,
                         uint32_t run_capacity, velkor_nn_yield_record_t* yields, uint32_t yield_capacity,
                         uint32_t clear);

/* ---- Patches ---- */

/* A program takes one patch for each subgraph, all of them or none: where one subgraph refuses its patch, or the
 * barrel is cut short, no subgraph changes and the call answers -1. */
int32_t gpe_apply_graph_patch(velkor_nn_env_t env, VelkorNNGraph* handle, const void* patch, uint64_t length);
int32_t gpe_get_apply_graph_patch_profiling(velkor_nn_env_t env, VelkorNNGraph* handle,
                                            velkor_nn_patch_measurement_t* first,
                                            velkor_nn_patch_measurement_t* second);
int32_t gpe_run_deferred_compiles(velkor_nn_env_t env, VelkorNNGraph* handle);

/* ---- Auxiliary graphs, which turn raw input bytes into raw output bytes, once ---- */

/* Loads an auxiliary-graph blob, or else one serialized graph. */
int32_t gpe_aux_graph_deserialize(velkor_nn_env_t env, const void* serialized, uint64_t length, VelkorNNGraph** aux);
/* Runs the graphs and deletes them, also when it fails; only a single graph that is given no output stays. The graphs
 * of a blob each take a 64-bit size and as many bytes from `input`, and fill their `constpool_sizes` of `output`. */
int32_t gpe_aux_graph_execute(velkor_nn_env_t env, VelkorNNGraph* aux, const void* input, uint64_t input_size,
                              void* output, uint64_t output_size, const uint64_t* constpool_sizes,
                              uint32_t constpool_count);
/* Deletes the auxiliary graphs of `program` if that is one, and otherwise `aux`. Either may be null. */
int32_t gpe_delete_aux_graphs(velkor_nn_env_t env, VelkorNNGraph* program, VelkorNNGraph* aux);

/* ---- Building a program op by op. The calls are recorded, but only the host can divide them into subgraphs ---- */

/* A `bypass` of 1 makes a plain graph. */
int32_t gpe_init(velkor_nn_env_t env, VelkorNNGraph** handle, uint32_t id, const optionpair* options,
                 uint32_t option_count, uint8_t bypass, uint32_t prepare_threads);
int32_t gpe_append_node(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t node_id, const char* op_name,
                        const velkor_nn_input_def* inputs, uint32_t input_count, const velkor_nn_output_def* outputs,
                        uint32_t output_count);
int32_t gpe_append_const_node(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t node_id,
                              const velkor_nn_output_def* output, const void* data, uint32_t length);
int32_t gpe_append_multi_quant_node(velkor_nn_env_t env, VelkorNNGraph* handle);
int32_t gpe_fixup_node_shape(velkor_nn_env_t env, VelkorNNGraph* handle, const velkor_nn_input_def* node,
                             const uint32_t* dims, uint32_t rank);
int32_t gpe_fixup_axis_const_node(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t old_id, uint32_t new_id,
                                  uint32_t backfill);
int32_t gpe_create_graph_tee_with_options(velkor_nn_env_t env, VelkorNNGraph** handle, VelkorNNGraph** tee,
                                          int32_t* descriptor, const char* file_name, uint32_t options);

/* ---- These need of each subgraph what this runtime lacks, and so fail for a program that has any ---- */

int32_t gpe_prepare(velkor_nn_env_t env, VelkorNNGraph* handle);
int32_t gpe_prepare_aux_graphs(velkor_nn_env_t env, VelkorNNGraph* handle, const char* apirec_base_path,
                               uint64_t vtcm_size, VelkorNNGraph** aux);
/* Answers 1 for a plain graph. */
int32_t gpe_load_apirec_and_update(VelkorNNGraph** updated, VelkorNNGraph* handle,
                                   const velkor_nn_tensor_update_t* updates, uint32_t update_count, velkor_nn_env_t env,
                                   uint8_t apply_updates, uint8_t freeze_quantization);
int32_t gpe_get_quant_params_hash(VelkorNNGraph* handle, uint64_t* hash);

/* With a null output, these only tell the length. */
int32_t gpe_serialize(velkor_nn_env_t env, VelkorNNGraph* handle, void* output, uint32_t size, uint64_t* length);
int32_t gpe_serialize_aux_to_mem(velkor_nn_env_t env, VelkorNNGraph* handle, void* output, uint64_t size,
                                 uint64_t* length);
int32_t gpe_bin_container_get(uint32_t container, void* output, uint64_t size, uint64_t* length, uint32_t reserved);

int32_t gpe_serialize_to_mem(VelkorNNGraph* handle, uint32_t* container, uint32_t options);
int32_t gpe_bin_container_erase(uint32_t container);

int32_t gpe_clear_profiling_info(velkor_nn_env_t env, VelkorNNGraph* handle);
int32_t gpe_get_profiling_info_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* count);
int32_t gpe_get_profiling_info(velkor_nn_env_t env, VelkorNNGraph* handle, velkor_nn_time_point_t* points,
                               uint32_t capacity);
int32_t gpe_get_info_log_size(velkor_nn_env_t env, VelkorNNGraph* handle, uint32_t* count);
int32_t gpe_get_info_log(velkor_nn_env_t env, VelkorNNGraph* handle, velkor_nn_info_entry_t* entries,
                         uint32_t capacity);

#ifdef __cplusplus
}

/* Where the weights of one subgraph lie in a program blob that still holds them. */
struct GpeWeightOffset {
  const void* pickle;
  uint32_t weight_offset; /* from `pickle` */
  uint32_t weight_size;
  std::vector<uint32_t> record_ids; /* of a subgraph that is a barrel */
  std::vector<uint32_t> record_sizes;
};

int32_t Vrek_gpe_getWeightOffset(const void* blob, uint64_t length, std::vector<GpeWeightOffset>& offsets);
#endif

#pragma GCC visibility pop
