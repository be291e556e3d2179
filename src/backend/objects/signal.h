// A signal bounds one call at a time. The call binds it, and releases it when it ends; in between the client may
// trigger it, or, if it has a timeout, its worker thread does when the time is up.
//
// The signal keeps the time and the binding. What aborting a call means is left to the caller of `fire` and to the
// timeout callback. Both run while the binding is pinned: a release waits for them, so an abort can never reach the
// next call. A call must therefore publish its result before it releases the signal, since an abort waits for that.
#pragma once

#include <vrek/signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "backend/api_mutex.h"
#include "backend/objects/graph.h"
#include "platform/dsp_thread.h"
#include "platform/lock_order.h"

namespace vrek::daxel {

// The call that a signal is bound to: an execution of a graph, or the creation of one context or of a list of them.
struct SignalBinding {
  std::shared_ptr<DaxelGraph> graph;
  bool async = false;
  ExecutionSlot execution;  // of an asynchronous binding
  uint32_t context = 0;
  std::set<uint32_t> contextList;
};

inline namespace object {

class DaxelSignal {
 public:
  using Abort = std::function<Status(DaxelSignal&, const SignalBinding&)>;
  // True for a call that has ended before its timer began.
  using HasEnded = std::function<bool(const DaxelSignal&, const SignalBinding&)>;

  // The callbacks run on the worker: the first for each call that outlasts the timeout, the second before the timer
  // starts, so that no timer runs for a call that has ended.
  DaxelSignal(uint32_t backend, Abort timeoutCallback, HasEnded hasEnded = {})
      : backendHandle(backend), timeoutCallback_(std::move(timeoutCallback)), hasEnded_(std::move(hasEnded)) {}
  ~DaxelSignal() { release(); }

  // Reads the list's first entry, and starts or stops the worker to suit it.
  Status setConfig(const VrekSignal_Config_t* const* configs);
  VrekSignal_ConfigOption_t getConfigType() const;
  uint32_t getTimeout() const;

  // These start the timer, except that an asynchronous binding leaves that to `updateAbortSignalInfo`.
  Status bindContext(uint32_t context);
  Status bindContextList(std::span<const uint32_t> contexts);
  Status bindGraphSync(std::shared_ptr<DaxelGraph> graph);
  Status bindGraphAsync(std::shared_ptr<DaxelGraph> graph);
  Status updateAbortSignalInfo(ExecutionSlot execution);
  SignalBinding getBinding() const;

  // The client's trigger: runs `abort` on the bound call and answers its result.
  Status fire(const Abort& abort);

  Status releaseControl();
  // The signal stays bound until the last of its contexts is released.
  Status releaseList(std::span<const uint32_t> contexts);

  // The two steps of a free: keep any call from binding it, then end the worker.
  Status tryGetControl();
  void release();

  static constexpr const char* kHandleKind = "signal";
  uint32_t handle = 0;
  const uint32_t backendHandle;
  // kUndefinedStatus while the bound asynchronous execution runs, then its status.
  std::atomic<Status> abortStatus = 0;
  // Exchanged by an abort and by the asynchronous execution, to settle which came first.
  std::atomic<uint8_t> asyncTriggered = 0;

 private:
  using Lock = std::unique_lock<ApiMutex>;

  Status becomeTimed(uint32_t timeoutUs);
  void bind(SignalBinding binding);
  // False for a signal without a timeout.
  bool startTimer();
  void unbind(Lock& lock);
  Status runPinned(Lock& lock, const Abort& abort);
  void workerLoop();
  void timeBoundCall(Lock& lock);
  kivra::lock_order::Entry timerWork() const;
  bool boundCallHasEnded(Lock& lock);
  void stopWorker();

  const Abort timeoutCallback_;
  const HasEnded hasEnded_;

  // Serializes configuration, and owns the worker. It is taken before `mutex_`.
  ApiMutex configMutex_;
  std::unique_ptr<DspThread> worker_;

  mutable ApiMutex mutex_;
  kivra::RankedCondition changed_;
  VrekSignal_ConfigOption_t configType_ = VREK_SIGNAL_CONFIG_OPTION_UNDEFINED;
  uint32_t timeoutUs_ = 0;
  bool inUse_ = false;
  SignalBinding binding_;
  bool abortToggle_ = false;
  unsigned pins_ = 0;
  // Each start of the timer has a number of its own, so that the worker cannot mistake the next call for the last.
  uint64_t timerStarts_ = 0;
  std::optional<uint64_t> runningTimer_;
  bool workerExit_ = false;
};

}  // namespace object
}  // namespace vrek::daxel
