/*
 * Sends executions to the DSP by four roads: queues with priorities, a polled record in shared
 * memory, a fast queue and a queue per core. Each class announces its queue or record to the DSP
 * in its constructor and gives it up in its destructor. The queue roads match replies by an id or
 * tag in a message of fixed size, while polling waits for a doorbell and reads the status from the
 * record.
 */
#include "testing/host/roads.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "formats/bytes.h"
#include "testing/host/requests.h"

namespace vrek::testing::host {
namespace {

// The three areas take 8 bytes each from offset 8 on, so they end at 32, where the status begins.
constexpr size_t kPollingRecordSize = 56;
constexpr size_t kPollingStateOffset = 4;
constexpr size_t kPollingAreasOffset = 8;
constexpr size_t kPollingStatusOffset = 32;

// Addresses and sizes are cut to 32 bits, which gives 24 bytes in all. The multi-core packet does
// not use this form, as its words have 64 bits.
ByteString narrow(const Areas& areas) {
  ByteString bytes;
  for (const Area& area : {areas.inputs, areas.inouts, areas.outputs}) {
    bytes.u32({static_cast<uint32_t>(area.address), static_cast<uint32_t>(area.size)});
  }
  return bytes;
}

// A timeout is an ordinary outcome and gives no value. A message of another size means that the
// two sides disagree about the format, so it throws.
std::optional<std::vector<uint8_t>> tryReceive(sim::HostQueue& queue, size_t size, uint32_t timeoutUs) {
  std::optional<sim::Packet> packet = queue.read(timeoutUs);
  if (!packet) return std::nullopt;
  if (packet->message.size() != size) throw std::runtime_error("the DSP replied with a message of the wrong size");
  return std::move(packet->message);
}

std::vector<uint8_t> receive(sim::HostQueue& queue, size_t size) {
  std::optional<std::vector<uint8_t>> message = tryReceive(queue, size, sim::HostQueue::kDefaultTimeoutUs);
  if (!message) throw std::runtime_error("the DSP did not reply");
  return std::move(*message);
}

uint32_t wordAt(std::span<const uint8_t> bytes, size_t offset) { return loadAt<uint32_t>(bytes, offset).value(); }

// Of a reply whose id is a word at `idOffset` and whose status is at `statusOffset`.
std::optional<Reply> tryReply(sim::HostQueue& queue, size_t size, size_t idOffset, size_t statusOffset,
                              uint32_t timeoutUs) {
  const std::optional<std::vector<uint8_t>> message = tryReceive(queue, size, timeoutUs);
  if (!message) return std::nullopt;
  return Reply{wordAt(*message, idOffset), wordAt(*message, statusOffset)};
}

// Once.
uint32_t closeOnce(bool& open, std::span<const uint8_t> request) {
  // The flag is cleared before the request runs, so a failed close is not tried again. Later
  // calls, such as the one from a destructor after an explicit close, send nothing and return 0.
  return std::exchange(open, false) ? run(request) : 0;
}

// The DSP polls this word while the host writes it, so both setting and reading it go through an
// atomic.
std::atomic_ref<uint32_t> stateIn(const MappedBuffer& record) {
  return std::atomic_ref(*reinterpret_cast<uint32_t*>(record.data() + kPollingStateOffset));
}

}  // namespace

PriorityQueue::PriorityQueue(const std::vector<uint32_t>& priorities, size_t responseCapacity)
    : responses_(responseCapacity) {
  std::vector<uint64_t> ids;
  // One request queue is made per priority, and the two lists in the setup are paired by position.
  // All of them share a single response queue.
  for (size_t i = 0; i < priorities.size(); ++i) ids.push_back(requests_.emplace_back().id());
  Request setup(FLAT_DATA_TYPE_DAXEL_ASYNC_EXECUTE_SETUP);
  setup.list(ids).list({priorities.begin(), priorities.end()}).cells(responses_.id(), /*features*/ 0);
  require(run(setup), "setting up the queues");
}

PriorityQueue::~PriorityQueue() { close(); }

uint32_t PriorityQueue::close() {
  return closeOnce(open_, Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_ASYNC_EXECUTE_SETUP));
}

// The head takes 32 bytes, the areas 24, the timeout 4 and the two flags 2, so a message has 62
// bytes.
ByteString PriorityQueue::message(const Areas& areas, const Inference& inference, uint64_t type) {
  ByteString head = ByteString().u64({type, inference.registryId, inference.id, /*priority*/ 0});
  return head.append(narrow(areas)).u32({/*VTCM timeout*/ 0}).u8({inference.suffix, inference.abortable});
}

PriorityQueue::Response PriorityQueue::response() {
  const std::optional<Reply> reply = nextReply();
  if (!reply) throw std::runtime_error("the DSP did not reply");
  return *reply;
}

std::optional<Reply> PriorityQueue::nextReply(uint32_t timeoutUs) {
  const std::optional<std::vector<uint8_t>> message = tryReceive(responses_, 48, timeoutUs);
  if (!message) return std::nullopt;
  // The 48 bytes hold the registry id at 8, the inference id at 16 and the status at 32.
  return Reply{.id = loadAt<uint64_t>(*message, 16).value(),
               .status = wordAt(*message, 32),
               .registryId = loadAt<uint64_t>(*message, 8).value()};
}

uint32_t PriorityQueue::execute(const Areas& areas) {
  // The next response is taken without a look at its id, so no earlier request may still be
  // waiting for its reply.
  post(areas, {});
  return response().status;
}

Polling::Polling(uint32_t priority) : priority_(priority), record_(kPollingRecordSize) {
  // The state is set before the DSP learns of the record, so that its first look finds a defined
  // value.
  setState(kReady);
  require(start(), "starting to poll");
}

uint32_t Polling::start() { return requestQueue(MOD_POLLING_INIT, priority_, doorbell_.id(), record_.fd()); }

// The DSP has registered the record. Giving that up unmaps it too, so it is mapped once more for its owner to unmap.
Polling::~Polling() {
  // Polling is ended first, so that the record is not taken away while the DSP still reads it.
  run(Request(FLAT_DATA_TYPE_DAXEL_TERMINATE_POLLING));
  uint64_t address = 0;
  mapBuffer(SharedMemoryOp::Map, record_.fd(), record_.size(), address);
  unmapBuffer(SharedMemoryOp::DeregisterAndUnmap, record_.fd(), record_.size(), address);
}

// Has to come before the post that is to use these areas. They stay in the record, so further
// posts can run them again.
void Polling::place(const Areas& areas) { std::ranges::copy(narrow(areas), record_.data() + kPollingAreasOffset); }

uint32_t Polling::post() {
  // The store is sequentially consistent, so a poller that sees the new state also sees the areas
  // written before it. The status is read only after the doorbell, since until then it may be that
  // of an earlier post.
  setState(kPosted);
  receive(doorbell_, sizeof(uint32_t));
  return wordAt(record_.bytes(), kPollingStatusOffset);
}

Polling::State Polling::state() const { return static_cast<State>(stateIn(record_).load()); }

void Polling::setState(State state) { stateIn(record_) = state; }

FastQueue::FastQueue(uint32_t priority, uint32_t pollWindowUs) : priority_(priority), pollWindowUs_(pollWindowUs) {
  require(requestQueue(MOD_DSPQ_IMPORT, priority, queue_.id()), "importing the fast queue");
}

FastQueue::~FastQueue() { close(); }

uint32_t FastQueue::close() { return std::exchange(open_, false) ? requestQueue(MOD_DSPQ_CLOSE, priority_) : 0; }

std::optional<Reply> FastQueue::nextReply(uint32_t timeoutUs) { return tryReply(queue_, 8, 4, 0, timeoutUs); }

// Two words, 24 bytes of areas, the tag and a zero make 40 bytes.
ByteString FastQueue::message(uint32_t type, const Areas& areas, uint32_t tag) const {
  return ByteString().u32({type, pollWindowUs_}).append(narrow(areas)).u32({tag, 0});
}

// Drops the replies to older requests until the one to the handshake arrives, so that a call can
// follow on an empty queue. If that reply never comes, the receive throws and ends the loop.
void FastQueue::catchUp() {
  post(kHandshake);
  while (wordAt(receive(queue_, 8), 4) != tag_) continue;
}

uint32_t FastQueue::call(Type type, const Areas& areas) {
  post(type, areas);
  const std::vector<uint8_t> reply = receive(queue_, 8);
  // The first reply must be the one to this request. After a request whose reply was not read,
  // catch up before calling.
  if (wordAt(reply, 4) != tag_) throw std::runtime_error("the reply belongs to another request");
  return wordAt(reply, 0);
}

// Any id will do for the multi-core context, so the queue's own serves.
MultiCoreQueue::MultiCoreQueue(uint32_t coreId) {
  require(run(Request(FLAT_DATA_TYPE_MC_QUEUE_IMPORT).cells(queue_.id(), queue_.id(), 0, coreId, 0)),
          "importing a core's queue");
}

MultiCoreQueue::~MultiCoreQueue() { close(); }

uint32_t MultiCoreQueue::close() { return closeOnce(open_, Request(FLAT_DATA_TYPE_MC_QUEUE_CLOSE).cells(queue_.id())); }

std::optional<Reply> MultiCoreQueue::nextReply(uint32_t timeoutUs) { return tryReply(queue_, 16, 0, 8, timeoutUs); }

// Two cores give 2 + 3 * (2 + 1) + 1 = 12 words: for each kind of area an address per core, then
// one size. The size is that of the first core, so the areas of all cores must be equally large,
// and the list must not be empty.
ByteString MultiCoreQueue::packet(const std::vector<Areas>& cores, bool execute, uint32_t jobId) {
  ByteString words = ByteString().u64({cores.size(), jobId});
  for (const auto area : {&Areas::inputs, &Areas::inouts, &Areas::outputs}) {
    for (const Areas& core : cores) words.u64({(core.*area).address});
    words.u64({(cores.front().*area).size});
  }
  return words.u64({execute});
}

// Returns the status of the next reply without comparing its job id, so it should not be mixed
// with packets whose replies are still due.
uint32_t MultiCoreQueue::send(const ByteString& packet) {
  queue_.write({packet});
  return wordAt(receive(queue_, 16), 8);
}

}  // namespace vrek::testing::host
