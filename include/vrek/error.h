/* The error codes of the backend API, grouped by family in thousands. A status carries its code in its low 16 bits.
 *
 * Calls that read or write a context binary or a model container also pass on the statuses of the library's reader and
 * writer of those formats, which are not listed here and which errorGetMessage does not name (it answers
 * VREK_ERROR_INVALID_ERROR_HANDLE and a null text):
 *   30001  a null pointer, a buffer that is too small, or a version that is not accepted
 *   30002  contents that cannot be read or built, or a call in the wrong state
 *   30010  parts that contradict each other or the size of the whole, as in a binary that has been cut short */
#pragma once

#include <stdint.h>

typedef uint64_t Vrek_ErrorHandle_t;

#define VREK_GET_ERROR_CODE(status) ((uint32_t)((status)&0xFFFFu))

/* The codes are macros of the status type, so that they mix with statuses in C and C++ without a conversion. */
/* clang-format off */
#define VREK_SUCCESS                                           UINT64_C(0)

#define VREK_COMMON_ERROR_NOT_SUPPORTED                        UINT64_C(1000)
#define VREK_COMMON_ERROR_MEM_ALLOC                            UINT64_C(1002)
#define VREK_COMMON_ERROR_SYSTEM                               UINT64_C(1003)
#define VREK_COMMON_ERROR_INVALID_ARGUMENT                     UINT64_C(1004)
#define VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED              UINT64_C(1005)
#define VREK_COMMON_ERROR_PLATFORM_NOT_SUPPORTED               UINT64_C(1006)
#define VREK_COMMON_ERROR_SYSTEM_COMMUNICATION                 UINT64_C(1007)
#define VREK_COMMON_ERROR_INCOMPATIBLE_BINARIES                UINT64_C(1008)
#define VREK_COMMON_ERROR_LOADING_BINARIES                     UINT64_C(1009)
#define VREK_COMMON_ERROR_RESOURCE_UNAVAILABLE                 UINT64_C(1010)
#define VREK_COMMON_ERROR_SYSTEM_COMMUNICATION_FATAL           UINT64_C(1011)
#define VREK_COMMON_ERROR_GENERAL                              UINT64_C(1100)

#define VREK_PROPERTY_ERROR_UNKNOWN_KEY                        UINT64_C(2000)

#define VREK_OP_PACKAGE_ERROR_LIBRARY_ALREADY_INITIALIZED      UINT64_C(3000)
#define VREK_OP_PACKAGE_ERROR_LIBRARY_NOT_INITIALIZED          UINT64_C(3001)
#define VREK_OP_PACKAGE_ERROR_INVALID_HANDLE                   UINT64_C(3002)
#define VREK_OP_PACKAGE_ERROR_INVALID_INFRASTRUCTURE           UINT64_C(3100)
#define VREK_OP_PACKAGE_ERROR_INVALID_INFO                     UINT64_C(3101)
#define VREK_OP_PACKAGE_ERROR_VALIDATION_FAILURE               UINT64_C(3110)
#define VREK_OP_PACKAGE_ERROR_INVALID_ARGUMENT                 UINT64_C(3200)

#define VREK_BACKEND_ERROR_CANNOT_INITIALIZE                   UINT64_C(4000)
#define VREK_BACKEND_ERROR_TERMINATE_FAILED                    UINT64_C(4002)
#define VREK_BACKEND_ERROR_NOT_SUPPORTED                       UINT64_C(4003)
#define VREK_BACKEND_ERROR_INVALID_ARGUMENT                    UINT64_C(4004)
#define VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND                UINT64_C(4005)
#define VREK_BACKEND_ERROR_OP_PACKAGE_IF_PROVIDER_NOT_FOUND    UINT64_C(4006)
#define VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED      UINT64_C(4007)
#define VREK_BACKEND_ERROR_OP_PACKAGE_UNSUPPORTED_VERSION      UINT64_C(4008)
#define VREK_BACKEND_ERROR_OP_PACKAGE_DUPLICATE                UINT64_C(4009)
#define VREK_BACKEND_ERROR_INCONSISTENT_CONFIG                 UINT64_C(4010)
#define VREK_BACKEND_ERROR_INVALID_HANDLE                      UINT64_C(4011)
#define VREK_BACKEND_ERROR_INVALID_CONFIG                      UINT64_C(4012)
#define VREK_BACKEND_ERROR_OP_PACKAGE_LOAD_FROM_BUFFER_FAILED  UINT64_C(4013)

