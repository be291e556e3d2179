// The multi-core road: the host sends the same packet to a queue on every core. It names the execute areas of all
// cores, and each core runs its own and replies on the same queue.
#include <array>

#include "platform/dsp_address.h"
#include "platform/lock_order.h"
#include "sim/status.h"
#include "skel/commands/handlers.h"
#include "skel/execute/graph_execute.h"
#include "skel/queues/queue_support.h"

namespace vrek::daxel::skel {
namespace {

constexpr Status kBadPacket = VREK_COMMON_ERROR_INVALID_ARGUMENT;
constexpr uint64_t kMaxCores = 8;
constexpr uint8_t kExecute = 1;

// The core count and the job id; for each of the three areas an address for every core, and a size; the execute flag.
struct Packet {
  static constexpr size_t kHeaderWords = 2;

  uint64_t coreCount() const { return words[0]; }
  uint32_t jobId() const { return static_cast<uint32_t>(words[1]); }
  uint64_t expectedWords() const { return startOfArea(3) + 1; }
  uint8_t executeFlag() const { return static_cast<uint8_t>(words[startOfArea(3)]); }
  ExecuteAreas areasOf(uint32_t core) const { return {area(0, core), area(1, core), area(2, core)}; }

  size_t startOfArea(size_t index) const { return kHeaderWords + index * (coreCount() + 1); }
  Area area(size_t index, uint32_t core) const {
    return areaAt(words[startOfArea(index) + core], words[startOfArea(index) + coreCount()]);
  }

  // A core's inputs area, which names its inference, from as much of a packet as was read, even one that does not fit.
  // Nothing when those words lack it, or when they hold the execute flag and it asks for no run.
  std::optional<Area> inputsOf(uint32_t core) const {
    const uint64_t wordsRead = std::min<uint64_t>(length / sizeof(uint64_t), words.size());
    if (wordsRead <= kHeaderWords || coreCount() >= wordsRead - kHeaderWords || core >= coreCount()) {
      return std::nullopt;
    }
    if (startOfArea(3) < wordsRead && executeFlag() != kExecute) return std::nullopt;
    return area(0, core);
  }

  std::array<uint64_t, 32> words{};
  uint32_t length = 0;
};

struct Reply {
  uint32_t jobId;
  uint32_t logicalCoreId;
  int32_t status = 0;
  uint8_t executeFlag = 0;
  uint8_t reserved[3] = {};
};
static_assert(sizeof(Reply) == 16);

class MultiCoreQueueRecord {
 public:
  MultiCoreQueueRecord(uint32_t logicalCoreId, uint32_t profileWord)
      : logicalCoreId_(logicalCoreId), profileWord_(profileWord) {}
  ~MultiCoreQueueRecord() { close(); }

  int import(uint64_t queueId) {
    const auto mcQueueCallback = [](dspqueue_t, int, void* context) noexcept {
      const kivra::lock_order::Deferring deferring;
      auto* self = static_cast<MultiCoreQueueRecord*>(context);
      const QueueClosing::Turn turn(self->closing_);
      self->drain();
    };
    return dspqueue_import(queueId, mcQueueCallback, nullptr, this, &queue_);
  }

  // By one command 51, so that the others find the queue closed. A close that fails gives it back.
  bool claim() { return !claimed_.exchange(true); }
  void unclaim() { claimed_ = false; }

  // Answers every packet that is left with kNotRun, and waits for the callback to finish what it is doing. Answers
  // the platform's result.
  int close() {
    if (queue_ == 0) return 0;
    if (!closing_.begin()) return API_FAIL(LIRPA_ERROR_BAD_STATE, "A queue cannot be closed from its own callback\n");
    answerWhatIsLeft<decltype(Packet::words)>(queue_, [&](const auto& words, uint32_t length, bool fits) {
      const Packet packet{.words = words, .length = length};
      return fits ? refuse(packet) : refuseUnfit(packet);
    });
    closing_.awaitCallback();
    const int error = dspqueueClose(queue_);
    if (error == 0) queue_ = 0;
    return error;
  }

 private:
  void drain() {
    for (;;) {
      Packet packet;
      const int error = readMessage(queue_, packet.words, &packet.length);
      if (!readSomething(error)) {
        if (error != DSPQUEUE_ERROR_WOULD_BLOCK && !closing_.closing()) {
          API_ERROR("DspQueue Read finish with err: 0x%x\n", error);
        }
        return;
      }
      if (error == kReadDoesNotFit) {
        refuseUnfit(packet);
        continue;
      }
      if (closing_.closing()) {
        refuse(packet);
        continue;
      }
      Reply reply{packet.jobId(), logicalCoreId_};
      reply.status = lowWord(withoutExceptions([&] { return serve(packet, reply.executeFlag); }));
      if (reply.status != 0) {
        API_ERROR("Failed to execute multiCore graph with err %u logicCoreID %u.\n", reply.status, logicalCoreId_);
      }
      send(reply);
    }
  }

  int refuse(const Packet& packet) {
    forgetAbortOf(packet);
    return send({packet.jobId(), logicalCoreId_, lowWord(kNotRun)});
  }

  int refuseUnfit(const Packet& packet) {
    forgetAbortOf(packet);
    return send({packet.jobId(), logicalCoreId_, lowWord(kDoesNotFit)});
  }

