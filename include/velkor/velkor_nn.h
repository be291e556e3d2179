/* The graph runtime's own interface: open an environment, load serialized graphs into it and execute them.
 *
 * Unless noted otherwise a function answers 0 for success, -1 for a bad argument, or the status of the graph operation
 * that failed. A graph pointer is valid until velkor_nn_delete and is not checked beyond being null. Text is copied
 * into a caller's buffer with a terminating NUL, cut short if it does not fit. */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

typedef uint64_t velkor_nn_env_t;
typedef struct VelkorNNGraph VelkorNNGraph;
typedef struct VelkorNNTensor VelkorNNTensor;

#define VELKOR_NN_MAX_RANK 8

/* ---- Environments ---- */

typedef enum {
  VELKOR_NN_THREADS_SORVIK = 0,
  VELKOR_NN_THREADS_DULMAR = 1,
  VELKOR_NN_THREADS_FENNOR = 2
} velkor_nn_thread_kind_t;

/* As a thread count: as many as the hardware has. */
#define VELKOR_NN_DEFAULT_THREADS 1001

/* The URI may be null. It can hold "&morlet_workers=0", for no worker threads, and "&morlet_env_priority=N". */
int32_t velkor_nn_open(const char* uri, velkor_nn_env_t* env);
int32_t velkor_nn_close(velkor_nn_env_t env);
int32_t velkor_nn_set_thread_count(velkor_nn_env_t env, uint32_t kind, uint32_t count);
int32_t velkor_nn_get_thread_count(velkor_nn_env_t env, uint32_t kind, uint32_t* count);
int32_t velkor_nn_version(velkor_nn_env_t env, uint32_t* version);
int32_t velkor_nn_preemption_support(velkor_nn_env_t env, uint32_t* supported);
int32_t velkor_nn_device_preemption_support(velkor_nn_env_t env, uint8_t* supported);
int32_t velkor_nn_device_query_l2tcm_size(velkor_nn_env_t env, uint32_t* size);
int32_t velkor_nn_set_mc_info(velkor_nn_env_t env, uint32_t enabled, uint32_t core_id, uint32_t core_count,
                              uint32_t extra);
int32_t velkor_nn_get_core_id(velkor_nn_env_t env, uint32_t* core_id);
int32_t velkor_nn_os_dcache_inv(void* address, size_t length);
int32_t velkor_nn_configure_dulmar_timeout_interval_us(uint32_t interval);

/* Clock voting is not enabled: these answer 10. */
int32_t velkor_nn_set_clk_level(velkor_nn_env_t env, uint32_t level);
int32_t velkor_nn_set_clk_dulmar(velkor_nn_env_t env, uint32_t level);

/* Accepted, and without effect on this platform. */
void velkor_nn_set_vtcm_pointer(void* pointer);
void velkor_nn_set_l2tcm_pointer(void* pointer);
void velkor_nn_set_mcaddrs_pointer(void* pointer);
void velkor_nn_set_dlsym_func(void* function);
int32_t velkor_nn_set_prof_filename(velkor_nn_env_t env, const char* name);
int32_t velkor_nn_write_prof_data(velkor_nn_env_t env);

/* ---- Tagged arguments, for loading and for execution ---- */

typedef enum {
  VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS = 0,
  VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS = 1,
  VELKOR_NN_ARG_TAG_IOVEC_SPILL_FILL = 2,
  VELKOR_NN_ARG_TAG_IOVEC_MC_METADATA = 3,
  VELKOR_NN_ARG_TAG_IOVEC_SINGLE_BUF = 4,
  VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_REPLACEABLE = 6,
  VELKOR_NN_ARG_TAG_IOVEC_MC_SHARED_BUF = 7, /* refused */
  VELKOR_NN_ARG_TAG_IOVEC_SHARED_VTCM_BACKUP_BUF = 8,
  VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_SHARED = 9,
  VELKOR_NN_ARG_TAG_IOVEC_DOORBELLS = 11,
  VELKOR_NN_ARG_TAG_IO_TENSORS_INPUT = 12,  /* execution: `tensors` */
  VELKOR_NN_ARG_TAG_IO_TENSORS_OUTPUT = 13, /* execution: `tensors` */
  VELKOR_NN_ARG_TAG_ROOT_GRAPH = 14,        /* the graph pointer, as the address of `iovec` */
  VELKOR_NN_ARG_TAG_IOVEC_SHARED_TENSORS = 15,
  VELKOR_NN_ARG_TAG_SUBGRAPH_EXECUTE = 16, /* execution: `subgraph` */
  VELKOR_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER = 17,
  VELKOR_NN_ARG_TAG_PLACEHOLDER_INIT_DATA = 18, /* an array of velkor_nn_placeholder_init_entry_t */
  VELKOR_NN_ARG_TAG_IOVEC_WEIGHTS_DEMAND_PAGED = 20
} velkor_nn_arg_tag_t;

