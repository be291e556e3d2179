#include "skel/queues/fast_queue.h"

#include "backend/profile/flat_records.h"
#include "backend/provider/provider.h"
#include "platform/dsp_address.h"
#include "platform/lock_order.h"
#include "platform/sync.h"
#include "skel/commands/handlers.h"
#include "skel/execute/vtcm_release.h"
#include "skel/queues/queue_support.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kFailure = VREK_COMMON_ERROR_GENERAL;

enum class MessageType : uint32_t {
  Execute = 1,
  ExecuteLast = 2,  // of a burst
  StopPolling = 3,
  Handshake = 4,
  LoadContext = 5,
  ApplyPatch = 6,
};

// Its words are packed, 4 bytes each.
struct Message {
  static constexpr uint64_t kSize = 40;

  uint32_t type = 0;
  uint32_t pollWindowUs = 0;
  NarrowAreas areas;  // a command's request takes the place of the inputs, and its results that of the in/out area
  uint32_t tag = 0;

  MessageType kind() const { return static_cast<MessageType>(type); }

  static bool fields(auto& wire, auto& self) {
    return wire(packed(self.type), packed(self.pollWindowUs), self.areas, packed(self.tag), Unread{4});
  }
};

struct Reply {
  int32_t status;
  uint32_t tag;
};

// Empty unless all of it is mapped.
MutableBytes bytesAt(HeldBuffers& buffers, uint32_t address, uint64_t size, Access access = Access::ReadWrite) {
  return buffers.resolve(address, size, access).value_or(MutableBytes());
}

// The message gives no size for a load's profile record, so the record's own capacity must. It is read once, here,
// from its header, and then stands for the whole of it.
ReadProfile readLoadProfile(HeldBuffers& buffers, uint32_t address) {
  MutableBytes header = bytesAt(buffers, address, sizeof(ProfileInitHeader));
  if (header.empty()) header = bytesAt(buffers, address, sizeof(FlatProfilePrefix));
  ReadProfile read;
  read.status = readFlatProfile(HostWords(header, address), FlatProfileKind::Init, read.profile);
  if (read.status || !read.profile.attached()) return read;
  const uint64_t size = sizeof(ProfileInitHeader) + uint64_t{read.profile.graphCapacity} * sizeof(uint64_t);
  const MutableBytes record = bytesAt(buffers, address, size);
  if (record.empty()) {
    read.status =
        API_FAIL(VREK_PROFILE_ERROR_INVALID_HANDLE, "The profile record of %" PRIu64 " B is not mapped\n", size);
  }
  read.profile.words = HostWords(record, address);
  return read;
}

Status runCommand(Handler handler, const CommandAreas& areas) {
  const auto bundle = DaxelProvider::getInstance().getBundle();
  if (!bundle) return API_FAIL(kFailure, "provider isn't initialized\n");
  invalidateOrWarn(areas.request, "inputsConst");
  Command command(*bundle, areas);
  return runHandler(handler, command);
}

class DspQueuePollingCtx {
 public:
  ~DspQueuePollingCtx() { close(); }

  bool import(uint64_t queueId) {
    const auto fastIpcQueueCallback = [](dspqueue_t, int, void* context) noexcept {
      const kivra::lock_order::Deferring deferring;
      auto* self = static_cast<DspQueuePollingCtx*>(context);
      const QueueClosing::Turn turn(self->closing_);
      self->poll();
      self->drain();
    };
    const int error = dspqueue_import(queueId, fastIpcQueueCallback, nullptr, this, &queue_);
    if (error != 0) return API_FAIL(false, "Failed to import DspQueue on DSP, %d\n", error);
    queueId_ = queueId;
    return true;
  }

  uint64_t queueId() const { return queueId_; }

  // Answers every request that is left with kNotRun, and waits for the callback to finish what it is doing.
  bool close() {
    if (queue_ == 0) return true;
    if (!closing_.begin()) return API_FAIL(false, "A DspQueue cannot be closed from its own callback\n");
    answerWhatIsLeft<Message>(queue_, [&](const Message& message, uint32_t, bool fits) {
      return refuse(message, fits ? kNotRun : kDoesNotFit);
    });
    closing_.awaitCallback();
    const int error = dspqueueClose(queue_);
    queue_ = 0;
    return error == 0 || API_FAIL(false, "Failed to close DspQueue on DSP, %d\n", error);
  }

