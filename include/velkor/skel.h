/* The host's door to the library: the skeleton that the remote-call framework calls, its ten methods, and the numbers
 * that a host puts into them. docs/host-transport.md describes the records and the order of calls.
 *
 * A transport method always returns 0, and stores its outcome in `status`. While safe transport is on, as it is at
 * first, it runs only if `request_crc` fits its inputs, and stores a `reply_crc` when it succeeds. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define ZEMBA_ERROR_BAD_SHAPE 0x8000040Eu
#define ZEMBA_ERROR_NO_SUCH_METHOD 0x80000414u

/* Statuses that are the transport's own. The others are those of <vrek/error.h>. */
#define ZEMBA_STATUS_REQUEST_CRC 12u
#define ZEMBA_STATUS_REPLY_CRC 13u
#define ZEMBA_STATUS_FAILED 0xFFFFFFFFu

typedef enum {
  ZEMBA_METHOD_OPEN = 0,
  ZEMBA_METHOD_CLOSE = 1,
  ZEMBA_METHOD_CONFIG = 2,
  ZEMBA_METHOD_TEARDOWN = 3,
  ZEMBA_METHOD_RUN = 4,
  ZEMBA_METHOD_DMAHANDLES = 5,
  ZEMBA_METHOD_CLEAN_DMAHANDLES = 6,
  ZEMBA_METHOD_EXECUTE_DMAHANDLES = 7,
  ZEMBA_METHOD_START_POLLING = 8,
  ZEMBA_METHOD_SHARED_BUFFER = 9
} zemba_method_t;

/* The commands of the run method. Two names say less than the command does: LOAD_CONTEXT loads one graph into a
 * context, and CONTEXT_SET_CONFIG sets the priority of the graphs that it lists. */
typedef enum {
  FLAT_DATA_TYPE_CONTEXT_FREE = 2,
  FLAT_DATA_TYPE_CONTEXT_SET_CONFIG = 3,
  FLAT_DATA_TYPE_GRAPH_SET_CONFIG = 4,
  FLAT_DATA_TYPE_OPPACKAGE_REGISTER = 12,
  FLAT_DATA_TYPE_OPPACKAGE_DEREGISTER = 13,
  FLAT_DATA_TYPE_LOAD_CONTEXT = 14,
  FLAT_DATA_TYPE_CONTEXT_BIN = 15,
  FLAT_DATA_TYPE_LOG_LEVEL = 17,
  FLAT_DATA_TYPE_PERF_SETTING = 23,
  FLAT_DATA_TYPE_DESTROY_PERF_CONTEXT = 24,
  FLAT_DATA_TYPE_PROPERTY_OP_NUMS = 30,
  FLAT_DATA_TYPE_PROPERTY_OP_INFO = 31,
  FLAT_DATA_TYPE_DSP_ARCH_INFO = 32,
  FLAT_DATA_TYPE_DAXEL_TERMINATE_POLLING = 33,
  FLAT_DATA_TYPE_DAXEL_ASYNC_EXECUTE_SETUP = 34,
  FLAT_DATA_TYPE_DAXEL_TERMINATE_ASYNC_EXECUTE_SETUP = 35,
  FLAT_DATA_TYPE_GRAPH_ABORT = 36,
  FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC = 37,
  FLAT_DATA_TYPE_GRAPH_ABORT_ASYNC_SSR = 38,
  FLAT_DATA_TYPE_RUN_DEFERRED_COMPILES = 39,
  FLAT_DATA_TYPE_BUILDID = 40,
  FLAT_DATA_TYPE_SKEL_LOAD_STATUS = 41,
  FLAT_DATA_TYPE_CONTEXT_CREATE_ABORT = 42,
  FLAT_DATA_TYPE_GET_DSP_MEM_USAGE = 43,
  FLAT_DATA_TYPE_START_MEMVEX_MARKER = 44,
  FLAT_DATA_TYPE_END_MEMVEX_MARKER = 45,
  FLAT_DATA_TYPE_GET_PHYSICAL_ADDRESS_FROM_FD = 46,
  FLAT_DATA_TYPE_APPLY_PATCH = 47,
  FLAT_DATA_TYPE_MC_QUEUE_IMPORT = 48,
  FLAT_DATA_TYPE_PING = 49,
  FLAT_DATA_TYPE_CHECK_ABORT_STATUS = 50,
  FLAT_DATA_TYPE_MC_QUEUE_CLOSE = 51,
  FLAT_DATA_TYPE_CREATE_ENV = 52,
  FLAT_DATA_TYPE_DESTROY_ENV = 53,
  FLAT_DATA_TYPE_QUERY_PREEMPTION = 54,
  FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE = 55,
  FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE = 56,
  FLAT_DATA_TYPE_EXTENSION_LOAD = 57,
  FLAT_DATA_TYPE_RESERVED_58 = 58,
  FLAT_DATA_TYPE_EXTENSION_DMA_HANDLES = 59,
  FLAT_DATA_TYPE_DAXEL_OBJECT_CACHE_BUNDLE = 60,
  FLAT_DATA_TYPE_DAXEL_REMOVE_DEVICE_CACHE = 61,
  FLAT_DATA_TYPE_RESERVED_62 = 62,
  FLAT_DATA_TYPE_QUERY_L2TCM_SIZE = 63
} FlatDataType_t;