#define VREK_CONTEXT_ERROR_INVALID_ARGUMENT                    UINT64_C(5000)
#define VREK_CONTEXT_ERROR_CTX_DOES_NOT_EXIST                  UINT64_C(5001)
#define VREK_CONTEXT_ERROR_INVALID_HANDLE                      UINT64_C(5002)
#define VREK_CONTEXT_ERROR_NOT_FINALIZED                       UINT64_C(5003)
#define VREK_CONTEXT_ERROR_BINARY_VERSION                      UINT64_C(5004)
#define VREK_CONTEXT_ERROR_CREATE_FROM_BINARY                  UINT64_C(5005)
#define VREK_CONTEXT_ERROR_GET_BINARY_SIZE_FAILED              UINT64_C(5006)
#define VREK_CONTEXT_ERROR_GET_BINARY_FAILED                   UINT64_C(5007)
#define VREK_CONTEXT_ERROR_BINARY_CONFIGURATION                UINT64_C(5008)
#define VREK_CONTEXT_ERROR_SET_PROFILE                         UINT64_C(5009)
#define VREK_CONTEXT_ERROR_INVALID_CONFIG                      UINT64_C(5010)
#define VREK_CONTEXT_ERROR_BINARY_SUBOPTIMAL                   UINT64_C(5011)
#define VREK_CONTEXT_ERROR_ABORTED                             UINT64_C(5012)
#define VREK_CONTEXT_ERROR_TIMED_OUT                           UINT64_C(5013)
#define VREK_CONTEXT_ERROR_INCREMENT_INVALID_BUFFER            UINT64_C(5014)

#define VREK_GRAPH_ERROR_INVALID_ARGUMENT                      UINT64_C(6000)
#define VREK_GRAPH_ERROR_INVALID_HANDLE                        UINT64_C(6001)
#define VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST                  UINT64_C(6002)
#define VREK_GRAPH_ERROR_INVALID_NAME                          UINT64_C(6003)
#define VREK_GRAPH_ERROR_INVALID_TENSOR                        UINT64_C(6004)
#define VREK_GRAPH_ERROR_INVALID_OP_CONFIG                     UINT64_C(6005)
#define VREK_GRAPH_ERROR_SET_PROFILE                           UINT64_C(6006)
#define VREK_GRAPH_ERROR_UNCONNECTED_NODE                      UINT64_C(6007)
#define VREK_GRAPH_ERROR_CREATE_FAILED                         UINT64_C(6020)
#define VREK_GRAPH_ERROR_OPTIMIZATION_FAILED                   UINT64_C(6021)
#define VREK_GRAPH_ERROR_FINALIZE_FAILED                       UINT64_C(6022)
#define VREK_GRAPH_ERROR_GRAPH_NOT_FINALIZED                   UINT64_C(6023)
#define VREK_GRAPH_ERROR_GRAPH_FINALIZED                       UINT64_C(6024)
#define VREK_GRAPH_ERROR_EXECUTION_ASYNC_FIFO_FULL             UINT64_C(6025)
#define VREK_GRAPH_ERROR_SIGNAL_IN_USE                         UINT64_C(6030)
#define VREK_GRAPH_ERROR_ABORTED                               UINT64_C(6031)
#define VREK_GRAPH_ERROR_PROFILE_IN_USE                        UINT64_C(6032)
#define VREK_GRAPH_ERROR_TIMED_OUT                             UINT64_C(6033)
#define VREK_GRAPH_ERROR_SUBGRAPH                              UINT64_C(6034)
#define VREK_GRAPH_ERROR_DISABLED                              UINT64_C(6035)
#define VREK_GRAPH_ERROR_DYNAMIC_TENSOR_SHAPE                  UINT64_C(6036)
#define VREK_GRAPH_ERROR_TENSOR_SPARSITY                       UINT64_C(6037)
#define VREK_GRAPH_ERROR_EARLY_TERMINATION                     UINT64_C(6038)
#define VREK_GRAPH_ERROR_INVALID_CONTEXT                       UINT64_C(6039)
#define VREK_GRAPH_ERROR_CYCLE_DETECTED                        UINT64_C(6040)

#define VREK_TENSOR_ERROR_INVALID_HANDLE                       UINT64_C(7001)
#define VREK_TENSOR_ERROR_DOES_NOT_EXIST                       UINT64_C(7002)
#define VREK_TENSOR_ERROR_ALREADY_EXISTS                       UINT64_C(7003)
#define VREK_TENSOR_ERROR_INVALID_TENSOR_PARAM                 UINT64_C(7004)
#define VREK_TENSOR_ERROR_UNSUPPORTED_TENSOR_PARAM             UINT64_C(7005)
#define VREK_TENSOR_ERROR_NAME_HASH_COLLISION                  UINT64_C(7006)
#define VREK_TENSOR_ERROR_INCOMPATIBLE_TENSOR_UPDATE           UINT64_C(7007)

#define VREK_MEM_ERROR_INVALID_ARGUMENT                        UINT64_C(8000)
#define VREK_MEM_ERROR_INVALID_HANDLE                          UINT64_C(8001)
#define VREK_MEM_ERROR_ALREADY_REGISTERED                      UINT64_C(8002)
#define VREK_MEM_ERROR_MAPPING                                 UINT64_C(8003)
#define VREK_MEM_ERROR_INVALID_SHAPE                           UINT64_C(8004)
#define VREK_MEM_ERROR_UNSUPPORTED_MEMTYPE                     UINT64_C(8005)

#define VREK_SIGNAL_ERROR_SIGNAL_IN_USE                        UINT64_C(9000)
#define VREK_SIGNAL_ERROR_SIGNAL_IDLE                          UINT64_C(9001)
#define VREK_SIGNAL_ERROR_INVALID_ARGUMENT                     UINT64_C(9002)
#define VREK_SIGNAL_ERROR_INVALID_HANDLE                       UINT64_C(9003)
#define VREK_SIGNAL_ERROR_TIMEOUT                              UINT64_C(9004)
#define VREK_SIGNAL_ERROR_INCOMPATIBLE_SIGNAL_TYPE             UINT64_C(9005)

#define VREK_ERROR_INVALID_ARGUMENT                            UINT64_C(10000)
#define VREK_ERROR_INVALID_ERROR_HANDLE                        UINT64_C(10001)

#define VREK_LOG_ERROR_INITIALIZATION                          UINT64_C(11002)
#define VREK_LOG_ERROR_INVALID_ARGUMENT                        UINT64_C(11003)
#define VREK_LOG_ERROR_INVALID_HANDLE                          UINT64_C(11004)

#define VREK_PROFILE_ERROR_INVALID_HANDLE                      UINT64_C(12000)
#define VREK_PROFILE_ERROR_HANDLE_IN_USE                       UINT64_C(12001)
#define VREK_PROFILE_ERROR_INCOMPATIBLE_EVENT                  UINT64_C(12002)

#define VREK_DEVICE_ERROR_INVALID_HANDLE                       UINT64_C(14000)
#define VREK_DEVICE_ERROR_INVALID_CONFIG                       UINT64_C(14001)
#define VREK_DEVICE_ERROR_HARDWARE_UNAVAILABLE                 UINT64_C(14002)
#define VREK_DEVICE_ERROR_ASSOCIATED_TO_CONTEXT                UINT64_C(14003)
#define VREK_DEVICE_ERROR_ACCESS_DENIED                        UINT64_C(14004)
/* clang-format on */
