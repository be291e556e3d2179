/* The table of the backend API's functions, which VrekInterface_getProviders hands out.
 *
 * Lists of configurations, properties and parameters are arrays of pointers that end with a null pointer. Log, device,
 * profile and signal handles are optional wherever another object is the subject of the call. */
#pragma once

#include <vrek/backend.h>
#include <vrek/common.h>
#include <vrek/context.h>
#include <vrek/daxel_config.h>
#include <vrek/device.h>
#include <vrek/graph.h>
#include <vrek/log.h>
#include <vrek/mem.h>
#include <vrek/op_config.h>
#include <vrek/perf_infrastructure.h>
#include <vrek/profile.h>
#include <vrek/property.h>
#include <vrek/providers.h>
#include <vrek/signal.h>
#include <vrek/tensor.h>

typedef struct {
  /* Success when the capability is there, VREK_COMMON_ERROR_NOT_SUPPORTED when it is not. */
  Vrek_ErrorHandle_t (*propertyHasCapability)(VrekProperty_Key_t key);
  /* Names the codes that <vrek/error.h> lists. Any other status, such as the 30000s that a context binary can fail
   * with, gets VREK_ERROR_INVALID_ERROR_HANDLE and a null text. */
  Vrek_ErrorHandle_t (*errorGetMessage)(Vrek_ErrorHandle_t status, const char** text);

  /* Without a callback, messages go to the platform's debug output. */
  Vrek_ErrorHandle_t (*logCreate)(VrekLog_Callback_t callback, VrekLog_Level_t maxLevel, Vrek_LogHandle_t* log);
  Vrek_ErrorHandle_t (*logSetLogLevel)(Vrek_LogHandle_t log, VrekLog_Level_t maxLevel);
  Vrek_ErrorHandle_t (*logFree)(Vrek_LogHandle_t log);

  Vrek_ErrorHandle_t (*backendCreate)(Vrek_LogHandle_t log, const VrekBackend_Config_t** configs,
                                      Vrek_BackendHandle_t* backend);
  Vrek_ErrorHandle_t (*backendGetApiVersion)(Vrek_ApiVersion_t* version);
  Vrek_ErrorHandle_t (*backendGetBuildId)(const char** buildId);
  /* Both answer 4005, with nothing loaded, for a package image that the runtime cannot load, a damaged one included:
   * one whose headers the system's loader could not take safely (docs/adding-an-op.md lists what is checked). */
  Vrek_ErrorHandle_t (*backendRegisterOpPackage)(Vrek_BackendHandle_t backend, const char* path,
                                                 const char* interfaceProvider, const char* target);
  Vrek_ErrorHandle_t (*backendRegisterOpPackageFromBinary)(Vrek_BackendHandle_t backend, const void* library,
                                                           uint64_t size, const char* interfaceProvider,
                                                           const char* target);
  /* The array stays valid until the next such query, or until the backend is freed. */
  Vrek_ErrorHandle_t (*backendGetSupportedOperations)(Vrek_BackendHandle_t backend, uint32_t* count,
                                                      const VrekBackend_Operation_t** operations);
  Vrek_ErrorHandle_t (*backendValidateOpConfig)(Vrek_BackendHandle_t backend, Vrek_OpConfig_t config);
  /* Waits for the calls that are running on the backend, then frees what is left of its contexts and signals. */
  Vrek_ErrorHandle_t (*backendFree)(Vrek_BackendHandle_t backend);

  Vrek_ErrorHandle_t (*profileCreate)(Vrek_BackendHandle_t backend, VrekProfile_Level_t level,
                                      Vrek_ProfileHandle_t* profile);
  Vrek_ErrorHandle_t (*profileSetConfig)(Vrek_ProfileHandle_t profile, const VrekProfile_Config_t** configs);
  Vrek_ErrorHandle_t (*profileGetEvents)(Vrek_ProfileHandle_t profile, const VrekProfile_EventId_t** events,
                                         uint32_t* count);
  Vrek_ErrorHandle_t (*profileGetSubEvents)(VrekProfile_EventId_t event, const VrekProfile_EventId_t** events,
                                            uint32_t* count);
  Vrek_ErrorHandle_t (*profileGetEventData)(VrekProfile_EventId_t event, VrekProfile_EventData_t* data);
  Vrek_ErrorHandle_t (*profileFree)(Vrek_ProfileHandle_t profile);

  Vrek_ErrorHandle_t (*deviceGetPlatformInfo)(Vrek_LogHandle_t log, const VrekDevice_PlatformInfo_t** info);
  Vrek_ErrorHandle_t (*deviceFreePlatformInfo)(Vrek_LogHandle_t log, const VrekDevice_PlatformInfo_t* info);
  Vrek_ErrorHandle_t (*deviceGetInfrastructure)(const VrekDaxelDevice_Infrastructure_t** infrastructure);
  Vrek_ErrorHandle_t (*deviceCreate)(Vrek_LogHandle_t log, const VrekDevice_Config_t** configs,
                                     Vrek_DeviceHandle_t* device);
  Vrek_ErrorHandle_t (*deviceSetConfig)(Vrek_DeviceHandle_t device, const VrekDevice_Config_t** configs);
  Vrek_ErrorHandle_t (*deviceGetInfo)(Vrek_DeviceHandle_t device, const VrekDevice_PlatformInfo_t** info);
  Vrek_ErrorHandle_t (*deviceFree)(Vrek_DeviceHandle_t device);

  Vrek_ErrorHandle_t (*contextCreate)(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device,
                                      const VrekContext_Config_t** configs, Vrek_ContextHandle_t* context);
  Vrek_ErrorHandle_t (*contextCreateFromBinary)(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device,
                                                const VrekContext_Config_t** configs, const void* binary, uint64_t size,
                                                Vrek_ContextHandle_t* context, Vrek_ProfileHandle_t profile);
  Vrek_ErrorHandle_t (*contextCreateFromBinaryWithSignal)(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device,
                                                          const VrekContext_Config_t** configs, const void* binary,
                                                          uint64_t size, Vrek_ContextHandle_t* context,
                                                          Vrek_ProfileHandle_t profile, Vrek_SignalHandle_t signal);
  Vrek_ErrorHandle_t (*contextCreateFromBinaryWithCallback)(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device,
                                                            const VrekContext_Config_t** configs,
                                                            const Vrek_ContextBinaryCallback_t* callback,
                                                            const void* binary, uint64_t size,
                                                            Vrek_ContextHandle_t* context, Vrek_ProfileHandle_t profile,
                                                            Vrek_SignalHandle_t signal);
  Vrek_ErrorHandle_t (*contextCreateFromBinaryListAsync)(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device,
                                                         const VrekContext_Params_t** contexts,
                                                         const VrekContext_Config_t** listConfigs,
                                                         Vrek_SignalHandle_t signal);
  Vrek_ErrorHandle_t (*contextValidateBinary)(Vrek_BackendHandle_t backend, Vrek_DeviceHandle_t device,
                                              const VrekContext_Config_t** configs, const void* binary, uint64_t size);
  Vrek_ErrorHandle_t (*contextSetConfig)(Vrek_ContextHandle_t context, const VrekContext_Config_t** configs);
  Vrek_ErrorHandle_t (*contextGetProperty)(Vrek_ContextHandle_t context, VrekContext_Property_t** properties);
  Vrek_ErrorHandle_t (*contextFinalize)(Vrek_ContextHandle_t context, Vrek_ProfileHandle_t profile);
  Vrek_ErrorHandle_t (*contextGetBinarySize)(Vrek_ContextHandle_t context, uint64_t* size);
  /* Fills the whole buffer. With a capacity above what contextGetBinarySize answers, the binary's blob is stretched to
   * the end of the buffer, with zeros behind its bytes, and `written` is the capacity; such a binary loads as it is,
   * but not when cut back to the smaller size. */
  Vrek_ErrorHandle_t (*contextGetBinary)(Vrek_ContextHandle_t context, void* buffer, uint64_t capacity,
                                         uint64_t* written);
  Vrek_ErrorHandle_t (*contextAddToOrxen)(Vrek_ContextHandle_t context, Vrek_Handle_t container);
  Vrek_ErrorHandle_t (*contextFree)(Vrek_ContextHandle_t context, Vrek_ProfileHandle_t profile);

  Vrek_ErrorHandle_t (*graphCreate)(Vrek_ContextHandle_t context, const char* name, const VrekGraph_Config_t** configs,
                                    Vrek_GraphHandle_t* graph);
  Vrek_ErrorHandle_t (*graphCreateSubgraph)(Vrek_GraphHandle_t parent, const char* name, Vrek_GraphHandle_t* graph);
  Vrek_ErrorHandle_t (*graphRetrieve)(Vrek_ContextHandle_t context, const char* name, Vrek_GraphHandle_t* graph);
  Vrek_ErrorHandle_t (*graphSetConfig)(Vrek_GraphHandle_t graph, const VrekGraph_Config_t** configs);
  Vrek_ErrorHandle_t (*graphAddNode)(Vrek_GraphHandle_t graph, Vrek_OpConfig_t config);
  Vrek_ErrorHandle_t (*graphFinalize)(Vrek_GraphHandle_t graph, Vrek_ProfileHandle_t profile,
                                      Vrek_SignalHandle_t signal);
  Vrek_ErrorHandle_t (*graphExecute)(Vrek_GraphHandle_t graph, const Vrek_Tensor_t* inputs, uint32_t numInputs,
                                     Vrek_Tensor_t* outputs, uint32_t numOutputs, Vrek_ProfileHandle_t profile,
                                     Vrek_SignalHandle_t signal);
  Vrek_ErrorHandle_t (*graphExecuteAsync)(Vrek_GraphHandle_t graph, const Vrek_Tensor_t* inputs, uint32_t numInputs,
                                          Vrek_Tensor_t* outputs, uint32_t numOutputs, Vrek_ProfileHandle_t profile,
                                          Vrek_SignalHandle_t signal, VrekGraph_NotifyFn_t notify, void* notifyParam);
  Vrek_ErrorHandle_t (*graphPrepareExecutionEnvironment)(Vrek_GraphHandle_t graph,
                                                         VrekGraph_ExecutionEnvironment_t** environments,
                                                         uint32_t count);
  Vrek_ErrorHandle_t (*graphReleaseExecutionEnvironment)(Vrek_GraphHandle_t graph,
                                                         VrekGraph_ExecutionEnvironment_t** environments,
                                                         uint32_t count);

  Vrek_ErrorHandle_t (*tensorCreateContextTensor)(Vrek_ContextHandle_t context, Vrek_Tensor_t* tensor);
  Vrek_ErrorHandle_t (*tensorCreateGraphTensor)(Vrek_GraphHandle_t graph, Vrek_Tensor_t* tensor);
  Vrek_ErrorHandle_t (*tensorUpdateGraphTensors)(Vrek_GraphHandle_t graph, Vrek_Tensor_t** tensors, uint64_t count);

  Vrek_ErrorHandle_t (*signalCreate)(Vrek_BackendHandle_t backend, const VrekSignal_Config_t** configs,
                                     Vrek_SignalHandle_t* signal);
  Vrek_ErrorHandle_t (*signalSetConfig)(Vrek_SignalHandle_t signal, const VrekSignal_Config_t** configs);
  Vrek_ErrorHandle_t (*signalTrigger)(Vrek_SignalHandle_t signal);
  Vrek_ErrorHandle_t (*signalFree)(Vrek_SignalHandle_t signal);

  Vrek_ErrorHandle_t (*memRegister)(Vrek_ContextHandle_t context, const Vrek_MemDescriptor_t* descriptors,
                                    uint32_t count, Vrek_MemHandle_t* handles);
  Vrek_ErrorHandle_t (*memDeRegister)(const Vrek_MemHandle_t* handles, uint32_t count);

  /* Null: room for functions that this backend does not offer. */
  void (*reserved[17])(void);
} VrekInterface_Functions_t;

struct VrekInterface {
  uint32_t backendId;
  const char* providerName;
  Vrek_ApiVersion_t apiVersion;
  VrekInterface_Functions_t functions;
};
