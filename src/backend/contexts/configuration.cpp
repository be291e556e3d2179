#include "backend/contexts/configuration.h"

#include "backend/contexts/priority.h"
#include "backend/contexts/switched_graphs.h"
#include "backend/devices/ssr.h"
#include "backend/lists.h"
#include "backend/router/config_options.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

using Stage = ContextConfigStage;

constexpr Status kNotSupported = VREK_COMMON_ERROR_NOT_SUPPORTED;

Status allowOnlyIf(bool allowed, const char* option) {
  return allowed ? VREK_SUCCESS : API_FAIL(kNotSupported, "Setting %s is not supported\n", option);
}

bool isFromBinary(const DaxelContext& context) {
  return context.settings.get(ContextDaxelSettings::kBinaryConfigAllowed);
}

Status refuseEarlyConfig(Status status) {
  return API_FAIL(status, "Failed to apply context config before loading skel with err %" PRIu64 "\n", status);
}

// ---- Once the device is known ----

Status setAsyncQueueDepth(Router& router, DaxelContext& context, VrekContext_AsyncQueueDepth_t queue) {
  if (router.runHook(Hook::CheckAsyncExecutionSetup) != VREK_SUCCESS) return VREK_SUCCESS;
  if (queue.type != VREK_CONTEXT_ASYNC_QUEUE_DEPTH_NUMERIC) {
    API_ERROR("Invalid async exec queue depth type passed, got: %d, expected: %d\n", queue.type,
              VREK_CONTEXT_ASYNC_QUEUE_DEPTH_NUMERIC);
    return refuseEarlyConfig(VREK_CONTEXT_ERROR_INVALID_ARGUMENT);
  }
  context.setAsyncExecutionQueueDepth(queue.depth);
  API_DEBUG("Setting context %u's async execution queue depth to %u \n", context.handle, queue.depth);
  context.markAsyncExecution();
  return VREK_SUCCESS;
}

Status deferGraphInit(DaxelContext& context) {
  const auto refuseWith = [](const char* feature) {
    return API_FAIL(kNotSupported, "Defer graph initialization is not supported with %s\n", feature);
  };
  if (const Status status = allowOnlyIf(isFromBinary(context), "defer graph init")) return status;
  if (context.graphSwitchingMode != 0) return refuseWith("graph switching");
  if (context.hasDetachableBuffers()) return refuseWith("detachable buffers.");
  if (context.isSharedResourceEnabled() || context.sharing.lock()->spillFillGroup != 0) {
    return refuseWith("async execution");
  }
  API_VERBOSE("Context creation with deferred graph init.\n");
  context.deferredGraphInit = true;
  return VREK_SUCCESS;
}

Status applyAdditionalConfig(Bundle& bundle, DaxelContext& context, const DaxelDevice& device, bool existingContext,
                             const VrekContext_Config_t& config) {
  if (config.option == VREK_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH) {
    return setAsyncQueueDepth(*bundle.router, context, config.asyncQueueDepth);
  }
  if (config.option == VREK_CONTEXT_CONFIG_DEFER_GRAPH_INIT && config.deferGraphInit) return deferGraphInit(context);

  const VrekDaxelContext_CustomConfig_t* custom = customConfigOf(config);
  if (!custom) return VREK_SUCCESS;
  const Status status = bundle.router->configureConcurrentResourceSharing(context, device, existingContext, *custom);
  if (status == VREK_SUCCESS) return status;
  API_ERROR("Failed to set concurrent shared resource config with err %" PRIu64 "\n", status);
  return handleSSR(bundle, status, kNoDeviceKey);
}

// ---- The rest ----

Status replaceRetentionOrder(Bundle& bundle, DaxelContext& context, const char* const* names) {
  API_VERBOSE("Resetting graph retention order\n");
  std::vector<std::string> order;
  for (const char* name : entriesOf(names)) {
    order.emplace_back(name);
    API_VERBOSE("Adding %s to graph retention order\n", name);
  }
  context.graphRetentionOrder.exchange(std::move(order));

  const Status status = setGraphRetentionOrder(bundle, context);
  if (status) API_ERROR("Failed to validate graph switching configs. Please provide valid configs.\n");
  return status;
}

