// The asynchronous road: the host posts inferences to a queue for each priority, whose callback runs them one after
// another, and reads all their results from one response queue.
#include "backend/provider/offload_pool.h"
#include "platform/dsp_address.h"
#include "platform/dsp_queue.h"
#include "skel/commands/handlers.h"
#include "skel/execute/graph_execute.h"
#include "skel/queues/queue_support.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kBadRequest = VREK_COMMON_ERROR_INVALID_ARGUMENT;

enum class MessageType : uint32_t { Execute = 1, Offload = 2, Stop = 3, Response = 4 };

// Its words are packed, each as wide as its type.
struct Message {
  static constexpr uint64_t kSize = 64;

  uint32_t type = 0;
  uint64_t graphRegistryId = 0;
  uint64_t inferenceId = 0;
  uint32_t priority = 0;
  NarrowAreas areas;
  uint32_t vtcmRequestTimeout = 0;
  uint8_t uidSuffix = 0;
  uint8_t signalBound = 0;  // the host may abort it

  MessageType kind() const { return static_cast<MessageType>(type); }

  static bool fields(auto& wire, auto& self) {
    return wire(packed(self.type), Unread{4}, packed(self.graphRegistryId), packed(self.inferenceId),
                packed(self.priority), Unread{4}, self.areas, packed(self.vtcmRequestTimeout), packed(self.uidSuffix),
                packed(self.signalBound), Unread{2});
  }
};

struct Response {
  MessageType type = MessageType::Response;
  uint32_t reserved0 = 0;
  uint64_t graphRegistryId;
  uint64_t inferenceId;
  uint64_t reserved1 = 0;
  int64_t status;
  uint64_t elapsedUs;
};
static_assert(sizeof(Response) == 48);

struct SetupRequest {
  std::vector<uint64_t> queueIds;
  std::vector<int32_t> priorities;
  uint64_t responseQueueId = 0;
};

class AsyncQueueState {
 public:
  ~AsyncQueueState() { closeAsyncQueues(); }

  Status setUp(BinaryBuffer& cursor) {
    const std::lock_guard lock(setupMutex_);
    SetupRequest request;
    if (!readQueues(cursor, request) || !readFeatures(cursor)) return kBadRequest;
    if (request.queueIds.size() != request.priorities.size()) {
      return API_FAIL(kBadRequest, "Invalid arguments passed: %zu, %zu\n", request.queueIds.size(),
                      request.priorities.size());
    }
    // A refused setup leaves the response queue alone until it closes every queue.
    if (importPriorityQueues(request) && importResponseQueue(request.responseQueueId)) return VREK_SUCCESS;
    if (const Status status = closeAsyncQueues()) {
      API_ERROR("Failed to cleanup async execute setup: %d\n", lowWord(status));
    }
    return kBadRequest;
  }

  Status terminate() {
    const std::lock_guard lock(setupMutex_);
    return closeAsyncQueues();
  }

 private:
  struct AsyncPriorityQueue {
    DspQueue queue;
    DspQueueCallbacks callbacks;
  };

  static bool readQueues(BinaryBuffer& cursor, SetupRequest& request) {
    uint32_t count = 0;
    if (!cursor.readSize(count)) return API_FAIL(false, "Failed to read DspQueue size\n");
    if (!FieldReader(cursor).list(request.queueIds, count)) {
      return API_FAIL(false, "Failed to read %zu DspQueue Id\n", request.queueIds.size());
    }
    if (!cursor.readSize(count)) return API_FAIL(false, "Failed to read priority size\n");
    if (!FieldReader(cursor).list(request.priorities, count)) {
      return API_FAIL(false, "Failed to read %zu priority\n", request.priorities.size());
    }
    return readFields(cursor, request.responseQueueId) || API_FAIL(false, "Failed to read response queue Id\n");
  }

