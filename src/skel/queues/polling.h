// The polling road: a thread for each priority watches a record in shared memory, so that the host can ask for an
// execution by writing one word. While the host has nothing to send the thread sleeps, until a remote call wakes it.
#pragma once

#include "platform/dsp_queue.h"
#include "platform/dsp_thread.h"
#include "skel/execute/vtcm_release.h"

namespace vrek::daxel::skel {

class PollingContext {
 public:
  ~PollingContext() { close(); }

  // `fd` is the buffer of the record. It stays registered after a close, until the host deregisters it.
  Status init(int32_t fd, uint64_t doorbellQueueId);
  void close();

  int32_t fd() const { return fd_; }

  // Returns once the thread is awake, at once if it was. False when it has ended, or the host has ended it.
  bool handOff();
  // Whether a hand-off would find the thread: false when it has ended, or the host has ended it.
  bool canTakeHandOff();

  VtcmHandover handover;

 private:
  enum class State : uint32_t {
    Idle = 0,       // host: nothing is coming, go to sleep
    Parked = 1,     // DSP: asleep
    Posted = 3,     // host: execute
    Ready = 4,      // DSP: there is a result, or the thread is awake again
    Terminate = 5,  // either
  };

  // Shared with the host, which writes its state and areas while the thread reads them.
  struct PollingRecord {
    uint32_t reserved0;
    State state;
    NarrowAreas areas;  // read through their description
    uint32_t status;
    uint32_t reserved1;
    uint64_t executionTimeUs;
    uint64_t netRunTimeUs;
  };
  static_assert(sizeof(PollingRecord) == 56);

  Status start(uint64_t recordAddress, uint64_t doorbellQueueId);
  void closeDoorbell();

  void pollAndExecute();
  kivra::lock_order::Entry hostPost() const;
  void park();
  void execute();

  State readState() const;
  // Fails when the state is no longer `from`, so that nothing that the host has written meanwhile is lost.
  bool changeState(State from, State to);

  int32_t fd_ = -1;
  HeldBuffers buffers_;
  PollingRecord* record_ = nullptr;
  uint64_t recordAddress_ = 0;
  DspQueue doorbellQueue_;
  DspThread thread_{[this] { pollAndExecute(); }, "daxel_skel_poll"};

  DspMutex mutex_;  // for changes of these flags; never held while a graph runs or the thread is joined
  DspCondVar changed_;
  bool parked_ = false;
  bool wakeRequested_ = false;
  std::atomic<bool> ended_ = false;
};

Status startPolling(int32_t fd, uint64_t doorbellQueueId, int32_t priority);
void stopAllPolling();

// That of the default priority stands in for a priority that has none. Null when neither has one.
std::shared_ptr<PollingContext> findPollingContext(int32_t priority);

}  // namespace vrek::daxel::skel
