/*
 * Keeps the state of a backend graph and decides which calls it may accept at each stage. The
 * check methods refuse work by the graph's settings and its invalid mark, the slot methods limit
 * queued executions to the prepared working copies, and the two abort methods settle the race
 * between a trigger and the end of an execution. Slots and the abort handshake have locks of their
 * own, apart from the graph's mutex, which GraphLock takes and records for the thread.
 * resetAsyncExecutionSlots copies the input and output lists, so these must be filled first.
 */
#include "backend/objects/graph.h"

#include <algorithm>

#include "formats/api/enum_text.h"

namespace vrek::daxel {

void appendTypeCodeSignature(Vrek_TensorDataFormat_t format, TensorSignature& signature) {
  // The runtime numbers the formats of compressed frames from 1, in this order.
  static constexpr Vrek_TensorDataFormat_t kFrameFormats[] = {4,  5,  6,  7,  9,  10, 11, 18, 19, 20, 12,
                                                              13, 14, 15, 16, 17, 21, 22, 23, 24, 25, 26,
                                                              27, 28, 29, 30, 31, 32, 33, 34, 35, 36};
  const auto found = std::ranges::find(kFrameFormats, format);
  const bool known = found != std::end(kFrameFormats);
  // The code is the position in the table plus one: format 4 gives "1,", format 9 at index 4 gives
  // "5,", and a format outside the table gives "0," and sets the flag, which is not cleared here.
  signature.text += std::to_string(known ? found - kFrameFormats + 1 : 0) + ',';
  if (!known) signature.hasUnknownCode = true;
}

DaxelGraph::DaxelGraph(std::string_view name, uint32_t asyncQueueDepth) : slotKeys_(asyncQueueDepth) {
  name_.exchange(std::string(name));
}

void DaxelGraph::init(std::string_view name, uint32_t core, uint32_t context, DaxelDeviceKey key,
                      uint64_t coreGraphId) {
  name_.exchange(std::string(name));
  coreGraph = core;
  contextHandle = context;
  deviceKey = key;
  if (core) graphId = coreGraphId;
}

// Shares executionEnd_ with endExecutionUnderSignal, so the end of an execution cannot fall
// between the test of the marker and the setting of the flag. An empty result means that the
// request was recorded; otherwise the caller gets the status in the marker.
std::optional<Status> DaxelGraph::requestAbortUnlessEnded() {
  const std::lock_guard lock(executionEnd_);
  if (const Status ended = executionMarker; ended != kUndefinedStatus) return ended;
  abortRequested = true;
  return std::nullopt;
}

Status DaxelGraph::endExecutionUnderSignal(Status status) {
  const std::lock_guard lock(executionEnd_);
  // Only a success turns into an abort; an execution that failed by itself keeps its own error.
  if (status == VREK_SUCCESS && abortRequested) status = VREK_GRAPH_ERROR_ABORTED;
  executionMarker = status;
  return status;
}

void DaxelGraph::markInvalid() {
  invalid_ = true;
  name_.lock()->clear();
}

void DaxelGraph::setLoadRequested(bool requested) {
  if (requested && !isEnabled()) {
    API_WARNING("Graph is not enabled. Unable to set load to true, setting it to false\n");
    // The setting is still written below, so a refused request also clears an earlier one.
    requested = false;
  }
  settings.set(GraphDaxelSettings::kLoadRequested, requested);
}

uint32_t DaxelGraph::getPriority() const { return sanitizePriority(settings.get(GraphDaxelSettings::kPriority)); }

GraphEnvParams DaxelGraph::getGraphEnvParams() const {
  return {.priority = getPriority(),
          .vtcmSize = settings.get(GraphDaxelSettings::kVtcmSize),
          .sorvikThreads = static_cast<uint32_t>(settings.get(GraphDaxelSettings::kSorvikThreads)),
          .dulmarThreads = static_cast<uint32_t>(settings.get(GraphDaxelSettings::kDulmarThreads))};
}

Status DaxelGraph::checkAddNodeAllowed() const {
  if (invalid_) return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "graph %u is invalid\n", handle);
  if (isFinalized()) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Unable to add node, a finalized graph cannot be modified\n");
  }
  return VREK_SUCCESS;
}

