// The four ways of executing that need no remote call. Each object sets its road up, and takes it down again.
//
// `execute` answers the status that the DSP reports. A reply that does not come in time throws std::runtime_error.
// `nextReply` answers none instead. `close` takes the road down and answers its status; the destructor does so if it
// has not been done.
#pragma once

#include <deque>
#include <optional>

#include "sim/dspqueue.h"
#include "testing/byte_fixture.h"
#include "testing/host/execution.h"

namespace vrek::testing::host {

// A reply as a road tells it: the inference id, tag or job id of its request, and the status. The priority queues
// echo a graph's registry id too, which the DSP only logs.
struct Reply {
  uint64_t id;
  uint32_t status;
  uint64_t registryId = 0;
};

// The queues of some priorities, with the one response queue. The DSP accepts each priority once in its life.
class PriorityQueue {
 public:
  static constexpr uint64_t kExecute = 1;
  static constexpr uint64_t kOffload = 2;

  struct Inference {
    uint64_t id = 1;
    bool abortable = false;
    uint8_t suffix = 0;
    uint64_t registryId = 0;
  };
  using Response = Reply;

  explicit PriorityQueue(uint32_t priority = 100) : PriorityQueue(std::vector{priority}) {}
  explicit PriorityQueue(const std::vector<uint32_t>& priorities, size_t responseCapacity = 1024);
  ~PriorityQueue();

  static ByteString message(const Areas& areas, const Inference& inference, uint64_t type = kExecute);
  // To the queue of the n-th priority.
  void post(const Areas& areas, const Inference& inference, size_t queue = 0) {
    send(message(areas, inference), queue);
  }
  void send(const std::vector<uint8_t>& message, size_t queue = 0) { send(sim::Packet{message}, queue); }
  void send(sim::Packet packet, size_t queue = 0) { requests_.at(queue).write(std::move(packet)); }
  Response response();
  std::optional<Reply> nextReply(uint32_t timeoutUs = sim::HostQueue::kDefaultTimeoutUs);
  uint32_t execute(const Areas& areas);
  uint32_t close();

 private:
  std::deque<sim::HostQueue> requests_;
  sim::HostQueue responses_;
  bool open_ = true;
};

// Taking one down stops every polling thread.
class Polling {
 public:
  enum State : uint32_t { kIdle = 0, kParked = 1, kPosted = 3, kReady = 4, kTerminate = 5 };

  explicit Polling(uint32_t priority = 100);
  ~Polling();

  // Asks for the thread once more, with the same record.
  uint32_t start();

  // A parked thread must first be woken, by a synchronous execution that hands off.
  uint32_t execute(const Areas& areas) {
    place(areas);
    return post();
  }
  // Writes the areas into the record, and has the thread execute what the record holds.
  void place(const Areas& areas);
  uint32_t post();
  // The record, where the library sees it.
  const MappedBuffer& record() const { return record_; }

  State state() const;
  void setState(State state);

 private:
  uint32_t priority_;
  MappedBuffer record_;
  sim::HostQueue doorbell_;
};

class FastQueue {
 public:
  enum Type : uint32_t { kExecute = 1, kExecuteLast, kStopPolling, kHandshake, kLoadContext, kApplyPatch };

  explicit FastQueue(uint32_t priority = 100, uint32_t pollWindowUs = 1000);
  ~FastQueue();

  uint32_t execute(const Areas& areas) { return call(kExecute, areas); }

  // A command's request takes the place of the inputs, and its results that of the in/out area.
  uint32_t call(Type type, const Areas& areas = {});
  // Answers the request's tag.
  uint32_t post(uint32_t type, const Areas& areas = {}) {
    send(message(type, areas, ++tag_));
    return tag_;
  }
  ByteString message(uint32_t type, const Areas& areas, uint32_t tag) const;
  void send(const std::vector<uint8_t>& message) { send(sim::Packet{message}); }
  void send(sim::Packet packet) { queue_.write(std::move(packet)); }
  std::optional<Reply> nextReply(uint32_t timeoutUs = sim::HostQueue::kDefaultTimeoutUs);
  // Waits until all that was sent has been dealt with, and drops the replies.
  void catchUp();
  uint32_t close();

 private:
  uint32_t priority_;
  uint32_t pollWindowUs_;
  uint32_t tag_ = 0;
  sim::HostQueue queue_;
  bool open_ = true;
};

// The queue of one core.
class MultiCoreQueue {
 public:
  explicit MultiCoreQueue(uint32_t coreId = 0);
  ~MultiCoreQueue();

  uint32_t execute(const Areas& areas) { return send(packet({areas})); }

  // The areas of each core, whose sizes must be those of the first.
  static ByteString packet(const std::vector<Areas>& cores, bool execute = true, uint32_t jobId = 1);
  uint32_t send(const ByteString& packet);
  void post(const ByteString& packet) { post(sim::Packet{packet}); }
  void post(sim::Packet packet) { queue_.write(std::move(packet)); }
  std::optional<Reply> nextReply(uint32_t timeoutUs = sim::HostQueue::kDefaultTimeoutUs);
  uint32_t close();

 private:
  sim::HostQueue queue_;
  bool open_ = true;
};

}  // namespace vrek::testing::host