  // A feature is a name and a value, two fields each.
  bool readFeatures(BinaryBuffer& cursor) {
    uint32_t count = 0;
    if (!cursor.readSize(count)) return API_FAIL(false, "Failed to query num features\n");
    if (!cursor.holdsFields(uint64_t{2} * count)) {
      cursor.refuse();
      return API_FAIL(false, "Request holds no %u features\n", count);
    }
    for (; count > 0; --count) {
      uint32_t feature = 0;
      uint8_t value = 0;
      if (!readFields(cursor, feature)) return API_FAIL(false, "Failed to query feature name\n");
      if (!readFields(cursor, value)) return API_FAIL(false, "Failed to support for %u\n", feature);
      addFeature(feature, (value & 1) != 0);
    }
    return true;
  }

  // One feature is known, and changes nothing in this build. Its first value stays.
  void addFeature(uint32_t feature, bool value) {
    constexpr uint32_t kKnownFeature = 6;
    if (feature != kKnownFeature) return API_ERROR("Feature not found in the supported list for async execute\n");
    if (std::exchange(featureAdded_, true)) return;
    API_VERBOSE("Adding feature %u with value %s\n", feature, value ? "true" : "false");
  }

  bool importResponseQueue(uint64_t id) {
    if (id == 0) return true;
    DspQueue queue;
    if (const auto error = static_cast<int>(dspQueueImport(id, queue, nullptr))) {
      return API_FAIL(false, "Response dspqueue import failed: %d\n", error);
    }
    return closeResponseQueue(responseQueue_.exchange(queue.handle));
  }

  static bool closeResponseQueue(dspqueue_t queue) {
    const int error = queue != 0 ? static_cast<int>(dspQueueClose(queue)) : 0;
    return error == 0 || API_FAIL(false, "Response dspqueue close failed: %d\n", error);
  }

  bool importPriorityQueues(const SetupRequest& request) {
    for (size_t i = 0; i < request.priorities.size(); ++i) {
      const int32_t priority = request.priorities[i];
      const auto [entry, isNew] = priorityQueues_.try_emplace(priority);
      if (!isNew) return API_FAIL(false, "Dspqueue with priority %d already created\n", priority);
      AsyncPriorityQueue& record = entry->second;
      record.callbacks.onMessage = [this, &record, priority](DspQueueStatus, int) {
        withoutExceptions([&] { return asyncQueueCallback(record.queue.handle, priority); });
      };
      if (const auto error = static_cast<int>(dspQueueImport(request.queueIds[i], record.queue, &record.callbacks))) {
        return API_FAIL(false, "Dspqueue %zu import failed: %d\n", i, error);
      }
    }
    return true;
  }

  // The records stay, so a priority can be set up only once in the life of the process. Executions that have begun
  // end and are answered, each message that is left is answered with kNotRun, and a response that the host makes no
  // room for is given up, so that this never waits on the host.
  Status closeAsyncQueues() {
    Status status = VREK_SUCCESS;
    closing_ = true;
    for (auto& [priority, record] : priorityQueues_) {
      if (record.queue.handle == 0) continue;
      answerWhatIsLeft<Message>(record.queue.handle, [&](const Message& message, uint32_t, bool fits) {
        return static_cast<int>(refuse(message, fits ? kNotRun : kDoesNotFit, getTimeUs()));
      });
      if (const auto error = static_cast<int>(dspQueueClose(record.queue.handle))) {
        status = API_FAIL(VREK_COMMON_ERROR_GENERAL, "Dspqueue %d close failed: %d\n", priority, error);
      }
      record.queue.handle = 0;
    }
    const bool closed = closeResponseQueue(responseQueue_.exchange(0));
    closing_ = false;
    return closed ? status : VREK_COMMON_ERROR_GENERAL;
  }

