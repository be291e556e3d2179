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
constexpr uint64_t kMaxPacketWords = 32;

// The words that open a packet. A packet of too many cores still names the inputs area of each, as far as it holds
// them.
struct PacketHead {
  uint64_t coreCount = 0;
  uint32_t jobId = 0;

  static bool fields(auto& wire, auto& self) { return wire(asCount(self.coreCount), self.jobId); }
};

// One of the three areas: an address for every core, and the size that they all have.
struct PacketAreas {
  std::vector<WindowValue> addresses;  // by core
  uint64_t size = 0;
};

// The core count and the job id; for each of the three areas an address for every core, and a size; the execute flag.
// The fields are read in turn, so that a packet that is refused still names as much as it holds before the field
// that refuses it.
struct Packet {
  static uint64_t wordsFor(uint64_t coreCount) { return 3 * coreCount + 6; }

  using Words = std::array<uint64_t, kMaxPacketWords>;

  Packet(const Words& read, uint32_t readLength) : length(readLength) {
    const HostWords words(MutableBytes(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(read.data())),
                                       std::min<uint64_t>(length, sizeof read)));
    BinaryBuffer cursor = words.cursorAt(0);
    FieldReader reader(cursor);
    const auto readAreas = [&](PacketAreas& areas) {
      return reader.list(areas.addresses, head.coreCount) && reader(asLength(areas.size));
    };
    hasHead = reader(head);
    hasInputs = hasHead && readAreas(inputs);
    hasFlag = hasInputs && readAreas(inouts) && readAreas(outputs) && reader(execute);
    outcome = HostWords::outcomeOf(cursor, hasFlag);
    // A job id that its field cannot hold is answered by its low word, the only one that a reply can carry.
    if (!hasHead) words.read(sizeof(uint64_t), packed(head.jobId));
  }

  ExecuteAreas areasOf(uint32_t core) const {
    const auto area = [&](const PacketAreas& areas) { return Area{areas.addresses.at(core).value, areas.size}; };
    return {area(inputs), area(inouts), area(outputs)};
  }

  // A core's inputs area, which names its inference, from as much of a packet as was read, even one that does not fit.
  // Nothing when those words lack it, or when they hold the execute flag and it asks for no run.
  std::optional<Area> inputsOf(uint32_t core) const {
    if (!hasInputs || core >= head.coreCount || (hasFlag && !execute)) return std::nullopt;
    return Area{inputs.addresses[core].value, inputs.size};
  }

  uint32_t length;
  PacketHead head;
  PacketAreas inputs;
  PacketAreas inouts;
  PacketAreas outputs;
  bool execute = false;
  bool hasHead = false;
  bool hasInputs = false;
  bool hasFlag = false;
  ReadOutcome outcome = ReadOutcome::Short;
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
    answerWhatIsLeft<Packet::Words>(queue_, [&](const Packet::Words& words, uint32_t length, bool fits) {
      const Packet packet(words, length);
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
      Packet::Words words{};
      uint32_t length = 0;
      const int error = readMessage(queue_, words, &length);
      if (!readSomething(error)) {
        if (error != DSPQUEUE_ERROR_WOULD_BLOCK && !closing_.closing()) {
          API_ERROR("DspQueue Read finish with err: 0x%x\n", error);
        }
        return;
      }
      const Packet packet(words, length);
      if (error == kReadDoesNotFit) {
        refuseUnfit(packet);
        continue;
      }
      if (closing_.closing()) {
        refuse(packet);
        continue;
      }
      Reply reply{packet.head.jobId, logicalCoreId_};
      reply.status = lowWord(withoutExceptions([&] { return serve(packet, reply.executeFlag); }));
      if (reply.status != 0) {
        API_ERROR("Failed to execute multiCore graph with err %u logicCoreID %u.\n", reply.status, logicalCoreId_);
      }
      send(reply);
    }
  }

  int refuse(const Packet& packet) {
    forgetAbortOf(packet);
    return send({packet.head.jobId, logicalCoreId_, lowWord(kNotRun)});
  }

  int refuseUnfit(const Packet& packet) {
    forgetAbortOf(packet);
    return send({packet.head.jobId, logicalCoreId_, lowWord(kDoesNotFit)});
  }

  // An inference whose packet is answered without a run takes the abort that named it along, since the host may use
  // the same id and suffix again once it has the answer, whatever the answer. The packet's other fields need not hold:
  // its inputs area is only read, and is resolved and checked as for a run.
  void forgetAbortOf(const Packet& packet) const {
    const std::optional<Area> area = packet.inputsOf(logicalCoreId_);
    const std::optional<ExecuteRecord> record = area ? readExecuteRecord(*area) : std::nullopt;
    if (!record || !record->signalBound) return;
    if (const GraphPtr graph = getLoadedGraphTable().findForExecute(keyOf(*record))) {
      graph->inferences.forget({record->inferenceId, record->uidSuffix});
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
    if (packet.hasHead && packet.head.coreCount > kMostExecuteCores) {
      return refuseBadPacket(
          packet,
          API_FAIL(kBadPacket, "Invalid numCores %" PRIu64 " received, number of cores cannot be greater than 8.\n",
                   packet.head.coreCount));
    }
    const size_t words = packet.length / sizeof(uint64_t);
    if (const uint64_t expected = Packet::wordsFor(packet.head.coreCount); !packet.hasHead || words != expected) {
      return refuseBadPacket(
          packet,
          API_FAIL(kBadPacket, "DmaHandle buffer size mismatch! Calculated size: %" PRIu64 ", Passed-in size: %zu\n\n",
                   expected, words));
    }
    if (packet.outcome != ReadOutcome::Read) {
      return refuseBadPacket(packet, API_FAIL(kBadPacket, "Packet holds a field that is out of its range\n"));
    }
    executeFlag = packet.execute;
    if (!packet.execute) {
      API_VERBOSE("Skipping execute as it is not execute packet\n");
      return VREK_SUCCESS;
    }
    if (logicalCoreId_ >= packet.head.coreCount) {
      return API_FAIL(kBadPacket, "Packet has no areas for logicCoreID %u\n", logicalCoreId_);
    }
    return graphExecuteCall({.areas = packet.areasOf(logicalCoreId_),
                             .abortable = AbortableRun{.skippedLine = " <V> async Inference UID[%" PRIu64 ":%" PRIu64
                                                                      "]: Execution timed out\n"},
                             .logicalCoreId = logicalCoreId_,
                             .profileWord = profileWord_})
        .status;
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