typedef struct {
  uint64_t address;
  uint64_t length; /* in bytes */
} velkor_nn_wide_iovec_t;

typedef struct {
  uint64_t address; /* of an array of velkor_nn_wide_tensordef */
  uint32_t count;
} velkor_nn_tensor_list_t;

typedef struct {
  uint64_t graph; /* a VelkorNNGraph pointer */
  uint32_t iterations;
} velkor_nn_subgraph_t;

typedef struct {
  uint32_t tag; /* a velkor_nn_arg_tag_t */
  uint32_t reserved;
  union {
    velkor_nn_wide_iovec_t iovec;
    velkor_nn_tensor_list_t tensors;
    velkor_nn_subgraph_t subgraph;
  } payload;
} velkor_nn_tagged_arg_t;

/* ---- Loading and deleting graphs ---- */

typedef struct optionpair {
  const char* name;
  const char* value;
} optionpair;

/* The initial contents of a persistent placeholder op. */
typedef struct {
  uint64_t op_id;
  uint64_t address;
  uint64_t size;
} velkor_nn_placeholder_init_entry_t;

/* What a serialized graph is validated against. */
typedef struct {
  uint32_t vtcm_size;
  uint32_t arch;
  uint32_t dulmar_threads;
  uint32_t fennor_threads;
  uint32_t core_count;
} velkor_nn_device_info_t;

/* An id of 0 asks for a free one. */
int32_t velkor_nn_init(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id, const optionpair* options,
                       uint32_t option_count);
int32_t velkor_nn_deserialize_graph(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id, const void* serialized,
                                    uint32_t length, const optionpair* options, uint32_t option_count,
                                    const velkor_nn_tagged_arg_t* args, int32_t arg_count);
/* A null graph deletes every graph. */
int32_t velkor_nn_delete(velkor_nn_env_t env, VelkorNNGraph* graph);
int32_t velkor_nn_get_graph_from_id(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id);
int32_t velkor_nn_get_id_from_graph(velkor_nn_env_t env, uint32_t* id, VelkorNNGraph* graph);
int32_t velkor_nn_reserve_ids(velkor_nn_env_t env, uint32_t* first_id, uint32_t count);
/* Answers the first of `count` consecutive ids, or 0 when no run of that many ids is free. */
uint32_t velkor_nn_get_avail_id(velkor_nn_env_t env, uint32_t count);
int32_t velkor_nn_trigger_graph_init_abort(velkor_nn_env_t env, uint32_t id);
/* Answers 0 when the graph fits the device, 2 when it loads but is no exact match, and 1 when it does not load. */
int32_t velkor_nn_validate_pickle(velkor_nn_env_t env, const velkor_nn_device_info_t* device, const void* serialized,
                                  int32_t length);
int32_t velkor_nn_set_graph_name(VelkorNNGraph* graph, const char* name);
const char* velkor_nn_get_graph_name(VelkorNNGraph* graph);
int32_t velkor_nn_set_shared_spillfill(velkor_nn_env_t env, VelkorNNGraph* graph, void* buffer, uint32_t length);

/* ---- Execution ---- */

/* A caller's buffer for one input or output. Of an input, `rank`, `data` and `data_len` are read. Of an output, `data`
 * and `data_len` are read and the rest is written. */
typedef struct {
  uint32_t dims[VELKOR_NN_MAX_RANK];
  uint32_t rank;
  void* data;
  uint32_t data_len;
  uint32_t data_valid_len;
  uint32_t dtype;
} velkor_nn_tensordef;

typedef struct {
  uint32_t dims[VELKOR_NN_MAX_RANK];
  uint32_t rank;
  uint32_t reserved0;
  uint64_t data;
  uint64_t data_len;
  uint64_t data_valid_len;
  uint32_t dtype;
  uint32_t reserved1;
} velkor_nn_wide_tensordef;