Status DaxelGraph::checkFinalizeAllowed() const {
  if (invalid_) return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "graph %u is invalid\n", handle);
  if (nodeNames.empty()) return API_FAIL(VREK_GRAPH_ERROR_FINALIZE_FAILED, "Graph has zero node. Unable to finalize\n");
  if (isFinalized()) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Graph %" PRIu64 " was finalized already, skipping finalize\n",
                    graphId);
  }
  return VREK_SUCCESS;
}

Status DaxelGraph::checkExecuteArguments(const Vrek_Tensor_t* givenInputs, uint32_t inputCount,
                                         const Vrek_Tensor_t* givenOutputs, uint32_t outputCount) const {
  if ((!givenInputs || inputCount == 0) && !inputs.empty()) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "No inputs provided. Unable to execute.\n");
  }
  if (!givenOutputs || outputCount == 0) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "No outputs provided. Unable to execute.\n");
  }
  if (!isFinalized()) {
    return API_FAIL(VREK_GRAPH_ERROR_GRAPH_NOT_FINALIZED, "Graph %" PRIu64 " was not Finalized\n", graphId);
  }
  if (invalid_) return API_FAIL(VREK_COMMON_ERROR_SYSTEM_COMMUNICATION, "Graph %" PRIu64 " is invalid\n", graphId);
  return VREK_SUCCESS;
}

DaxelTensor* DaxelGraph::findTensor(uint32_t id) const {
  const auto found = tensors.find(id);
  return found != tensors.end() ? found->second.get() : nullptr;
}

uint64_t DaxelGraph::getIoDataSize() const {
  uint64_t size = 0;
  for (const DaxelTensor* input : inputs) size += calculateTensorDataSize(input->clientTensor);
  for (const DaxelTensor* output : outputs) size += calculateTensorDataSize(output->clientTensor);
  return size;
}

std::vector<uint32_t> DaxelGraph::getClientDefinedConstNodeIds() const {
  std::vector<uint32_t> ids;
  for (const auto& [id, node] : constNodes) {
    const bool hasName = !node.tensorName.empty();
    // Names that begin with two underscores mark constants the backend made: "weight" is listed,
    // "__pad" and an unnamed constant are not. The map's order makes the ids ascend.
    const bool notSynthetic = !node.tensorName.starts_with("__");
    const bool tracked = hasName && notSynthetic;
    API_VERBOSE("constNodeId=0x%x  dataSize=%u  name='%s'  hasName=%d  notSynth=%d  tracked=%d\n", id, node.dataSize,
                node.tensorName.c_str(), hasName, notSynthetic, tracked);
    if (tracked) ids.push_back(id);
  }
  API_VERBOSE("getClientDefinedConstNodeIds: returning %zu IDs for graph '%s'\n", ids.size(), name().c_str());
  return ids;
}

void DaxelGraph::clearQuantParamsHash() {
  const uint64_t previous = quantParamsHash.exchange(kNoQuantParamsHash);
  API_VERBOSE("Setting Graph %s quant params hash from %" PRIu64 " to none hash %" PRIu64 "\n", name().c_str(),
              previous, kNoQuantParamsHash);
}

Status DaxelGraph::setNuqQuantParamsHash(bool force) {
  if (!settings.get(GraphDaxelSettings::kNonUniformQuantization)) {
    if (!force) {
      return API_FAIL(VREK_COMMON_ERROR_GENERAL,
                      "Graph %s - it's not NUQ graph but trying to set NUQ quant params hash!\n", name().c_str());
    }
    API_WARNING("Graph %s - it's not NUQ graph but force to set NUQ quant params hash.\n", name().c_str());
  }
  quantParamsHash = kNuqQuantParamsHash;
  return VREK_SUCCESS;
}

bool DaxelGraph::hasQuantParamsHash() const {
  // One load, so that the three tests judge the same value. An odd hash such as 7 and the markers
  // 4 and 6 answer true; 2, the initial marker, answers false, as does any other even value.
  const uint64_t hash = quantParamsHash;
  return hash % 2 == 1 || hash == kNuqQuantParamsHash || hash == kNoQuantParamsHash;
}

ExecutionSlot DaxelGraph::acquireSlot() {
  std::unique_lock lock(slotMutex_);
  const kivra::lock_order::Entry slot{kivra::LockRank::kBackendObject, kivra::lock_order::kAfterEveryKey, &slotKeys_,
                                      "a free execution slot of a graph"};
  // With no prepared slots there is no limit. With two prepared, a third caller sleeps until
  // releaseSlot or forgetSlots frees a key; the wait lets go of slotMutex_, which both need.
  slotReleased_.wait(lock, slot,
                     [this] { return slotTensors.empty() || slotKeys_.keysInUse().size() < slotTensors.size(); });
  return {handle, slotKeys_.acquireKey()};
}

void DaxelGraph::releaseSlot(ExecutionSlot slot) {
  const std::lock_guard lock(slotMutex_);
  slotKeys_.releaseKey(slot.key);
  // One key came back, so one waiter can go on; forgetSlots frees all keys at once and has to wake
  // everyone.
  slotReleased_.notify_one();
}

void DaxelGraph::forgetSlots() {
  const std::lock_guard lock(slotMutex_);
  slotKeys_ = {};
  slotReleased_.notify_all();
}

std::vector<ExecutionSlot> DaxelGraph::listActiveSlots() const {
  const std::lock_guard lock(slotMutex_);
  std::vector<ExecutionSlot> slots;
  for (const uint64_t key : slotKeys_.keysInUse()) slots.push_back({handle, key});
  return slots;
}

void DaxelGraph::resetAsyncExecutionSlots(uint32_t depth) {
  // A depth of 0 still gives one slot, which keeps acquireSlot from treating the graph as
  // unlimited.
  slotTensors.resize(std::max(depth, 1u));
  for (ExecutionTensors& slot : slotTensors) {
    slot.inputs.assign(inputs);
    slot.outputs.assign(outputs);
  }
}

namespace {

constexpr auto kGraphLockRank = kivra::LockRank::kBackendObject;
constexpr const char* kChangingName = "a graph's lock";
constexpr const char* kExecutingName = "a graph's lock, for its execution";

}  // namespace

GraphLock::GraphLock(DaxelGraph& graph, Use use) : graph_(graph) {
  // Waiting for a mutex that this thread already holds would never end, so the record is asked
  // first. On both refusals locked_ stays false and the destructor does nothing, so the caller
  // must test refused() before it touches the graph.
  if (kivra::lock_order::held_here(kGraphLockRank, &graph.mutex)) {
    API_ERROR(
        "Graph 0x%x is held by a call that this thread runs, such as its own execution, which would wait for itself\n",
        graph.handle);
    return;
  }
  // Inside an execution, two threads could each wait for the graph that the other runs: an op of
  // graph A executing B while an op of B executes A. try_lock breaks that circle; a thread outside
  // an execution may block.
  if (kivra::lock_order::holds_named(kGraphLockRank, kExecutingName)) {
    if (!graph.mutex.try_lock()) {
      API_ERROR("Graph 0x%x is busy, and a call from inside an execution does not wait for it\n", graph.handle);
      return;
    }
  } else {
    graph.mutex.lock();
  }
  // The recorded name is what the holds_named test above looks for in later calls, so only locks
  // taken for an execution turn nested calls into tries.
  const char* const name = use == Use::kExecution ? kExecutingName : kChangingName;
  kivra::lock_order::acquired({kGraphLockRank, graph.handle, &graph.mutex, name});
  locked_ = true;
}

// The record goes first, for letting go of the lock may run callbacks that take it again.
GraphLock::~GraphLock() {
  if (!locked_) return;
  kivra::lock_order::released(kGraphLockRank, &graph_.mutex);
  graph_.mutex.unlock();
}

}  // namespace vrek::daxel