/* The kinds of request of the polling method. */
typedef enum {
  MOD_POLLING_INIT = 0,
  MOD_DSPQ_IMPORT = 2,
  MOD_DSPQ_CLOSE = 3,
  MOD_DSPQ_AUX_IMPORT = 4,
  MOD_DSPQ_AUX_CLOSE = 5
} DspQueueRequest;

union sarvo_slot; /* the framework's */

/* Answers 0 when the method ran, or one of the two ZEMBA_ERROR codes. */
int zemba_2_51_0_skel_handle_invoke(uint64_t handle, uint32_t scalars, union sarvo_slot* slots);

/* These three keep and release nothing: state lives until commands remove it. */
int zemba_2_51_0_open(const char* uri, uint64_t* handle);
int zemba_2_51_0_close(uint64_t handle);
int zemba_2_51_0_transport_teardown(uint64_t handle, uint32_t* status, uint32_t* reply_crc);

/* The one message, a 32-bit 1 and a byte, turns safe transport on or off. */
int zemba_2_51_0_transport_config(uint64_t handle, const uint8_t* message, uint32_t message_length, uint8_t* response,
                                  uint32_t response_length, uint32_t* status, uint32_t request_crc,
                                  uint32_t* reply_crc);

/* Runs one command. A context's load that measures patch texts writes them back into its request. */
int zemba_2_51_0_transport_run(uint64_t handle, uint8_t* request, uint32_t request_length, uint8_t* inouts,
                               uint32_t inouts_length, uint8_t* outputs, uint32_t outputs_length, uint32_t* status,
                               uint32_t request_crc, uint32_t* reply_crc);

/* These three map, reserve and unmap the host's buffers. */
int zemba_2_51_0_transport_dmahandles(uint64_t handle, uint8_t operation, int32_t fd, uint32_t offset, uint32_t length,
                                      uint64_t* address, uint32_t* status, uint32_t request_crc, uint32_t* reply_crc);
int zemba_2_51_0_transport_shared_buffer(uint64_t handle, uint8_t operation, int32_t fd, uint64_t offset,
                                         uint64_t length, uint64_t* address, uint32_t* status, uint32_t request_crc,
                                         uint32_t* reply_crc);
int zemba_2_51_0_transport_clean_dmahandles(uint64_t handle, uint8_t operation, int32_t fd, uint64_t offset,
                                            uint64_t length, uint64_t address, uint32_t* status, uint32_t request_crc,
                                            uint32_t* reply_crc);

/* Executes a graph. The request is `word_count` words of 64 bits, at any alignment. */
int zemba_2_51_0_transport_execute_dmahandles(uint64_t handle, const void* request, uint32_t word_count,
                                              uint32_t* status, uint32_t request_crc, uint32_t* reply_crc);

/* `kind` is a DspQueueRequest. */
int zemba_2_51_0_transport_execute_fasterIpc_start_polling(uint64_t handle, uint8_t kind, uint32_t argument,
                                                           uint64_t queue_id, uint32_t priority, uint32_t* status,
                                                           uint32_t request_crc, uint32_t* reply_crc);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