/* What a graph expects of an input or gives as an output. */
typedef struct {
  uint32_t rank;
  uint32_t max_sizes[VELKOR_NN_MAX_RANK];
  uint32_t dtype;
  int32_t zero_offset;
  float stepsize;
} velkor_nn_output_def;

/* The validating forms answer 6 for a buffer that is too short; the others check neither sizes nor ranks. */
int32_t velkor_nn_execute(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tensordef* inputs,
                          uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count);
int32_t velkor_nn_execute_novalidate(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tensordef* inputs,
                                     uint32_t input_count, velkor_nn_tensordef* outputs, uint32_t output_count);
int32_t velkor_nn_execute_graph(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tagged_arg_t* args,
                                int32_t arg_count);
int32_t velkor_nn_execute_graph_no_validate(velkor_nn_env_t env, VelkorNNGraph* graph,
                                            const velkor_nn_tagged_arg_t* args, int32_t arg_count);
/* Executes `*iterations` times or, when that is 0, for `*microseconds`, and then counts the executions there. `retain`
 * keeps VTCM between executions, and `release` gives it back at the end. */
int32_t velkor_nn_execute_graph_iters(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tagged_arg_t* args,
                                      int32_t arg_count, uint32_t retain, uint32_t release, uint32_t* iterations,
                                      uint64_t* microseconds, uint64_t* cycles);

/* These bind a subgraph's buffers and queue it to run in the next execution of `graph`, last queued first. */
int32_t velkor_nn_configure_graph(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_tagged_arg_t* args,
                                  int32_t arg_count);
int32_t velkor_nn_enqueue_subgraph(velkor_nn_env_t env, VelkorNNGraph* graph, VelkorNNGraph* subgraph,
                                   uint32_t iterations, const velkor_nn_tensordef* inputs, uint32_t input_count,
                                   velkor_nn_tensordef* outputs, uint32_t output_count);

VelkorNNTensor* velkor_nn_get_input_tensor(VelkorNNGraph* graph, int32_t index);
VelkorNNTensor* velkor_nn_get_output_tensor(VelkorNNGraph* graph, int32_t index);
/* `defs` must have room for every input, or output, of the graph. */
void velkor_nn_get_defs_for_inputs(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_output_def* defs);
void velkor_nn_get_defs_for_outputs(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_output_def* defs);

/* Retention mode is the graph's own. A VTCM reservation that graphs share, those of one "vtcm_ctx_grp" or a root and
 * the graphs loaded under it, keeps the VTCM between executions while one of its live graphs is in retention mode,
 * and gives back what it keeps once none is. */
int32_t velkor_nn_set_retention_mode(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t retain);
/* Gives back the VTCM that the graph's reservation keeps; -1 where none of its graphs is in retention mode. */
int32_t velkor_nn_cached_release_explicit(velkor_nn_env_t env, VelkorNNGraph* graph);
/* Gives the VTCM that the graph's reservation keeps back if another client has asked for it, and then answers 1. */
int32_t velkor_nn_check_yield_cached_release(velkor_nn_env_t env, VelkorNNGraph* graph);
/* While on, every execution in the process waits for a second one to start with it. */
int32_t velkor_nn_use_dual_barrier(velkor_nn_env_t env, uint32_t enable);
/* May be called from any thread; the execution then answers 102. */
int32_t velkor_nn_trigger_graph_abort(velkor_nn_env_t env, VelkorNNGraph* graph);

/* ---- Options ---- */

int32_t velkor_nn_set_option(velkor_nn_env_t env, VelkorNNGraph* graph, const char* name, const char* value);
int32_t velkor_nn_get_option(velkor_nn_env_t env, VelkorNNGraph* graph, const char* name, char* value, uint32_t size);
/* One line of "name=value" for each option. The size counts the NUL. */
int32_t velkor_nn_get_all_options_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* size);
int32_t velkor_nn_get_all_options(velkor_nn_env_t env, VelkorNNGraph* graph, char* text, uint32_t size);

/* ---- Performance counters ---- */

typedef struct {
  uint32_t event;
  int32_t counter; /* the monitor counter to use, 0 to 7, or -1 for an event that needs none */
} velkor_nn_perf_event_t;