  // An inference whose packet is answered without a run takes the abort that named it along, since the host may use
  // the same id and suffix again once it has the answer, whatever the answer. The packet's other fields need not hold:
  // its inputs area is only read, and is resolved and checked as for a run.
  void forgetAbortOf(const Packet& packet) const {
    const std::optional<Area> area = packet.inputsOf(logicalCoreId_);
    if (!area) return;
    HeldBuffers buffers;
    const auto inputs = buffers.resolve(area->address, area->size, Access::Read);
    const auto header = inputs ? InputsHeader::read(*inputs) : std::nullopt;
    if (!header || !header->record.signalBound) return;
    const ExecuteRecord& record = header->record;
    if (const GraphPtr graph = getLoadedGraphTable().findForExecute(record.key())) {
      graph->inferences.forget({record.inferenceId, record.uidSuffix});
    }
  }

  Status refuseBadPacket(const Packet& packet, Status status) const {
    forgetAbortOf(packet);
    return status;
  }

  int send(const Reply& reply) {
    const int error = writeMessage(queue_, reply, closing_.flag());
    if (error) API_ERROR("Failed to send packet back with jobId %u with error 0x%x\n", reply.jobId, error);
    return error;
  }

  Status serve(const Packet& packet, uint8_t& executeFlag) const {
    if (packet.coreCount() > kMaxCores) {
      return refuseBadPacket(
          packet,
          API_FAIL(kBadPacket, "Invalid numCores %" PRIu64 " received, number of cores cannot be greater than 8.\n",
                   packet.coreCount()));
    }
    if (const size_t words = packet.length / sizeof(uint64_t); words != packet.expectedWords()) {
      return refuseBadPacket(
          packet,
          API_FAIL(kBadPacket, "DmaHandle buffer size mismatch! Calculated size: %" PRIu64 ", Passed-in size: %zu\n\n",
                   packet.expectedWords(), words));
    }
    executeFlag = packet.executeFlag();
    if (executeFlag != kExecute) {
      API_VERBOSE("Skipping execute as it is not execute packet\n");
      return VREK_SUCCESS;
    }
    if (logicalCoreId_ >= packet.coreCount()) {
      return API_FAIL(kBadPacket, "Packet has no areas for logicCoreID %u\n", logicalCoreId_);
    }
    return execute(
        {.areas = packet.areasOf(logicalCoreId_), .logicalCoreId = logicalCoreId_, .profileWord = profileWord_});
  }

  static Status execute(const ExecuteCall& call) {
    ExecuteRequest request;
    if (const Status status = resolveExecuteRequest(call.areas, call.logicalCoreId, request)) return status;
    const ExecuteRecord& record = request.header.record;
    if (!record.signalBound) {
      API_VERBOSE("Async Inference UID[%" PRIu64 ":%" PRIu64 "]: Execution started without signal\n", record.graphId,
                  record.inferenceId);
      return graphExecuteCall(call).status;
    }
    const GraphPtr graph = getLoadedGraphTable().findForExecute(record.key());
    if (!graph) return VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST;
    return executeAbortable(call, *graph, {record.inferenceId, record.uidSuffix}, record.graphId,
                            " <V> async Inference UID[%" PRIu64 ":%" PRIu64 "]: Execution timed out\n");
  }

  const uint32_t logicalCoreId_;
  const uint32_t profileWord_;
  dspqueue_t queue_ = 0;
  QueueClosing closing_;
  std::atomic<bool> claimed_ = false;
};

// By multi-core context id. No callback takes its lock, and no close holds it: a record stays in the table, shared,
// while its queue closes.
using MultiCoreQueueTable = Guarded<std::map<uint64_t, std::shared_ptr<MultiCoreQueueRecord>>>;

MultiCoreQueueTable& getMultiCoreQueueTable() { return roadState<MultiCoreQueueTable>(); }

}  // namespace

// Fields that the request lacks are 0.
Status importMultiCoreQueue(Command& command) {
  uint64_t contextId = 0;
  uint64_t queueId = 0;
  uint32_t unused = 0;
  uint32_t logicalCoreId = 0;
  uint32_t profileWord = 0;
  if (!command.read(contextId, queueId, unused, logicalCoreId, profileWord)) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Failed to read the multicore queue to import\n");
  }

  const auto table = getMultiCoreQueueTable().lock();
  const auto [entry, isNew] = table->try_emplace(contextId);
  if (!isNew) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Multicore context 0x%" PRIx64 " already has a queue\n", contextId);
  }
  entry->second = std::make_shared<MultiCoreQueueRecord>(logicalCoreId, profileWord);
  const int error = entry->second->import(queueId);
  if (error == 0) return VREK_SUCCESS;
  table->erase(entry);
  return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Get Error %u when import Queue\n", error);
}

Status closeMultiCoreQueue(Command& command) {
  uint64_t contextId = 0;
  if (!command.read(contextId)) return VREK_COMMON_ERROR_INVALID_ARGUMENT;

  std::shared_ptr<MultiCoreQueueRecord> record;
  {
    const auto table = getMultiCoreQueueTable().lock();
    const auto entry = table->find(contextId);
    if (entry != table->end() && entry->second->claim()) record = entry->second;
  }
  if (!record) {
    API_WARNING("Queue related to multicore context 0x%" PRIx64 " already closed\n", contextId);
    return VREK_COMMON_ERROR_GENERAL;
  }
  API_VERBOSE("Closing Queue related to multicore context 0x%" PRIx64 "\n", contextId);
  if (const int error = record->close()) {
    record->unclaim();
    return API_FAIL(VREK_COMMON_ERROR_GENERAL,
                    "Error 0x%x when closing Queue related to multicore context 0x%" PRIx64 "\n", error, contextId);
  }
  getMultiCoreQueueTable().lock()->erase(contextId);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel::skel
