#include "skel/queues/polling.h"

#include <cstddef>

#include "formats/wire/host_words.h"
#include "platform/lock_order.h"
#include "platform/scope_guard.h"
#include "platform/sync.h"
#include "skel/commands/handlers.h"
#include "skel/queues/queue_support.h"

namespace vrek::daxel::skel {
namespace {

constexpr uint64_t kPollIntervalUs = 10;
constexpr uint32_t kDoorbell = 1;

using PollingContextTable = Guarded<std::map<int32_t, std::shared_ptr<PollingContext>>>;  // by priority

PollingContextTable& getPollingContextTable() { return roadState<PollingContextTable>(); }

Status refuseRecord() { return API_FAIL(kTransportFailure, "Lirpa mem mapping of shared memory failed \n\n"); }

}  // namespace

Status PollingContext::init(int32_t fd, uint64_t doorbellQueueId) {
  fd_ = fd;
  uint64_t address = 0;
  if (changeHostMapping(SharedMemoryOp::Register, fd, sizeof(PollingRecord), 0, &address)) return refuseRecord();
  const Status status = start(address, doorbellQueueId);
  if (status == VREK_SUCCESS) return VREK_SUCCESS;

  buffers_.release();
  if (changeHostMapping(SharedMemoryOp::DeregisterAndUnmap, fd, sizeof(PollingRecord), 0, &address)) {
    API_ERROR("Dma Handle deregister failed\n");
  }
  return status;
}

Status PollingContext::start(uint64_t recordAddress, uint64_t doorbellQueueId) {
  const auto bytes = buffers_.resolve(recordAddress, sizeof(PollingRecord), Access::ReadWrite);
  if (!bytes || !kivra::is_aligned(bytes->data(), alignof(PollingRecord))) return refuseRecord();
  record_ = reinterpret_cast<PollingRecord*>(bytes->data());
  recordAddress_ = recordAddress;

  if (const auto error = static_cast<uint32_t>(dspQueueImport(doorbellQueueId, doorbellQueue_, nullptr))) {
    return API_FAIL(error, "Queue import failed with 0x%08x\n", error);
  }
  if (thread_.start() == 0) return VREK_SUCCESS;
  closeDoorbell();
  return kTransportFailure;
}

void PollingContext::close() {
  if (!thread_.started()) return;
  {
    const std::lock_guard lock(mutex_);
    // A host that has ended the thread itself may have put the record to another use since.
    if (!ended_.exchange(true)) {
      std::atomic_ref(record_->state) = State::Terminate;
      cleanDataCache(bytesOf(*record_));
    }
    changed_.broadcast();
  }
  // First, since the thread may be waiting for room in it.
  closeDoorbell();
  {
    const kivra::lock_order::Waiting waiting(
        {kivra::LockRank::kBackendObject, kivra::lock_order::kAfterEveryKey, &thread_, "a queue's polling thread"});
    thread_.join();
  }
  buffers_.release();
}

void PollingContext::closeDoorbell() {
  if (const auto error = static_cast<int>(dspQueueClose(doorbellQueue_.handle))) {
    API_ERROR("Unable to close the dsp queue err %d\n", error);
  }
}

bool PollingContext::canTakeHandOff() {
  const std::lock_guard lock(mutex_);
  return !ended_ && readState() != State::Terminate;
}

// A thread that is awake needs no waking, and one that is about to park is woken as it does.
bool PollingContext::handOff() {
  const std::lock_guard lock(mutex_);
  const State state = readState();
  if (ended_ || state == State::Terminate) return false;
  if (!parked_ && state != State::Idle) return true;
  wakeRequested_ = true;
  changed_.broadcast();
  changed_.wait(mutex_, {kivra::LockRank::kLeaf, 0, &thread_, "a queue's polling thread, to wake"},
                [&] { return !wakeRequested_ || ended_; });
  return !wakeRequested_;
}

// Between posts the thread waits for the host, which holds nothing of the library's.
kivra::lock_order::Entry PollingContext::hostPost() const {
  return {kivra::LockRank::kLeaf, 0, &record_, "a post to a queue"};
}

void PollingContext::pollAndExecute() {
  const ScopeGuard announceEnd([&] {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.broadcast();
  });
  while (!ended_) {
    switch (readState()) {
      case State::Terminate:
        return;
      case State::Posted:
        execute();
        break;
      case State::Idle:
        park();
        break;
      case State::Ready: {
        const kivra::Polling polling(hostPost());
        polling.sleep(kPollIntervalUs);
        break;
      }
      default: {
        const kivra::Polling polling(hostPost());
        polling.pause();
      }
    }
  }
}

// Parks under the lock, so that a hand-off finds the thread either parked or awake. Either way it takes the hand-off.
void PollingContext::park() {
  const std::lock_guard lock(mutex_);
  parked_ = changeState(State::Idle, State::Parked);
  if (parked_) {
    changed_.wait(mutex_, {kivra::LockRank::kLeaf, 0, &thread_, "a hand-off to a queue"},
                  [&] { return wakeRequested_ || ended_; });
    parked_ = false;
    if (ended_) return;
    changeState(State::Parked, State::Ready);
  }
  wakeRequested_ = false;
  changed_.broadcast();
}

void PollingContext::execute() {
  NarrowAreas areas;
  HostWords(writableBytesOf(*record_), recordAddress_).read(offsetof(PollingRecord, areas), areas);
  const ExecuteCall call{.areas = areas.widened(), .releaseOutside = true, .handover = &handover};
  const ExecuteResult result = graphExecuteCall(call);
  const bool settled = !result.graph || settleVtcm(result, " in pollAndExecute");

  record_->executionTimeUs = elapsedTimeUs(getTimeUs(), call.startUs);
  record_->status = lowWord(settled ? result.status : kTransportFailure);
  record_->netRunTimeUs = result.netRunTimeUs;
  changeState(State::Posted, State::Ready);
  writeMessage(doorbellQueue_.handle, kDoorbell);
}

PollingContext::State PollingContext::readState() const {
  cleanDataCache(bytesOf(*record_));
  return std::atomic_ref(record_->state);
}

bool PollingContext::changeState(State from, State to) {
  const bool changed = std::atomic_ref(record_->state).compare_exchange_strong(from, to);
  cleanDataCache(bytesOf(*record_));
  return changed;
}

// A context that fails to start is not kept, so that the host can try again. A second record for a priority replaces
// the first, whose thread ends as at command 33; the same record again is already served.
Status startPolling(int32_t fd, uint64_t doorbellQueueId, int32_t priority) {
  std::shared_ptr<PollingContext> context;
  {
    const auto table = getPollingContextTable().lock();
    const auto entry = table->find(priority);
    if (entry != table->end()) {
      API_WARNING("Duplicate call to init of device skel polling context with priority %d\n", priority);
      if (entry->second->fd() == fd) return VREK_SUCCESS;
    }
    context = std::make_shared<PollingContext>();
    if (const Status status = context->init(fd, doorbellQueueId)) {
      return API_FAIL(status, "Unable to init polling context on skel\n");
    }
    if (entry == table->end()) {
      table->emplace(priority, std::move(context));
      return VREK_SUCCESS;
    }
    API_VERBOSE("Polling context of priority %d replaced\n", priority);
    std::swap(entry->second, context);
  }
  context->close();
  return VREK_SUCCESS;
}

void stopAllPolling() {
  for (const auto& [priority, context] : getPollingContextTable().exchange({})) context->close();
}

std::shared_ptr<PollingContext> findPollingContext(int32_t priority) {
  const auto table = getPollingContextTable().lock();
  auto entry = table->find(priority);
  if (entry == table->end()) entry = table->find(VREK_PRIORITY_DEFAULT);
  return entry != table->end() ? entry->second : nullptr;
}

Status terminatePolling(Command& command) {
  stopAllPolling();
  giveUpHostUsesOfDefaultEnv(command.bundle);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel::skel