typedef struct {
  uint32_t event; /* set by the caller: the event expected at this position */
  uint32_t reserved;
  uint64_t value;
} velkor_nn_perfinfo_t;

int32_t velkor_nn_set_perf_item(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t event);
int32_t velkor_nn_get_perf_item(velkor_nn_env_t env, VelkorNNGraph* graph, uint64_t* value);
int32_t velkor_nn_set_perfinfo(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t reserved,
                               const velkor_nn_perf_event_t* events, uint32_t count);
/* Answers -29 when another client reprogrammed a counter, and -27 for any other failure. */
int32_t velkor_nn_get_perfinfo(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_perfinfo_t* values, uint32_t count);
/* Sizes are in words, of the table of the last execution that ended. A read of more words than that table holds, as
 * when another execution ends between the two calls, answers -1 and writes nothing. */
int32_t velkor_nn_get_pmu_samples_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* size);
int32_t velkor_nn_get_pmu_samples(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* samples, uint32_t size);

/* ---- Traces and records ---- */

/* One op of the last execution. The first and last events of a trace mark its start and end instead: they have op id
 * 1, the cycle counter's high half in `start_cycles`, and microseconds in `thread`. `end_cycles` holds the counter's
 * low half in the first, and the execution's status in the last. */
typedef struct traceevent {
  uint32_t start_cycles;
  uint32_t end_cycles;
  uint32_t start_packets;
  uint32_t end_packets;
  uint32_t thread;   /* (unit << 8) + thread index; units are 1 main, 2 vector, 3 matrix, 4 eltwise */
  uint32_t function; /* the low half of the execute function's address */
  uint32_t op_class; /* the low half of the address of the op's class name */
  uint32_t reserved;
  uint64_t op_id;
} traceevent;

typedef struct opinfo {
  uint64_t op_id;
  uint32_t gate_checkpoint;
  uint32_t done_checkpoint;
  uint32_t flags;
  uint32_t reserved;
} opinfo;

/* One loaded package: a path longer than 511 characters is cut, and every name is whole. */
typedef struct {
  uint32_t words[2];
  char path[512];
  char name[64];
} velkor_nn_oppkg_trace_t;

typedef enum {
  VELKOR_NN_RUN_START,
  VELKOR_NN_RUN_END,
  VELKOR_NN_RUN_BEFORE_VTCM,
  VELKOR_NN_RUN_AFTER_VTCM,
  VELKOR_NN_RUN_BEFORE_DULMAR,
  VELKOR_NN_RUN_AFTER_DULMAR,
  VELKOR_NN_RUN_BEFORE_OPS,
  VELKOR_NN_RUN_AFTER_OPS,
  VELKOR_NN_RUN_STAMP_COUNT
} velkor_nn_run_stamp_t;

/* One execution. Ticks are those of the 19.2 MHz timer. */
typedef struct {
  uint64_t ticks[VELKOR_NN_RUN_STAMP_COUNT];
  uint64_t cycles[VELKOR_NN_RUN_STAMP_COUNT];
  uint32_t yield_count;
  uint32_t scheduling[2];
  uint32_t reserved;
} velkor_nn_run_record_t;

typedef enum {
  VELKOR_NN_YIELD_START,
  VELKOR_NN_YIELD_DECIDED,
  VELKOR_NN_YIELD_RELEASED,
  VELKOR_NN_YIELD_REACQUIRED,
  VELKOR_NN_YIELD_RESTORED,
  VELKOR_NN_YIELD_STAMP_COUNT
} velkor_nn_yield_stamp_t;

/* One yield of VTCM to another client. */
typedef struct {
  uint64_t ticks[VELKOR_NN_YIELD_STAMP_COUNT];
  uint64_t cycles[VELKOR_NN_YIELD_STAMP_COUNT];
} velkor_nn_yield_record_t;

/* The two reference addresses, which may be null, let a reader of the trace place the library in memory. */
int32_t velkor_nn_get_trace_info_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* count, uint32_t* thread,
                                      uint64_t* reference_function, uint64_t* reference_string);