  bool pendingRelease() const { return pendingRelease_; }

 private:
  void poll() {
    uint64_t lastActivityUs = getTimeUs();
    while (!closing_.closing()) {
      Message message{};
      const int error = readMessage(queue_, message);
      if (error == 0) {
        if (!handleFastIpcMessage(message)) return;
        lastActivityUs = getTimeUs();
      } else if (error == kReadDoesNotFit) {
        refuse(message, kDoesNotFit);
        return;
      } else if (error == DSPQUEUE_ERROR_WOULD_BLOCK) {
        if (elapsedTimeUs(getTimeUs(), lastActivityUs) >= pollWindowUs_) return;
        // For the host, which holds nothing of the library's.
        const kivra::Polling polling({kivra::LockRank::kLeaf, 0, &queue_, "a message from the host"});
        polling.pause();
      } else {
        if (!closing_.closing()) API_ERROR("dspqueue_read_noblock failed with err: %d\n", error);
        return;
      }
    }
  }

  void drain() {
    Message message{};
    int error = 0;
    while (readSomething(error = readMessage(queue_, message))) {
      if (error == kReadDoesNotFit) {
        refuse(std::exchange(message, {}), kDoesNotFit);
        continue;
      }
      API_VERBOSE("Found additional packet in queue during drain, processing before exit\n");
      handleFastIpcMessage(std::exchange(message, {}));
    }
    if (error != DSPQUEUE_ERROR_WOULD_BLOCK && !closing_.closing()) {
      API_ERROR("dspqueue_read_noblock failed during drain: %d\n", error);
    }
  }

  // Answers whether more messages of the same burst are to be waited for.
  bool handleFastIpcMessage(const Message& message) {
    const auto succeeded = [](bool success, const char* step) {
      return success || API_FAIL(false, "%s failed with status %d\n", step, lowWord(kFailure));
    };
    if (closing_.closing()) {
      refuse(message);
      return false;
    }
    switch (message.kind()) {
      case MessageType::Execute:
      case MessageType::ExecuteLast:
        return succeeded(dspqueueCbExecute(message), "dspqueueCbExecute") && message.kind() == MessageType::Execute;
      case MessageType::StopPolling:
        pollWindowUs_ = 0;
        break;
      case MessageType::Handshake:
        if (const int error = reply(message, VREK_SUCCESS)) {
          API_ERROR("DspQueue write failed in handshake, err: %d\n", error);
        }
        break;
      case MessageType::LoadContext:
        succeeded(dspqueueCbDeserializeContext(message), "dspqueueCbDeserializeContext");
        break;
      case MessageType::ApplyPatch:
        succeeded(dspqueueCbApplyPatch(message), "dspqueueCbApplyPatch");
        break;
      default:
        API_ERROR("Invalid DspQueue message type received, type: %u\n", message.type);
    }
    return false;
  }

  // What a closing queue answers, and any queue for a message that does not fit, where the message would have had a
  // reply.
  int refuse(const Message& message, Status status = kNotRun) {
    switch (message.kind()) {
      case MessageType::Execute:
      case MessageType::ExecuteLast:
      case MessageType::Handshake:
      case MessageType::LoadContext:
      case MessageType::ApplyPatch:
        return reply(message, status);
      default:
        return 0;
    }
  }

  // The host hears of the result before VTCM is seen to, and of a failure there only with its next execution. An
  // execution that found no graph has nothing to give back.
  bool dspqueueCbExecute(const Message& message) {
    pollWindowUs_ = message.pollWindowUs;
    if (std::exchange(pendingRelease_, false)) {
      API_ERROR("Resource release failed for previous inference\n");
      return reply(message, kFailure) == 0;
    }

    const ExecuteResult result =
        graphExecuteCall({.areas = message.areas.widened(), .releaseOutside = true, .handover = &handover_});
    if (result.status) API_ERROR("Graph execution failed, err: %d\n", lowWord(result.status));
    // A refusal is told as it is too, as a request that the host must mend rather than try again.
    const bool toldAsItIs = result.status == VREK_SUCCESS || result.status == VREK_GRAPH_ERROR_ABORTED ||
                            result.status == VREK_COMMON_ERROR_INVALID_ARGUMENT;
    const int writeError = reply(message, toldAsItIs ? result.status : kFailure);
    if (writeError) API_ERROR("DspQueue write failed, err: %d\n", writeError);

    if (!result.graph) {
      API_ERROR("morletGraph is nullptr before releasing Morlet resources\n");
      return false;
    }
    pendingRelease_ = !settleVtcm(result, "");
    return result.status == VREK_SUCCESS && !writeError && !pendingRelease_;
  }

