// The entries that answer questions about the backend as a whole.

#include <algorithm>
#include <variant>

#include "backend/api/entries.h"
#include "backend/api/entry.h"
#include "backend/api_version.h"
#include "backend/provider/build_id.h"
#include "backend/router/router.h"
#include "platform/error_text.h"

namespace vrek::daxel {
namespace {

// One row of the table below. The type that the variant holds decides how the answer is found: a
// bool is the answer, a capability is looked up in the router, and a hook is run.
struct Property {
  VrekProperty_Key_t key;
  // Fixed, or what the router says: a capability that it has, or a check that it passes.
  std::variant<bool, Capability, Hook> answer;
};

// The rows are searched from the top and the first match wins, so a key should stand here once;
// otherwise their order is free. A row with `false` differs from a missing row: the first answers
// "not supported", the second "unknown key". Properties that name the same capability change
// together, as the three on graph switching do.
constexpr Property kProperties[] = {
    {VREK_PROPERTY_GROUP_CORE, true},

    {VREK_PROPERTY_GROUP_BACKEND, true},
    {VREK_PROPERTY_BACKEND_SUPPORT_OP_PACKAGE, Capability::OpPackageManager},
    {VREK_PROPERTY_BACKEND_SUPPORT_PLATFORM_OPTIONS, Capability::PlatformOptions},
    {VREK_PROPERTY_BACKEND_SUPPORT_COMPOSITION, Capability::GraphComposition},

    {VREK_PROPERTY_GROUP_CONTEXT, true},
    {VREK_PROPERTY_CONTEXT_SUPPORT_CACHING, true},
    {VREK_PROPERTY_CONTEXT_SUPPORT_CONFIGURATION, true},
    {VREK_PROPERTY_CONTEXT_SUPPORT_CONFIG_ENABLE_GRAPHS, Capability::GraphSwitching},
    {VREK_PROPERTY_CONTEXT_SUPPORT_CONFIG_MEMORY_LIMIT_HINT, Capability::GraphSwitching},
    {VREK_PROPERTY_CONTEXT_SUPPORT_CONFIG_PERSISTENT_BINARY, Capability::GraphSwitching},
    {VREK_PROPERTY_CONTEXT_SUPPORT_CONFIG_BINARY_COMPATIBILITY_TYPE, false},
    {VREK_PROPERTY_CONTEXT_SUPPORT_VALIDATE_BINARY, Capability::ValidateBinary},
    {VREK_PROPERTY_CONTEXT_SUPPORT_CREATE_FROM_BINARY_WITH_SIGNALS, Capability::CreateFromBinaryWithSignal},
    {VREK_PROPERTY_CONTEXT_SUPPORT_CREATE_FROM_BINARY_LIST_ASYNC, Capability::CreateFromBinaryListAsync},
    {VREK_PROPERTY_CONTEXT_SUPPORT_CREATE_FROM_BINARY_WITH_CALLBACK, Capability::CreateFromBinaryWithCallback},
    {VREK_PROPERTY_CONTEXT_SUPPORT_EXTERNAL_BUFFERS, Capability::ExternalBuffer},

    {VREK_PROPERTY_GROUP_GRAPH, true},
    {VREK_PROPERTY_GRAPH_SUPPORT_CONFIG, true},
    {VREK_PROPERTY_GRAPH_SUPPORT_SIGNALS, Capability::Signal},
    {VREK_PROPERTY_GRAPH_SUPPORT_ASYNC_EXECUTION, Hook::CheckAsyncExecutionSupport},
    {VREK_PROPERTY_GRAPH_SUPPORT_NULL_INPUTS, true},
    {VREK_PROPERTY_GRAPH_SUPPORT_PRIORITY_CONTROL, Capability::PriorityConfig},
    {VREK_PROPERTY_GRAPH_SUPPORT_FINALIZE_SIGNAL, false},
    {VREK_PROPERTY_GRAPH_SUPPORT_EXECUTE_SIGNAL, Capability::Signal},
    {VREK_PROPERTY_GRAPH_SUPPORT_EXECUTE_ASYNC_SIGNAL, Hook::CheckAsyncExecutionSupport},
    {VREK_PROPERTY_GRAPH_SUPPORT_CONTINUOUS_PROFILING, false},
    {VREK_PROPERTY_GRAPH_SUPPORT_EXECUTE, true},
    {VREK_PROPERTY_GRAPH_SUPPORT_BATCH_MULTIPLE, true},
    {VREK_PROPERTY_GRAPH_SUPPORT_EXECUTE_PER_API_PROFILING, true},
    {VREK_PROPERTY_GRAPH_SUPPORT_SUBGRAPH, Capability::GraphComposition},
    {VREK_PROPERTY_GRAPH_SUPPORT_PROFILING_STATE, false},
    {VREK_PROPERTY_GRAPH_SUPPORT_SET_PROFILING_NUM_EXECUTIONS, false},
    {VREK_PROPERTY_GRAPH_SUPPORT_ENV_OPTION_BIND_MEM_HANDLES, false},
    {VREK_PROPERTY_GRAPH_SUPPORT_ENV_OPTION_POPULATE_CLIENT_BUFS, false},
    {VREK_PROPERTY_GRAPH_SUPPORT_FINALIZE_DESERIALIZED_GRAPH, false},
    {VREK_PROPERTY_GRAPH_SUPPORT_CUSTOM_PROPERTY, false},
    {VREK_PROPERTY_GRAPH_SUPPORT_EARLY_TERMINATION, false},
    {VREK_PROPERTY_GRAPH_SUPPORT_GRAPH_VALIDATION, false},

    {VREK_PROPERTY_GROUP_OP_PACKAGE, Capability::OpPackageManager},
    {VREK_PROPERTY_OP_PACKAGE_SUPPORTS_VALIDATION, Capability::GraphComposition},
    {VREK_PROPERTY_OP_PACKAGE_SUPPORTS_OP_IMPLS, false},
    {VREK_PROPERTY_OP_PACKAGE_SUPPORTS_DUPLICATE_NAMES, false},

    {VREK_PROPERTY_GROUP_TENSOR, true},
    {VREK_PROPERTY_TENSOR_SUPPORT_MEMHANDLE_TYPE, false},
    {VREK_PROPERTY_TENSOR_SUPPORT_CONTEXT_TENSORS, false},
    {VREK_PROPERTY_TENSOR_SUPPORT_DYNAMIC_DIMENSIONS, true},
    {VREK_PROPERTY_TENSOR_SUPPORT_SPARSITY, false},

    {VREK_PROPERTY_GROUP_ERROR, true},
    {VREK_PROPERTY_ERROR_GET_VERBOSE_MESSAGE, false},

    {VREK_PROPERTY_GROUP_MEMORY, Capability::MemRegistration},
    {VREK_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_ION, false},
    {VREK_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_CUSTOM, Capability::MemRegistration},
    {VREK_PROPERTY_MEMORY_SUPPORT_MEM_TYPE_DMA_BUF, false},

    {VREK_PROPERTY_GROUP_SIGNAL, Capability::Signal},
    {VREK_PROPERTY_SIGNAL_SUPPORT_ABORT, Capability::Signal},
    {VREK_PROPERTY_SIGNAL_SUPPORT_TIMEOUT, Capability::Signal},

    {VREK_PROPERTY_GROUP_LOG, true},
    {VREK_PROPERTY_LOG_SUPPORTS_DEFAULT_STREAM, true},

    {VREK_PROPERTY_GROUP_PROFILE, true},
    {VREK_PROPERTY_PROFILE_SUPPORT_CUSTOM_CONFIG, false},
    {VREK_PROPERTY_PROFILE_SUPPORT_MAX_EVENTS_CONFIG, false},
    {VREK_PROPERTY_PROFILE_SUPPORTS_EXTENDED_EVENT, true},
    {VREK_PROPERTY_PROFILE_SUPPORT_OPTRACE_CONFIG, true},

    {VREK_PROPERTY_GROUP_DEVICE, true},
    {VREK_PROPERTY_DEVICE_SUPPORT_INFRASTRUCTURE, Capability::DeviceInfrastructure},

    {VREK_PROPERTY_GROUP_CUSTOM, false},
};

// One overload for each type that the variant can hold. A new alternative in `Property::answer`
// needs one here too. The router is unused in this one, but the parameter keeps the three callable
// in the same way.
bool holds(Router&, bool fixed) { return fixed; }
bool holds(Router& router, Capability capability) { return router.supports(capability); }
// The check is run anew for each question and nothing is remembered. Any status but success counts
// as a no, so the reason for a failed check does not reach the client.
bool holds(Router& router, Hook check) { return router.runHook(check) == VREK_SUCCESS; }

// Answers with a status instead of a flag. The key for signals in graphs, for example, finds the
// row with `Capability::Signal`, so the router decides between success and "not supported". The
// key of the custom group finds `false` and gives "not supported" without asking the router.
Status VrekProperty_hasCapability(VrekProperty_Key_t key) {
  return runEntry(__func__, {}, [&](Bundle& bundle) {
    // The projection makes `find` compare the key of each row with the one asked for, and the
    // result points to the whole row.
    const auto property = std::ranges::find(kProperties, key, &Property::key);
    if (property == std::end(kProperties)) return VREK_PROPERTY_ERROR_UNKNOWN_KEY;
    // `visit` calls the lambda with the value in its own type, and that type picks the overload of
    // `holds`.
    const bool supported = std::visit([&](auto answer) { return holds(*bundle.router, answer); }, property->answer);
    return supported ? VREK_SUCCESS : VREK_COMMON_ERROR_NOT_SUPPORTED;
  });
}

// It stands outside the frame, so that it can also explain why the provider could not be initialized.
Status VrekError_getMessage(Status status, const char** text) {
  // A null `text` is refused before the lookup, which has to have somewhere to put the message.
  // The status returned tells how the lookup went and is not the one being explained.
  return text ? errorCodeToText(status, text) : VREK_ERROR_INVALID_ARGUMENT;
}

// The answer is made of constants and the bundle goes unused, but the call still runs within the
// frame, so an error of the frame can come back instead of a version.
Status VrekBackend_getApiVersion(Vrek_ApiVersion_t* version) {
  return runEntry(__func__, {}, [&](Bundle&) {
    // These are the two constants that the registered provider carries as well, so a client gets
    // the same version by either way.
    if (!version) return API_FAIL(VREK_BACKEND_ERROR_INVALID_ARGUMENT, "Invalid API version pointer\n");
    *version = {kCoreApiVersion, kBackendApiVersion};
    return VREK_SUCCESS;
  });
}

// Hands out a pointer to the text and copies nothing, so the client passes no buffer and no
// length.
Status VrekBackend_getBuildId(const char** buildId) {
  return runEntry(__func__, {}, [&](Bundle&) {
    if (!buildId) return API_FAIL(VREK_BACKEND_ERROR_INVALID_ARGUMENT, "Invalid build id pointer\n");
    *buildId = getBuildId();
    return VREK_SUCCESS;
  });
}

}  // namespace

// The version and build id have slots of the backend group but are set here. `addBackendEntries`
// runs earlier on the same table, so a slot set in both places would end up with the value from
// here.
void addQueryEntries(VrekInterface_Functions_t& table) {
  table.propertyHasCapability = VrekProperty_hasCapability;
  table.errorGetMessage = VrekError_getMessage;
  table.backendGetApiVersion = VrekBackend_getApiVersion;
  table.backendGetBuildId = VrekBackend_getBuildId;
}

}  // namespace vrek::daxel