int32_t velkor_nn_get_trace_addr_info(velkor_nn_env_t env, uint64_t* reference_function, uint64_t* reference_string);
int32_t velkor_nn_get_trace_info(velkor_nn_env_t env, VelkorNNGraph* graph, traceevent* events, uint32_t capacity);
int32_t velkor_nn_get_trace_oppkg_info_size(velkor_nn_env_t env, uint32_t* count);
int32_t velkor_nn_get_trace_oppkg_info(velkor_nn_env_t env, velkor_nn_oppkg_trace_t* packages, uint32_t capacity);
int32_t velkor_nn_get_op_info_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* count);
int32_t velkor_nn_get_op_info(velkor_nn_env_t env, VelkorNNGraph* graph, opinfo* ops, uint32_t capacity);
int32_t velkor_nn_get_run_info_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* run_count,
                                    uint32_t* yield_count);
/* Oldest first. */
int32_t velkor_nn_get_run_info(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_run_record_t* runs,
                               uint32_t run_capacity, velkor_nn_yield_record_t* yields, uint32_t yield_capacity,
                               uint32_t clear);

/* ---- Logging ----
 * One callback and one level serve the whole process; an env, where one is taken, must be 0 or open. The levels are
 * those of <velkor/log.h>, VELKOR_LOG_ERROR (0) to VELKOR_LOG_DEBUG (11): a message is logged when its level is at
 * most the level set, and errors always. The callback gets each message unformatted, on whichever thread logged it;
 * without one, messages go to the platform's debug output. A message that waits for its thread to let a lock go
 * reaches the callback that is set when it is handed over, in the order its thread wrote it.
 *
 * Once velkor_nn_set_log_callback returns, the callback that it replaced is called no more, from any thread, and no
 * call of it is still under way on another thread, so that its state may be freed: it waits for those. It does not
 * wait for its own thread's, as when a callback replaces itself, nor for another thread's where that wait would close a
 * cycle (that thread waits in a setter for a callback that this thread is in), nor from a thread that holds a graph's
 * turn or the VTCM, such as an op's, where it only keeps later messages from the old callback. The messages that a
 * callback's own calls write reach it while it runs. */

typedef void (*velkor_nn_log_callback_t)(int32_t level, const char* format, va_list args);

velkor_nn_log_callback_t velkor_nn_get_log_callback(void);
int32_t velkor_nn_set_log_callback(velkor_nn_log_callback_t callback);
int32_t velkor_nn_get_log_level(velkor_nn_env_t env, int32_t* level);
int32_t velkor_nn_set_log_level(velkor_nn_env_t env, int32_t level);

/* ---- Op packages ---- */

/* A package name that does not fit its buffer is a failure. A load answers -1, with nothing loaded, for a package whose
 * name does not fit the caller's buffer or is longer than the 63 characters of `velkor_nn_oppkg_trace_t`, so that every
 * name in the package list is whole and unloads its package. */
int32_t velkor_nn_get_default_pkg_name(char* name, uint32_t size);
/* The loaders answer -1, with nothing loaded, for a package image whose headers the system's loader could not take
 * safely: segments or dynamic entries outside the loaded memory or the file, segments out of order or overlapping,
 * entries of a size or kind that the loader does not know (docs/adding-an-op.md lists what is checked). */
/* Takes the dlopen handle of a package that the caller has loaded. */
int32_t velkor_nn_register_op_pkg(void* handle);
int32_t velkor_nn_load_op_pkg_handle_out(char* name, uint32_t size, const char* path, void** handle);
int32_t velkor_nn_load_op_pkg_buf_handle_out(char* name, uint32_t size, const void* image, uint32_t image_size,
                                             void** handle);
int32_t velkor_nn_load_op_pkg(velkor_nn_env_t env, char* name, uint32_t size, const char* path);
int32_t velkor_nn_load_op_pkg_buf(velkor_nn_env_t env, char* name, uint32_t size, const void* image,
                                  uint32_t image_size);
int32_t velkor_nn_unload_op_pkg(velkor_nn_env_t env, const char* name);
int32_t velkor_nn_clear_pkg_ops_in_op_maps(void);
int32_t velkor_nn_query_op(velkor_nn_env_t env, const char* op_name, uint32_t* registered);

/* ---- Patches and recompilation ---- */

typedef struct {
  uint64_t reserved; /* left as it is */
  uint64_t value;
} velkor_nn_patch_measurement_t;

int32_t velkor_nn_apply_graph_patch(velkor_nn_env_t env, VelkorNNGraph* graph, const void* patch, uint32_t length);
int32_t velkor_nn_get_apply_graph_patch_profiling(velkor_nn_env_t env, VelkorNNGraph* graph,
                                                  velkor_nn_patch_measurement_t* first,
                                                  velkor_nn_patch_measurement_t* second);
