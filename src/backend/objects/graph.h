// The backend's record of a graph: its identity, settings and tensors, and the core graph that the graph runtime made
// of it.
//
// The plain members are written while the graph is being loaded or composed, by one thread or under `mutex`, and only
// read once it is finalized. What changes later is atomic, guarded, or a setting.
#pragma once

#include <vrek/priority.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/guarded.h"
#include "backend/handles/key_managers.h"
#include "backend/objects/features.h"
#include "backend/objects/saved_node.h"
#include "backend/objects/tensor_copies.h"
#include "backend/status.h"
#include "formats/device_key.h"
#include "platform/lock_order.h"

struct VelkorNNGraph;

namespace vrek::daxel {

// Describes the graph environment that a graph asks for.
struct GraphEnvParams {
  uint32_t priority = VREK_PRIORITY_DEFAULT;
  uint32_t vtcmSize = kDefaultVtcmSize;
  uint32_t sorvikThreads = kNotSpecified;
  uint32_t dulmarThreads = kNotSpecified;
};

// An option for a core graph that does not exist yet.
struct GraphOption {
  std::string name;
  std::string value;
};

// Names a queued asynchronous execution.
struct ExecutionSlot {
  uint64_t graphHandle = 0;
  uint64_t key = 0;
};

// How an execution that is bound to a signal is recorded as held by its threads.
inline constexpr auto kRunningUnderSignal = kivra::LockRank::kBackendObject;

// A LoRA adapter in the client's memory.
struct AdapterSection {
  static constexpr uint32_t kWeightsOnly = 2;

