// The backend's record of a context: where it belongs, its graphs, and what its creation left for later calls.
//
// Any thread may use it: every member is atomic or has a lock of its own, and none of those locks is held while another
// is taken.
//
// Calls that race with a free follow one protocol. A call that works on the context's graphs holds `beginUse()` and
// then checks that its graph is still valid, because the graph's context handle may by now name another context. The
// free calls `beginFree()` and `waitForUses()`, and marks the graphs invalid before it removes them and the context; a
// free that may not wait, from inside an execution, finds the uses still there and calls `endFree()` instead.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backend/api_version.h"
#include "backend/objects/context_records.h"
#include "backend/objects/lora_state.h"
#include "backend/objects/step_turn.h"
#include "backend/objects/use_gate.h"
#include "platform/lock_order.h"

namespace vrek::daxel {

// How a creation that a signal bounds is recorded as held by its thread.
inline constexpr auto kCreatingUnderSignal = kivra::LockRank::kBackendObject;

// How far a creation has come that a signal can abort.
enum class CreateState : uint32_t { None = 0, InFlight = 1, AbortMarked = 2, Created = 3, Aborted = 4 };

// Loads the graphs of a context whose creation left that for its finalization.
using GraphLoadingStep = std::function<Status(uint64_t startTimeUs, Vrek_ProfileHandle_t profile)>;

inline namespace object {

class DaxelContext {
 public:
  // Null once a free has begun.
  [[nodiscard]] UseGate::Use beginUse() { return uses_.enter(); }
  // True when another free came first.
  bool beginFree() { return uses_.close(); }
  // False, at once, where uses remain that this thread does not wait for, as from inside an execution.
  [[nodiscard]] bool waitForUses() { return uses_.waitUntilIdle(); }
  // Whether a call that this thread runs, or a callback of it, uses the context.
  bool isUsedHere() const { return uses_.usedHere(); }
  // For a free that gives up.
  void endFree() { uses_.reopen(); }
  bool isFreeInProgress() const { return uses_.isClosed(); }

  // True when a creation was in progress already.
  bool beginCreate() { return creating_.exchange(true); }
  void endCreate() { creating_ = false; }
  bool isCreateInProgress() const { return creating_; }

  // After a subsystem restart.
  void markInvalid() { invalid_ = true; }
  bool getInvalidFlag() const { return invalid_; }

  Status checkGraphAddAllowed() const;

  // VREK_PRIORITY_UNDEFINED for a value that has no name.
  uint32_t getPriority() const;
  void setPriority(uint32_t priority) { settings.set(ContextDaxelSettings::kPriority, priority); }
  // Records whether the client's API version is the backend's own.
  void updateApiVersionSetting();

  void setAsyncExecutionQueueDepth(uint32_t depth) { asyncQueueDepth_.exchange(depth); }
  bool hasAsyncExecutionQueueDepth() const { return asyncQueueDepth_.copy().has_value(); }
  uint32_t getAsyncExecutionQueueDepth() const { return asyncQueueDepth_.copy().value_or(0); }
  // Has no effect without a queue.
  void markAsyncExecution();
  bool isAsyncExecution() const { return asyncExecution_; }

  void setSharedResourceEnabled(bool enabled);
  bool isSharedResourceEnabled() const { return sharedResourceEnabled_; }

  bool hasDetachableBuffers() const;
  // 0 outside a group.
  uint64_t getGroupSpillFillSize() const;
  // In bytes.
  uint64_t getReusedIoLimit() const;

  bool hasDeviceKey(DaxelDeviceKey key) const;
  void addMemHandle(std::span<const uint32_t> handles);
  bool removeMemHandle(uint32_t memHandle);
  std::vector<uint32_t> getMemHandles() const { return memHandles_.copy(); }

  std::optional<GraphLoadRecord> findGraphRecord(uint64_t graphId) const;
  void trackAppliedAdapter(uint32_t graphId, const std::string& graphName = {});

  void recomputeMemoryUsage();
  // Bring the load request and the retention mark of the graphs that are loaded, or are not, in line with that.
  void requestLoadOfSelectedGraphs() { settleGraphs(true); }
  void releaseUnselectedGraphs() { settleGraphs(false); }

  // ---- Identity and members ----
  static constexpr const char* kHandleKind = "context";
  uint32_t handle = 0;
  std::atomic<uint32_t> backendHandle = 0;
  std::atomic<uint32_t> deviceHandle = 0;
  Guarded<std::vector<DaxelDeviceKey>> deviceKeys;
  Guarded<std::set<uint32_t>> graphHandles;

  // ---- Configuration ----
  SettingsStore<ContextDaxelSettings> settings;
  // Held by a change of the configuration for its whole length, which reaches the context and then its graphs, and by a
  // serialization, which reads both: so a binary describes the context as it was before a change, or after it.
  StepTurn configuration{"The configuration of context"};
  Guarded<Vrek_Version_t> clientApiVersion;
  std::atomic<uint64_t> errorReportingLevel = 0;
  std::atomic<uint64_t> graphSwitchingMode = 0;
  std::atomic<bool> refusesSuboptimalBinary = false;
  std::atomic<bool> sharedResourceRequested = false;
  std::atomic<bool> usesExtension = false;
  // What an extension skel keeps for the context, under the platform's own ids. The platform writes them.
  Guarded<std::vector<uint64_t>> extensionCacheIds;
  Guarded<std::vector<std::string>> enabledGraphs;  // empty: all
  Guarded<std::vector<std::string>> graphRetentionOrder;
  Guarded<BufferSharing> sharing;

  // ---- A creation under a signal ----
  // The creating thread holds it at kCreatingUnderSignal while it loads, so that a trigger from one of the creation's
  // callbacks can tell that it would wait for itself.
  std::atomic<CreateState> createState = CreateState::None;
  bool isCreatingHereUnderSignal() const { return kivra::lock_order::held_here(kCreatingUnderSignal, &createState); }
  std::atomic<bool> abortRequested = false;
  std::atomic<bool> boundToSignal = false;
  std::atomic<uint32_t> createTimeoutUs = 10'000'000;
  Guarded<std::shared_ptr<void>> pendingCreation;

  // ---- Deferred graph initialization, which is also what admits external buffers ----
  std::atomic<bool> deferredGraphInit = false;
  std::atomic<bool> graphInitAttempted = false;
  std::atomic<bool> graphsInitialized = false;
  std::atomic<bool> buffersDetached = false;
  Guarded<GraphLoadingStep> deferredStep;
  // Held by a finalization from before it looks at the step until its load has set the marks.
  StepTurn finalization{"The finalization of context"};
  std::atomic<uint64_t> totalWeightSize = 0;
  std::atomic<uint64_t> maxSpillFillSize = 0;

  // ---- The binary that it came from ----
  std::atomic<bool> createdFromOrxen = false;
  std::atomic<uint64_t> contextBlobOffset = 0;
  std::atomic<uint64_t> contextBlobSize = 0;
  Guarded<std::span<const uint8_t>> persistentBinary;  // empty unless the client keeps it valid
  Guarded<std::vector<GraphLoadRecord>> graphRecords;
  Guarded<CallbackInfo> callbackInfo;
  Guarded<EncryptionInfo> encryption;
  Guarded<GpeRecords> gpe;
  Guarded<LoraState> lora;
  Guarded<MemoryAccount> memory;
  Guarded<OwnedBuffers> ownedBuffers;

  // ---- The binary that it is written to ----
  Guarded<RamUsageSummary> ramUsage;
  // What a size query prepared for the write that follows it. The type is the serializer's own.
  Guarded<std::any> serialization;

 private:
  void settleGraphs(bool loaded);

  UseGate uses_;
  std::atomic<bool> creating_ = false;
  std::atomic<bool> invalid_ = false;
  std::atomic<bool> asyncExecution_ = false;
  std::atomic<bool> sharedResourceEnabled_ = false;
  Guarded<std::optional<uint32_t>> asyncQueueDepth_;
  Guarded<std::vector<uint32_t>> memHandles_;
};

}  // namespace object
}  // namespace vrek::daxel