int32_t velkor_nn_trigger_recompile(velkor_nn_env_t env, VelkorNNGraph* graph);
int32_t velkor_nn_run_deferred_compiles(velkor_nn_env_t env, VelkorNNGraph* graph);

/* ---- Graph preparation, which is the host's work: all of these log an error and answer -1 ---- */

typedef struct {
  uint32_t node_id;
  uint32_t output_index;
} velkor_nn_input_def;

typedef struct {
  uint8_t opaque[528];
} velkor_nn_info_entry_t;

int32_t velkor_nn_append_node(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t node_id, const char* op_name,
                              const velkor_nn_input_def* inputs, uint32_t input_count,
                              const velkor_nn_output_def* outputs, uint32_t output_count);
int32_t velkor_nn_append_const_node(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t node_id,
                                    const velkor_nn_output_def* output, const void* data, uint32_t length);
int32_t velkor_nn_set_node_ids(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t node_id, uint32_t first_id,
                               uint32_t second_id);
int32_t velkor_nn_fixup_node_shape(velkor_nn_env_t env, VelkorNNGraph* graph, const velkor_nn_input_def* node,
                                   const uint32_t* dims, uint32_t rank);
int32_t velkor_nn_fixup_axis_const_node(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t node_id, uint32_t rank,
                                        uint32_t axis);
int32_t velkor_nn_prepare(velkor_nn_env_t env, VelkorNNGraph* graph);
int32_t velkor_nn_get_info_log_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* size);
int32_t velkor_nn_get_info_log(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_info_entry_t* entries,
                               uint32_t capacity);

/* ---- Features that this runtime lacks: these read no argument and answer -1 ---- */

typedef struct {
  uint64_t opaque[2];
} velkor_nn_time_point_t;

typedef struct {
  uint32_t tensor_id;
  uint64_t opaque[3];
} velkor_nn_tensor_update_t;

int32_t velkor_nn_init_apirec(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id, const void* record,
                              uint64_t size, const optionpair* options, uint32_t option_count);
int32_t velkor_nn_serialize(velkor_nn_env_t env, VelkorNNGraph* graph, void* output, uint32_t size, uint64_t* length);
int32_t velkor_nn_serialize_file(void);
int32_t velkor_nn_serialize_to_mem(VelkorNNGraph* graph, uint32_t* container, uint32_t options);
int32_t velkor_nn_multigraph_serialize(void);
int32_t velkor_nn_create_graph_recorder(void);
int32_t velkor_nn_destroy_graph_recorder(void);
int32_t velkor_nn_create_graph_tee_with_options(velkor_nn_env_t env, VelkorNNGraph** graph, VelkorNNGraph** tee,
                                                int32_t* descriptor, const char* file_name, uint32_t options);
int32_t velkor_nn_create_graph_tee(void);
int32_t velkor_nn_init_apirec_tee(void);
int32_t velkor_nn_set_wtshare_metadata_filename(void);
int32_t velkor_nn_append_multi_quant_node(void);
int32_t velkor_nn_get_forvel_output(void);
int32_t velkor_nn_set_file_io(void);
int32_t velkor_nn_get_patched_apirec(void* record, uint64_t size, const velkor_nn_tensor_update_t* updates,
                                     uint32_t update_count);
int32_t velkor_nn_load_replacement_plan(velkor_nn_env_t env, VelkorNNGraph* graph, const void* pickle, uint64_t size);
int32_t velkor_nn_get_quant_params_hash(VelkorNNGraph* graph, uint64_t* hash);
int32_t velkor_nn_bin_container_erase(uint32_t container);
int32_t velkor_nn_bin_container_get(uint32_t container, void* output, uint64_t size, uint64_t* length,
                                    uint32_t reserved);
int32_t velkor_nn_get_profiling_info_size(velkor_nn_env_t env, VelkorNNGraph* graph, uint32_t* count);
int32_t velkor_nn_get_profiling_info(velkor_nn_env_t env, VelkorNNGraph* graph, velkor_nn_time_point_t* points,
                                     uint32_t capacity);
int32_t velkor_nn_clear_profiling_info(velkor_nn_env_t env, VelkorNNGraph* graph);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif
