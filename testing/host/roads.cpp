#include "testing/host/roads.h"

#include <atomic>
#include <stdexcept>

#include "formats/bytes.h"
#include "testing/host/requests.h"

namespace vrek::testing::host {
namespace {

constexpr size_t kPollingRecordSize = 56;
constexpr size_t kPollingStateOffset = 4;
constexpr size_t kPollingAreasOffset = 8;
constexpr size_t kPollingStatusOffset = 32;

ByteString narrow(const Areas& areas) {
  ByteString bytes;
  for (const Area& area : {areas.inputs, areas.inouts, areas.outputs}) {
    bytes.u32({static_cast<uint32_t>(area.address), static_cast<uint32_t>(area.size)});
  }
  return bytes;
}

std::vector<uint8_t> receive(sim::HostQueue& queue, size_t size) {
  std::optional<sim::Packet> packet = queue.read();
  if (!packet || packet->message.size() != size) throw std::runtime_error("the DSP did not reply");
  return std::move(packet->message);
}

uint32_t wordAt(std::span<const uint8_t> bytes, size_t offset) { return loadAt<uint32_t>(bytes, offset).value(); }

std::atomic_ref<uint32_t> stateIn(const MappedBuffer& record) {
  return std::atomic_ref(*reinterpret_cast<uint32_t*>(record.data() + kPollingStateOffset));
}

}  // namespace

PriorityQueue::PriorityQueue(uint32_t priority) {
  Request setup(FLAT_DATA_TYPE_DAXEL_ASYNC_EXECUTE_SETUP);
  setup.list({requests_.id()}).list({priority}).cells(responses_.id(), /*features*/ 0);
  require(run(setup), "setting up the queues");
}

PriorityQueue::~PriorityQueue() { run(Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_ASYNC_EXECUTE_SETUP)); }

ByteString PriorityQueue::message(const Areas& areas, const Inference& inference) {
  constexpr uint64_t kExecute = 1;
  ByteString head = ByteString().u64({kExecute, /*registry id, only echoed*/ 0, inference.id, /*priority*/ 0});
  return head.append(narrow(areas)).u32({/*VTCM timeout*/ 0}).u8({inference.suffix, inference.abortable});
}

PriorityQueue::Response PriorityQueue::response() {
  const std::vector<uint8_t> message = receive(responses_, 48);
  return {.inferenceId = loadAt<uint64_t>(message, 16).value(), .status = wordAt(message, 32)};
}

uint32_t PriorityQueue::execute(const Areas& areas) {
  post(areas, {});
  return response().status;
}

Polling::Polling(uint32_t priority) : record_(kPollingRecordSize) {
  setState(kReady);
  require(requestQueue(MOD_POLLING_INIT, priority, doorbell_.id(), record_.fd()), "starting to poll");
}

// The DSP has registered the record. Giving that up unmaps it too, so it is mapped once more for its owner to unmap.
Polling::~Polling() {
  run(Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_POLLING));
  uint64_t address = 0;
  mapBuffer(SharedMemoryOp::Map, record_.fd(), record_.size(), address);
  unmapBuffer(SharedMemoryOp::DeregisterAndUnmap, record_.fd(), record_.size(), address);
}

uint32_t Polling::execute(const Areas& areas) {
  std::ranges::copy(narrow(areas), record_.data() + kPollingAreasOffset);
  setState(kPosted);
  receive(doorbell_, sizeof(uint32_t));
  return wordAt(record_.bytes(), kPollingStatusOffset);
}

Polling::State Polling::state() const { return static_cast<State>(stateIn(record_).load()); }

void Polling::setState(State state) { stateIn(record_) = state; }

FastQueue::FastQueue(uint32_t priority, uint32_t pollWindowUs) : priority_(priority), pollWindowUs_(pollWindowUs) {
  require(requestQueue(MOD_DSPQ_IMPORT, priority, queue_.id()), "importing the fast queue");
}

FastQueue::~FastQueue() { requestQueue(MOD_DSPQ_CLOSE, priority_); }

ByteString FastQueue::message(uint32_t type, const Areas& areas, uint32_t tag) const {
  return ByteString().u32({type, pollWindowUs_}).append(narrow(areas)).u32({tag, 0});
}

void FastQueue::catchUp() {
  post(kHandshake);
  while (wordAt(receive(queue_, 8), 4) != tag_) continue;
}

uint32_t FastQueue::call(Type type, const Areas& areas) {
  post(type, areas);
  const std::vector<uint8_t> reply = receive(queue_, 8);
  if (wordAt(reply, 4) != tag_) throw std::runtime_error("the reply belongs to another request");
  return wordAt(reply, 0);
}

// Any id will do for the multi-core context, so the queue's own serves.
MultiCoreQueue::MultiCoreQueue(uint32_t coreId) {
  require(run(Request(FLAT_DATA_TYPE_MC_QUEUE_IMPORT).cells(queue_.id(), queue_.id(), 0, coreId, 0)),
          "importing a core's queue");
}

MultiCoreQueue::~MultiCoreQueue() { run(Request(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).cells(queue_.id())); }

ByteString MultiCoreQueue::packet(const std::vector<Areas>& cores, bool execute) {
  ByteString words = ByteString().u64({cores.size(), /*job id*/ 1});
  for (const auto area : {&Areas::inputs, &Areas::inouts, &Areas::outputs}) {
    for (const Areas& core : cores) words.u64({(core.*area).address});
    words.u64({(cores.front().*area).size});
  }
  return words.u64({execute});
}

uint32_t MultiCoreQueue::send(const ByteString& packet) {
  queue_.write({packet});
  return wordAt(receive(queue_, 16), 8);
}

}  // namespace vrek::testing::host
