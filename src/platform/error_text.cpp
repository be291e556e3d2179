#include "platform/error_text.h"

#include <algorithm>
#include <iterator>

namespace vrek {
namespace {

struct ErrorText {
  Vrek_ErrorHandle_t code;
  const char* text;
};

#define ERROR_TEXT(name, sentence) \
  { name, #name ": " sentence }

constexpr ErrorText kErrorTexts[] = {
    {VREK_SUCCESS, "VREK_SUCCESS"},
    ERROR_TEXT(VREK_COMMON_ERROR_NOT_SUPPORTED, "API or feature is not supported by implementation."),
    ERROR_TEXT(VREK_COMMON_ERROR_MEM_ALLOC, "Memory allocation related error."),
    ERROR_TEXT(VREK_COMMON_ERROR_SYSTEM, "System level error, such as related to platform / OS services"),
    ERROR_TEXT(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Invalid function argument"),
    ERROR_TEXT(VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED, "Illegal operation or sequence of operations"),
    ERROR_TEXT(VREK_COMMON_ERROR_PLATFORM_NOT_SUPPORTED, "Attempt to use VREK API on an unsupported platform"),
    ERROR_TEXT(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION,
               "Communication errors with platform / OS service (service is recoverable)"),
    ERROR_TEXT(VREK_COMMON_ERROR_INCOMPATIBLE_BINARIES, "Loaded libraries are of incompatible versions"),
    ERROR_TEXT(VREK_COMMON_ERROR_LOADING_BINARIES, "Attempt to reload library already loaded in this process"),
    ERROR_TEXT(VREK_COMMON_ERROR_RESOURCE_UNAVAILABLE, "Resource allocation related error."),
    ERROR_TEXT(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION_FATAL,
               "Communication errors with platform / OS service (service is non-recoverable)"),
    ERROR_TEXT(VREK_COMMON_ERROR_GENERAL, "General error, which has not been identified as any other error type."),
    ERROR_TEXT(VREK_PROPERTY_ERROR_UNKNOWN_KEY, "Backend did not recognize the property key."),
    ERROR_TEXT(VREK_OP_PACKAGE_ERROR_LIBRARY_ALREADY_INITIALIZED, "Op package library was already initialized."),
    ERROR_TEXT(VREK_OP_PACKAGE_ERROR_LIBRARY_NOT_INITIALIZED,
               "Attempt to call a function in an uninitialized op package library."),
    ERROR_TEXT(VREK_OP_PACKAGE_ERROR_INVALID_HANDLE, "An invalid op package handle was provided."),
    ERROR_TEXT(VREK_OP_PACKAGE_ERROR_INVALID_INFRASTRUCTURE,
               "Invalid infrastructure object used in initializing op package"),
    ERROR_TEXT(VREK_OP_PACKAGE_ERROR_INVALID_INFO, "Invalid op package info object used in initializing op package"),
    ERROR_TEXT(VREK_OP_PACKAGE_ERROR_VALIDATION_FAILURE, "Op configuration failed validation"),
    ERROR_TEXT(VREK_OP_PACKAGE_ERROR_INVALID_ARGUMENT, "Invalid function argument"),
    ERROR_TEXT(VREK_BACKEND_ERROR_CANNOT_INITIALIZE, "Backend failed to initialize"),
    ERROR_TEXT(VREK_BACKEND_ERROR_TERMINATE_FAILED, "Failed to free allocated resources during termination"),
    ERROR_TEXT(VREK_BACKEND_ERROR_NOT_SUPPORTED, "Backend does not support requested functionality"),
    ERROR_TEXT(VREK_BACKEND_ERROR_INVALID_ARGUMENT, "Invalid function argument"),
    ERROR_TEXT(VREK_BACKEND_ERROR_OP_PACKAGE_NOT_FOUND, "Could not find specified op package"),
    ERROR_TEXT(VREK_BACKEND_ERROR_OP_PACKAGE_IF_PROVIDER_NOT_FOUND,
               "Could not load interface provider from op package library"),
    ERROR_TEXT(VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED, "Failed to register op package"),
    ERROR_TEXT(VREK_BACKEND_ERROR_OP_PACKAGE_UNSUPPORTED_VERSION,
               "Backend does not support the op config's interface version"),
    ERROR_TEXT(VREK_BACKEND_ERROR_OP_PACKAGE_DUPLICATE,
               "An Op with the same package name and op name was already registered"),
    ERROR_TEXT(VREK_BACKEND_ERROR_INCONSISTENT_CONFIG, "Inconsistent backend configuration"),
    ERROR_TEXT(VREK_BACKEND_ERROR_INVALID_HANDLE, "Invalid backend handle"),
    ERROR_TEXT(VREK_BACKEND_ERROR_INVALID_CONFIG, "Invalid config"),
    ERROR_TEXT(VREK_BACKEND_ERROR_OP_PACKAGE_LOAD_FROM_BUFFER_FAILED,
               "Could not load op package from in-memory buffer (e.g. dlopenbuf returned NULL, corrupt ELF)"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "An argument to VREK context API is deemed invalid by a backend"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_CTX_DOES_NOT_EXIST, "A VREK context has not yet been created in the backend"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Invalid/NULL VREK context handle"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_NOT_FINALIZED,
               "Attempting an operation when graphs in a context haven't been finalized"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_BINARY_VERSION, "Attempt to access context binary with an incompatible version"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Failure to create context from binary"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_GET_BINARY_SIZE_FAILED, "Failure to get size of a VREK serialized context"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_GET_BINARY_FAILED, "Failure to generate a VREK serialized context"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_BINARY_CONFIGURATION, "Invalid context binary configuration"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_SET_PROFILE, "Failure to set profile"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_INVALID_CONFIG, "Invalid config"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_BINARY_SUBOPTIMAL, "Attempt to create a context from suboptimal binary"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_ABORTED,
               "Call aborted early due to a VrekSignal_trigger call issued to the observed signal object."),
    ERROR_TEXT(VREK_CONTEXT_ERROR_TIMED_OUT, "Call aborted early due to a VrekSignal timeout"),
    ERROR_TEXT(VREK_CONTEXT_ERROR_INCREMENT_INVALID_BUFFER, "Incremental Binary Buffer was not allocated by backend"),
    ERROR_TEXT(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "An argument to VREK API is deemed invalid by a backend"),
    ERROR_TEXT(VREK_GRAPH_ERROR_INVALID_HANDLE, "Invalid graph handle"),
    ERROR_TEXT(VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST, "No graph with specified info is registered in the backend"),
    ERROR_TEXT(VREK_GRAPH_ERROR_INVALID_NAME, "Invalid or duplicate graph name"),
    ERROR_TEXT(VREK_GRAPH_ERROR_INVALID_TENSOR, "Invalid or NULL VREK tensor"),
    ERROR_TEXT(VREK_GRAPH_ERROR_INVALID_OP_CONFIG, "Some elements in the op config data are invalid"),
    ERROR_TEXT(VREK_GRAPH_ERROR_SET_PROFILE, "Failure to set profile"),
    ERROR_TEXT(VREK_GRAPH_ERROR_UNCONNECTED_NODE, "Node added before its dependent node(s)"),
    ERROR_TEXT(VREK_GRAPH_ERROR_CREATE_FAILED, "Failure in creating graph with specified configuration"),
    ERROR_TEXT(VREK_GRAPH_ERROR_OPTIMIZATION_FAILED,
               "Graph couldn't be optimized with specified list of ops or config"),
    ERROR_TEXT(VREK_GRAPH_ERROR_FINALIZE_FAILED, "Graph finalize failed"),
    ERROR_TEXT(VREK_GRAPH_ERROR_GRAPH_NOT_FINALIZED, "Attempt to execute graph before finalizing it"),
    ERROR_TEXT(VREK_GRAPH_ERROR_GRAPH_FINALIZED, "Attempt to modify graph after finalizing it"),
    ERROR_TEXT(VREK_GRAPH_ERROR_EXECUTION_ASYNC_FIFO_FULL,
               "FIFO queue cannot register any more async execution requests"),
    ERROR_TEXT(
        VREK_GRAPH_ERROR_SIGNAL_IN_USE,
        "A control signal object was provided to a call, but that signal object is already in-use by another call."),
    ERROR_TEXT(VREK_GRAPH_ERROR_ABORTED,
               "Call aborted early due to a VrekSignal_trigger call issued to the observed signal object."),
    ERROR_TEXT(VREK_GRAPH_ERROR_PROFILE_IN_USE,
               "Attempt to bind to a graph a profile handle that is already in-use by another graph."),
    ERROR_TEXT(VREK_GRAPH_ERROR_TIMED_OUT, "Call aborted early due to a VrekSignal timeout"),
    ERROR_TEXT(VREK_GRAPH_ERROR_SUBGRAPH, "Operation not permitted on a subgraph"),
    ERROR_TEXT(VREK_GRAPH_ERROR_DISABLED, "Graph is not enabled"),
    ERROR_TEXT(VREK_GRAPH_ERROR_DYNAMIC_TENSOR_SHAPE, "Dynamic tensor shape error"),
    ERROR_TEXT(VREK_GRAPH_ERROR_TENSOR_SPARSITY, "Tensor sparsity error"),
    ERROR_TEXT(VREK_GRAPH_ERROR_EARLY_TERMINATION, "Early termination error"),
    ERROR_TEXT(VREK_GRAPH_ERROR_INVALID_CONTEXT, "Invalid context error"),
    ERROR_TEXT(VREK_GRAPH_ERROR_CYCLE_DETECTED, "Cycle detected among nodes during graph-level validation"),
    ERROR_TEXT(VREK_TENSOR_ERROR_INVALID_HANDLE, "Invalid context/graph handle in creating tensor."),
    ERROR_TEXT(VREK_TENSOR_ERROR_DOES_NOT_EXIST,
               "Tensor with specified credentials not registered with a context/graph."),
    ERROR_TEXT(VREK_TENSOR_ERROR_ALREADY_EXISTS, "(deprecated) Tensor has already been registered with backend."),
    ERROR_TEXT(VREK_TENSOR_ERROR_INVALID_TENSOR_PARAM, "Invalid tensor param."),
    ERROR_TEXT(VREK_TENSOR_ERROR_UNSUPPORTED_TENSOR_PARAM, "This tensor param is currently unsupported."),
    ERROR_TEXT(VREK_TENSOR_ERROR_NAME_HASH_COLLISION,
               "(deprecated) A hash collision has occurred with a previously registered tensor's name."),
    ERROR_TEXT(VREK_TENSOR_ERROR_INCOMPATIBLE_TENSOR_UPDATE, "Tensor provided for update is invalid."),
    ERROR_TEXT(VREK_MEM_ERROR_INVALID_ARGUMENT, "Invalid function argument"),
    ERROR_TEXT(VREK_MEM_ERROR_INVALID_HANDLE, "Invalid memory handle"),
    ERROR_TEXT(VREK_MEM_ERROR_ALREADY_REGISTERED, "Provided memory has already been registered"),
    ERROR_TEXT(VREK_MEM_ERROR_MAPPING, "Error in memory mapping"),
    ERROR_TEXT(VREK_MEM_ERROR_INVALID_SHAPE,
               "Invalid memory shape based on a backend's memory restrictions (e.g. alignment incompatibility)"),
    ERROR_TEXT(VREK_MEM_ERROR_UNSUPPORTED_MEMTYPE, "Backend does not support requested memory type"),
    ERROR_TEXT(VREK_SIGNAL_ERROR_SIGNAL_IN_USE,
               "Attempt to reconfigure, free, or supply to a second VREK function call a signal object that is already "
               "in use."),
    ERROR_TEXT(VREK_SIGNAL_ERROR_SIGNAL_IDLE,
               "Signal object is idle and not being used by an outstanding function call."),
    ERROR_TEXT(VREK_SIGNAL_ERROR_INVALID_ARGUMENT, "Invalid configuration error"),
    ERROR_TEXT(VREK_SIGNAL_ERROR_INVALID_HANDLE, "NULL or unrecognized signal handle error"),
    ERROR_TEXT(VREK_SIGNAL_ERROR_TIMEOUT, "Timeout error"),
    ERROR_TEXT(VREK_SIGNAL_ERROR_INCOMPATIBLE_SIGNAL_TYPE, "API supplied with incompatible signal type"),
    ERROR_TEXT(VREK_ERROR_INVALID_ARGUMENT, "Invalid function argument"),
    ERROR_TEXT(VREK_ERROR_INVALID_ERROR_HANDLE, "Unrecognized or invalid error handle"),
    ERROR_TEXT(VREK_LOG_ERROR_INITIALIZATION, "Unable to initialize logging"),
    ERROR_TEXT(VREK_LOG_ERROR_INVALID_ARGUMENT, "Invalid argument passed"),
    ERROR_TEXT(VREK_LOG_ERROR_INVALID_HANDLE, "Invalid log handle passed"),
    ERROR_TEXT(VREK_PROFILE_ERROR_INVALID_HANDLE, "Invalid/NULL VREK profile handle"),
    ERROR_TEXT(VREK_PROFILE_ERROR_HANDLE_IN_USE, "Attempt to free or reconfigure a profile handle that is in-use"),
    ERROR_TEXT(VREK_PROFILE_ERROR_INCOMPATIBLE_EVENT, "Event is incompatible with API"),
    ERROR_TEXT(VREK_DEVICE_ERROR_INVALID_HANDLE, "Invalid handle"),
    ERROR_TEXT(VREK_DEVICE_ERROR_INVALID_CONFIG, "Invalid config values"),
    ERROR_TEXT(VREK_DEVICE_ERROR_HARDWARE_UNAVAILABLE, "Hardware unavailable"),
    ERROR_TEXT(VREK_DEVICE_ERROR_ASSOCIATED_TO_CONTEXT, "Device is associated to a context"),
    ERROR_TEXT(VREK_DEVICE_ERROR_ACCESS_DENIED, "Access to hardware is banned"),
};

#undef ERROR_TEXT

static_assert(std::ranges::is_sorted(kErrorTexts, {}, &ErrorText::code));

}  // namespace

Vrek_ErrorHandle_t errorCodeToText(Vrek_ErrorHandle_t status, const char** text) {
  if (text == nullptr) return VREK_ERROR_INVALID_ARGUMENT;
  const Vrek_ErrorHandle_t code = VREK_GET_ERROR_CODE(status);
  const ErrorText* entry = std::ranges::lower_bound(kErrorTexts, code, {}, &ErrorText::code);
  const bool known = entry != std::end(kErrorTexts) && entry->code == code;
  *text = known ? entry->text : nullptr;
  return known ? VREK_SUCCESS : VREK_ERROR_INVALID_ERROR_HANDLE;
}

}  // namespace vrek