  bool dspqueueCbDeserializeContext(const Message& message) {
    const auto [request, profile, unused] = message.areas;
    HeldBuffers buffers;
    const ReadProfile read = readLoadProfile(buffers, profile.address);
    const Status status = runCommand(contextFromBin, {.request = bytesAt(buffers, request.address, request.size),
                                                      .requestAddress = request.address,
                                                      .inoutsAddress = profile.address,
                                                      .inoutsRead = &read});
    buffers.release();
    return replyToCommand(message, status, __func__, "contextFromBin");
  }

  bool dspqueueCbApplyPatch(const Message& message) {
    const auto [request, response, unused] = message.areas;
    HeldBuffers buffers;
    const Status status =
        runCommand(graphApplyPatch, {.request = bytesAt(buffers, request.address, request.size, Access::Read),
                                     .outputs = bytesAt(buffers, response.address, response.size),
                                     .requestAddress = request.address});
    buffers.release();
    return replyToCommand(message, status, __func__, "graphApplyPatch");
  }

  bool replyToCommand(const Message& message, Status status, const char* step, const char* command) {
    if (status) API_ERROR("%s: %s failed with err %d\n", step, command, lowWord(status));
    const int error = reply(message, status);
    if (error) API_ERROR("%s: dspqueue_write failed with err %d\n", step, error);
    return !status && !error;
  }

  int reply(const Message& message, Status status) {
    return writeMessage(queue_, Reply{lowWord(status), message.tag}, closing_.flag());
  }

  dspqueue_t queue_ = 0;
  uint64_t queueId_ = 0;
  QueueClosing closing_;

  // The callback's own, until the queue is closed.
  uint32_t pollWindowUs_ = 0;
  bool pendingRelease_ = false;
  VtcmHandover handover_;
};

// The table's lock is never held while a queue is closed.
using FastIpcQueueTable = Guarded<std::map<int32_t, std::unique_ptr<DspQueuePollingCtx>>>;  // by priority

FastIpcQueueTable& getFastIpcQueueTable() { return roadState<FastIpcQueueTable>(); }

// Logs what the closed queue leaves unsettled.
bool closeQueue(DspQueuePollingCtx& queue) {
  const bool closed = queue.close();
  if (!closed) API_ERROR("Failed to close DspQueue on skel. err: %d\n", lowWord(kFailure));
  if (queue.pendingRelease()) {
    return API_FAIL(false, "Resource was not successfully released by the dspqueue thread\n");
  }
  return closed;
}

}  // namespace

// A second queue for a priority replaces the first, whose requests are answered as at a close. The same queue again
// is already served.
Status importFastIpcQueue(uint64_t queueId, int32_t priority) {
  auto queue = std::make_unique<DspQueuePollingCtx>();
  {
    const auto table = getFastIpcQueueTable().lock();
    const auto entry = table->find(priority);
    if (entry != table->end()) {
      API_WARNING("DspQueue import has already been called for this priority, %d\n", priority);
      if (entry->second->queueId() == queueId) return VREK_SUCCESS;
    }
    if (!queue->import(queueId)) {
      return API_FAIL(kFailure, "Failed to import DspQueue for %d priority, err: %d\n", priority, lowWord(kFailure));
    }
    if (entry == table->end()) {
      table->emplace(priority, std::move(queue));
      return VREK_SUCCESS;
    }
    API_VERBOSE("DspQueue of priority %d replaced\n", priority);
    std::swap(entry->second, queue);
  }
  closeQueue(*queue);
  return VREK_SUCCESS;
}

Status closeFastIpcQueue(int32_t priority) {
  const auto entry = getFastIpcQueueTable().lock()->extract(priority);
  if (!entry) {
    API_WARNING("DspQueue has already been closed for this priority, %d\n", priority);
    return VREK_SUCCESS;
  }
  return closeQueue(*entry.mapped()) ? VREK_SUCCESS : kFailure;
}

}  // namespace vrek::daxel::skel