  Status asyncQueueCallback(dspqueue_t queue, int32_t priority) {
    for (;;) {
      Message message{};
      const int read = readMessage(queue, message);
      const uint64_t receivedUs = getTimeUs();
      if (read == DSPQUEUE_ERROR_WOULD_BLOCK || (!readSomething(read) && closing_)) return VREK_SUCCESS;
      if (!readSomething(read)) {
        return API_FAIL(VREK_COMMON_ERROR_GENERAL, "dspQueueReadNoBlock failed %d\n",
                        static_cast<int>(mapDspQueueError(read)));
      }
      if (read == kReadDoesNotFit || closing_) {
        refuse(message, read == 0 ? kNotRun : kDoesNotFit, receivedUs);
        continue;
      }
      switch (message.kind()) {
        case MessageType::Execute:
          API_VERBOSE("Executing from callback thread\n");
          if (const Status status = executeAsyncInference(message, receivedUs)) {
            API_ERROR("Failed to execute async graph: %d\n", lowWord(status));
          }
          break;
        case MessageType::Offload:
          // No offload threads are started, so the host hears at once that this one will not run.
          API_VERBOSE("Offloading execution to worker thread\n");
          if (const Status status = addInferenceToOffloadPool(message.priority)) {
            API_ERROR("Failed to offload async graph execution: %d\n", lowWord(status));
            answerUnrun(message, status, receivedUs);
          }
          break;
        case MessageType::Stop:
          API_VERBOSE("%d priority thread exit requested\n", priority);
          return VREK_SUCCESS;
        default:
          return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Invalid message type received %d\n",
                          static_cast<int>(message.type));
      }
    }
  }

  Status executeAsyncInference(const Message& message, uint64_t receivedUs) {
    ExecuteCall call{.areas = message.areas.widened()};
    if (message.signalBound) {
      if (call.areas.inputs.address == 0) return kBadRequest;
      // The message's VTCM request timeout takes the place of the execute record's.
      call.vtcmRequestTimeout = message.vtcmRequestTimeout;
      call.abortable =
          AbortableRun{.named = Inference(message.inferenceId, message.uidSuffix),
                       .graphNumber = message.graphRegistryId,
                       .skippedLine = " <V>  ASYNC INFERENCE UID[%" PRIu64 ":%" PRIu64 "]: EXECUTION TIMED OUT\n"};
    }
    const Status status = graphExecuteCall(call).status;
    respond(message, status, receivedUs);
    return status;
  }

  // Of what would have run. Other messages have no response.
  DspQueueStatus refuse(const Message& message, Status status, uint64_t receivedUs) {
    if (message.kind() != MessageType::Execute && message.kind() != MessageType::Offload) return DspQueueStatus::Ok;
    return answerUnrun(message, status, receivedUs);
  }

  // An inference that is answered without having run takes the abort that named it along, since the host may use the
  // same id and suffix again.
  DspQueueStatus answerUnrun(const Message& message, Status status, uint64_t receivedUs) {
    if (message.signalBound) {
      const std::optional<ExecuteRecord> record = readExecuteRecord(message.areas.widened().inputs);
      const GraphPtr graph = record ? getLoadedGraphTable().find(keyOf(*record)) : nullptr;
      if (graph) graph->inferences.forget({message.inferenceId, message.uidSuffix});
    }
    return respond(message, status, receivedUs);
  }

  DspQueueStatus respond(const Message& message, Status status, uint64_t receivedUs) {
    const Response response{.graphRegistryId = message.graphRegistryId,
                            .inferenceId = message.inferenceId,
                            .status = lowWord(status),
                            .elapsedUs = elapsedTimeUs(getTimeUs(), receivedUs)};
    const DspQueueStatus written = dspQueueWriteWhileOpen(responseQueue_, bytesOf(response), closing_);
    if (written != DspQueueStatus::Ok) API_ERROR("Dspqueue reponse failed: %d\n", static_cast<int>(written));
    return written;
  }

  DspMutex setupMutex_;  // never taken by a callback
  std::map<int32_t, AsyncPriorityQueue> priorityQueues_;
  bool featureAdded_ = false;
  std::atomic<dspqueue_t> responseQueue_ = 0;
  std::atomic<bool> closing_ = false;
};

}  // namespace

Status asyncExecuteSetup(Command& command) { return roadState<AsyncQueueState>().setUp(command.request); }

Status terminateAsyncExecuteSetup(Command&) { return roadState<AsyncQueueState>().terminate(); }

}  // namespace vrek::daxel::skel
