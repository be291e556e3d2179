// The handlers in the dispatcher's table, by the file that holds them. docs/host-transport.md lists their fields.
#pragma once

#include "skel/commands/command.h"

namespace vrek::daxel::skel {

// load/
Status handleLoadContext(Command& command);
Status contextFromBin(Command& command);
Status contextFree(Command& command);

// configuration.cpp
Status contextSetConfig(Command& command);
Status graphSetConfig(Command& command);

// aborts.cpp
Status contextCreateAbort(Command& command);
Status graphAbort(Command& command);
Status graphAbortAsync(Command& command);
Status graphAbortAsyncSsr(Command& command);
Status checkAbortStatus(Command& command);

// patches.cpp
Status runDeferredCompiles(Command& command);
Status graphApplyPatch(Command& command);

// aux_graphs.cpp
Status auxGraphDeserialize(Command& command);
Status auxGraphExecute(Command& command);

// backend_services.cpp
Status registerOpPackageCommand(Command& command);
Status deregisterOpPackages(Command& command);
Status setSkelLogLevel(Command& command);
Status setPerfSettings(Command& command);
Status destroyPerfSettings(Command& command);
Status createGraphEnvCommand(Command& command);
Status destroyGraphEnvCommand(Command& command);
// Not a handler: what `terminatePolling` does besides stopping the polling threads.
void giveUpHostUsesOfDefaultEnv(Bundle& bundle);

// queries.cpp
Status ping(Command& command);
Status queryBuildId(Command& command);
Status queryLoadStatus(Command& command);
Status queryOpCount(Command& command);
Status queryOpInfo(Command& command);
Status queryVtcmInfo(Command& command);
Status queryMemoryUsage(Command& command);
Status queryPhysicalAddress(Command& command);
Status queryPreemption(Command& command);
Status queryL2TcmSize(Command& command);

// absent_features.cpp
Status startMemvexMarker(Command& command);
Status endMemvexMarker(Command& command);
Status loadExtension(Command& command);
Status extensionDmaHandles(Command& command);
Status removeDeviceCache(Command& command);
Status notSupported(Command& command);

// queues/
Status asyncExecuteSetup(Command& command);
Status terminateAsyncExecuteSetup(Command& command);
Status importMultiCoreQueue(Command& command);
Status closeMultiCoreQueue(Command& command);
Status terminatePolling(Command& command);

}  // namespace vrek::daxel::skel
