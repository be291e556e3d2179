// The four ways of executing that need no remote call. Each object sets its road up, and takes it down again.
//
// `execute` answers the status that the DSP reports. A reply that does not come in time throws std::runtime_error.
#pragma once

#include "sim/dspqueue.h"
#include "testing/byte_fixture.h"
#include "testing/host/execution.h"

namespace vrek::testing::host {

// A queue of one priority, with the response queue. The DSP accepts each priority once in its life.
class PriorityQueue {
 public:
  struct Inference {
    uint64_t id = 1;
    bool abortable = false;
    uint8_t suffix = 0;
  };
  struct Response {
    uint64_t inferenceId;
    uint32_t status;
  };

  explicit PriorityQueue(uint32_t priority = 100);
  ~PriorityQueue();

  static ByteString message(const Areas& areas, const Inference& inference);
  void post(const Areas& areas, const Inference& inference) { send(message(areas, inference)); }
  void send(const std::vector<uint8_t>& message) { requests_.write({message}); }
  Response response();
  uint32_t execute(const Areas& areas);

 private:
  sim::HostQueue requests_;
  sim::HostQueue responses_;
};

// Taking one down stops every polling thread.
class Polling {
 public:
  enum State : uint32_t { kIdle = 0, kParked = 1, kPosted = 3, kReady = 4, kTerminate = 5 };

  explicit Polling(uint32_t priority = 100);
  ~Polling();

  // A parked thread must first be woken, by a synchronous execution that hands off.
  uint32_t execute(const Areas& areas);

  State state() const;
  void setState(State state);

 private:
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
  void post(uint32_t type, const Areas& areas = {}) { send(message(type, areas, ++tag_)); }
  ByteString message(uint32_t type, const Areas& areas, uint32_t tag) const;
  void send(const std::vector<uint8_t>& message) { queue_.write({message}); }
  // Waits until all that was sent has been dealt with, and drops the replies.
  void catchUp();

 private:
  uint32_t priority_;
  uint32_t pollWindowUs_;
  uint32_t tag_ = 0;
  sim::HostQueue queue_;
};

// The queue of one core.
class MultiCoreQueue {
 public:
  explicit MultiCoreQueue(uint32_t coreId = 0);
  ~MultiCoreQueue();

  uint32_t execute(const Areas& areas) { return send(packet({areas})); }

  // The areas of each core, whose sizes must be those of the first.
  static ByteString packet(const std::vector<Areas>& cores, bool execute = true);
  uint32_t send(const ByteString& packet);

 private:
  sim::HostQueue queue_;
};

}  // namespace vrek::testing::host