Status applyConfig(Bundle& bundle, DaxelContext& context, const VrekContext_Config_t& config, Stage stage) {
  switch (config.option) {
    case VREK_CONTEXT_CONFIG_OPTION_CUSTOM:
      if (const Status status = applyContextCustomConfig(context, customConfigOf(config))) {
        return API_FAIL(status, "Failed to set context custom config with err %" PRIu64 "\n", status);
      }
      return VREK_SUCCESS;
    case VREK_CONTEXT_CONFIG_OPTION_PRIORITY:
      if (const Status status = updateContextPriority(bundle, context, config.priority, stage)) {
        return API_FAIL(status, "Failed to update priority from context config\n");
      }
      return VREK_SUCCESS;
    case VREK_CONTEXT_CONFIG_OPTION_ERROR_REPORTING:
      context.errorReportingLevel = config.errorConfig.reportingLevel;
      API_VERBOSE("Setting context 0x%x's error config to %u level\n", context.handle,
                  config.errorConfig.reportingLevel);
      return VREK_SUCCESS;
    case VREK_CONTEXT_CONFIG_GRAPH_RETENTION_ORDER:
      return stage == Stage::SetConfig ? replaceRetentionOrder(bundle, context, config.graphRetentionOrder)
                                       : VREK_SUCCESS;

    // Where these are allowed at all, an earlier walk has dealt with them.
    case VREK_CONTEXT_CONFIG_ASYNC_EXECUTION_QUEUE_DEPTH:
      return allowOnlyIf(stage != Stage::SetConfig, "async execution queue depth");
    case VREK_CONTEXT_CONFIG_DEFER_GRAPH_INIT:
      return allowOnlyIf(stage == Stage::GraphInit, "defer graph init");
    case VREK_CONTEXT_CONFIG_ENABLE_GRAPHS:
      return allowOnlyIf(isFromBinary(context), "enabled graphs");
    case VREK_CONTEXT_CONFIG_PERSISTENT_BINARY:
      return allowOnlyIf(isFromBinary(context), "persistent binary");
    case VREK_CONTEXT_CONFIG_BINARY_COMPATIBILITY:
      return allowOnlyIf(isFromBinary(context), "binary compatibility");
    case VREK_CONTEXT_CONFIG_MEMORY_LIMIT_HINT:
      if (isFromBinary(context) && context.isSharedResourceEnabled()) {
        return API_FAIL(kNotSupported,
                        "Setting memory limit hint is not supported with sharedResource config enabled\n");
      }
      return allowOnlyIf(isFromBinary(context), "memory limit hint");

    default:
      return API_FAIL(kNotSupported, "Unsupported Vrek Context config option type: %u\n", config.option);
  }
}

}  // namespace

Status validateContextConfigsBeforeCreation(ContextConfigs configs) {
  for (const VrekContext_Config_t* config : entriesOf(configs)) {
    if (const Status status = validatePreContextConfig(*config)) return refuseEarlyConfig(status);
  }
  return VREK_SUCCESS;
}

Status applyAdditionalContextConfigs(Bundle& bundle, DaxelContext& context, const DaxelDevice& device,
                                     bool existingContext, ContextConfigs configs) {
  for (const VrekContext_Config_t* config : entriesOf(configs)) {
    if (const Status status = applyAdditionalConfig(bundle, context, device, existingContext, *config)) {
      return API_FAIL(status, "Unable to set additional configs\n");
    }
  }
  return VREK_SUCCESS;
}

Status applyContextConfigs(Bundle& bundle, DaxelContext& context, ContextConfigs configs, Stage stage) {
  for (const VrekContext_Config_t* config : entriesOf(configs)) {
    if (const Status status = applyConfig(bundle, context, *config, stage)) return status;
  }
  return VREK_SUCCESS;
}

KeptConfigs::KeptConfigs(ContextConfigs configs) : entries_(entriesOf(configs).size()) {
  if (!configs) return;
  for (Entry& entry : entries_) {
    entry.config = **configs++;
    if (const VrekDaxelContext_CustomConfig_t* custom = customConfigOf(entry.config)) {
      entry.custom = *custom;
      entry.config.customConfig = &entry.custom;
    }
    list_.push_back(&entry.config);
  }
  list_.push_back(nullptr);
}

}  // namespace vrek::daxel