  std::span<const uint8_t> bytes;
  uint32_t type = 0;
};

// The data formats of a graph's inputs or outputs, in their order, as the runtime numbers compressed frames: "2,0,".
struct TensorSignature {
  std::string text;
  bool hasUnknownCode = false;  // a 0 stands for a format that is no frame
};

void appendTypeCodeSignature(Vrek_TensorDataFormat_t format, TensorSignature& signature);

// The kinds of memory in a graph's size table.
enum class GraphMemory : uint32_t {
  Crate = 0,
  Impure = 1,
  NonSharedWeights = 3,
  FarWeights = 4,
  PickleData = 5,
  Io = 6,
  SpillFill = 10,
  RunList = 11,
  OpData = 12,
};

inline namespace object {

class DaxelGraph {
 public:
  struct ConstNode {
    uint32_t dataSize = 0;
    std::string tensorName;
  };

  explicit DaxelGraph(std::string_view name = {}, uint32_t asyncQueueDepth = 0);

  // The id counts only together with a core graph.
  void init(std::string_view name, uint32_t core, uint32_t context, DaxelDeviceKey key, uint64_t coreGraphId);

  std::string name() const { return name_.copy(); }
  void rename(std::string name) { name_.exchange(std::move(name)); }
  // After a free or a subsystem restart. The graph also gives up its name.
  void markInvalid();
  bool isInvalid() const { return invalid_; }

  bool isFinalized() const { return settings.get(GraphDaxelSettings::kFinalized); }
  bool isLoaded() const { return settings.get(GraphDaxelSettings::kLoaded); }
  bool isEnabled() const { return settings.get(GraphDaxelSettings::kEnabled); }
  bool isLoadRequested() const { return settings.get(GraphDaxelSettings::kLoadRequested); }
  // A disabled graph cannot be requested.
  void setLoadRequested(bool requested);
  // VREK_PRIORITY_UNDEFINED for a value that has no name.
  uint32_t getPriority() const;
  void setPriority(uint32_t priority) { settings.set(GraphDaxelSettings::kPriority, priority); }
  uint32_t getGraphEnvId() const { return settings.get(GraphDaxelSettings::kGraphEnvId); }
  GraphEnvParams getGraphEnvParams() const;

  Status checkAddNodeAllowed() const;
  Status checkFinalizeAllowed() const;
  Status checkExecuteArguments(const Vrek_Tensor_t* givenInputs, uint32_t inputCount, const Vrek_Tensor_t* givenOutputs,
                               uint32_t outputCount) const;

  // Null for an id that is not the graph's.
  DaxelTensor* findTensor(uint32_t id) const;
  uint64_t getIoDataSize() const;
  // The constants that the client named, as opposed to those that the backend made up.
  std::vector<uint32_t> getClientDefinedConstNodeIds() const;
  uint64_t& memorySize(GraphMemory kind) { return memorySizes_.at(static_cast<uint32_t>(kind)); }

  // The hash identifies the quantization that an adapter must match. Real hashes are odd; even values are markers.
  static constexpr uint64_t kUnknownQuantParamsHash = 2;
  static constexpr uint64_t kNuqQuantParamsHash = 4;
  static constexpr uint64_t kNoQuantParamsHash = 6;
  void clearQuantParamsHash();
  Status setNuqQuantParamsHash(bool force);
  bool hasQuantParamsHash() const;

  // Waits while all prepared slots are taken.
  ExecutionSlot acquireSlot();
  void releaseSlot(ExecutionSlot slot);
  std::vector<ExecutionSlot> listActiveSlots() const;
  // After a subsystem restart, when the queued executions will never give their slots back.
  void forgetSlots();
  // Prepares the working copies of `depth` executions, and of at least one.
  void resetAsyncExecutionSlots(uint32_t depth);

  // ---- Identity ----
  static constexpr const char* kHandleKind = "graph";
  uint32_t handle = 0;
  uint32_t contextHandle = 0;
  DaxelDeviceKey deviceKey;
  // The graph runtime's graph that this one made, by the id that the runtime's registry gave it, or 0. The router
  // reaches it through the registry (`Router::core`), which answers only while it is there and a backend's: an address
  // kept here would reach whatever graph of another owner's took it once this one had gone.
  uint32_t coreGraph = 0;
  uint64_t graphId = 0;  // the graph runtime's, as the graph's description gives it
  SettingsStore<GraphDaxelSettings> settings;
  ApiMutex mutex;

  // ---- Tensors and nodes ----
  std::map<uint32_t, std::unique_ptr<DaxelTensor>> tensors;
  std::set<std::string> tensorNames;  // of a composed graph
  std::vector<DaxelTensor*> inputs;
  std::vector<DaxelTensor*> outputs;
  TensorSignature inputSignature;  // of a composed graph
  TensorSignature outputSignature;
  std::vector<DaxelTensor*> updatableTensors;
  std::map<uint32_t, std::unique_ptr<DaxelTensor>> updatedTensors;  // by the id of the tensor that each replaces
  std::shared_ptr<const void> storedEncodings;                      // what the tensors of a loaded graph point to
  std::map<uint32_t, std::string> nodeNames;
  std::map<uint32_t, ConstNode> constNodes;
  bool capturesNodes = false;
  std::vector<SavedNode> savedNodes;
  std::map<uint32_t, std::vector<uint8_t>> retainedStaticData;  // by tensor id
  uint32_t parentHandle = 0;                                    // of a subgraph
  std::set<uint32_t> subgraphHandles;

  // ---- Configuration ----
  FeatureTable requestedFeatures;
  FeatureTable configuredFeatures;
  bool hasRequestedFeatures = false;  // Only a graph whose features were asked for can be written into a binary.
  std::vector<GraphOption> initOptions;
  std::set<uint32_t> dynamicPartitioningCoreCounts;
  std::string optraceOutputDir;
  std::string ioInfoBasePath;
  uint64_t errorReportingLevel = 0;
  bool usesSharedResources = false;

  // ---- Serialized form, memory and adapters ----
  std::vector<uint8_t> ownedSerializedGraph;
  uint64_t pdEstimate = 0;  // what it needs of its process domain, in bytes
  uint64_t partialAdapterSize = 0;
  bool quantOnlyAdapter = false;
  // Applied again, in this order, whenever the graph has been switched back in.
  AdapterSection lastAdapter;
  std::span<const uint8_t> lastWeightsOnlyAdapter;
  std::atomic<uint64_t> quantParamsHash = kUnknownQuantParamsHash;

  // ---- Execution ----
  // Slot i serves the queued execution of key i + 1. Synchronous executions may overlap, so each brings its own.
  std::vector<ExecutionTensors> slotTensors;
  // kUndefinedStatus while an execution that is bound to a signal runs, then its status. The execution's thread, and
  // the workers of its jobs, hold it at kRunningUnderSignal while it runs, so that a trigger from one of its callbacks
  // can tell that it would wait for itself.
  std::atomic<Status> executionMarker = 0;
  bool isRunningHereUnderSignal() const { return kivra::lock_order::held_here(kRunningUnderSignal, &executionMarker); }
  std::atomic<bool> abortRequested = false;
  // A trigger and the end of the execution that it aborts are one step or the other: either the trigger asks for the
  // abort before the execution has its result, and the execution answers that it was aborted however far it got, or
  // the trigger finds the result, which it answers for.
  std::optional<Status> requestAbortUnlessEnded();
  Status endExecutionUnderSignal(Status status);
  // Takes an execution back from a scheduler that it still waits in, and tells whether that worked.
  Guarded<std::function<bool()>> abortHook;
  // By the key of an asynchronous execution.
  Guarded<std::map<uint64_t, bool>> abortMap;

 private:
  Guarded<std::string> name_;
  std::atomic<bool> invalid_ = false;
  ApiMutex executionEnd_;
  mutable std::mutex slotMutex_;
  kivra::RankedCondition slotReleased_;
  StaticRecyclingKeyManager<uint64_t> slotKeys_;
  std::array<uint64_t, 13> memorySizes_{};
};

// The graph's lock, for a call that changes or runs the graph. It is recorded as held by the thread, and by the
// workers of an execution that it runs, so that a call from one of them that needs it again, such as an op's call on
// its own graph, is refused at once with a line that says why, instead of waiting for itself. A call from inside an
// execution only tries the lock of another graph: that graph's execution may be the one that waits for this, its op
// executing the graph that runs here, so a busy lock is refused with a line that it does not wait.
class [[nodiscard]] GraphLock {
 public:
  enum class Use : uint8_t { kChange, kExecution };
  explicit GraphLock(DaxelGraph& graph, Use use = Use::kChange);
  GraphLock(const GraphLock&) = delete;
  GraphLock& operator=(const GraphLock&) = delete;
  ~GraphLock();

  bool refused() const { return !locked_; }

 private:
  DaxelGraph& graph_;
  bool locked_ = false;
};

}  // namespace object
}  // namespace vrek::daxel
