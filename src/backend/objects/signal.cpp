#include "backend/objects/signal.h"

#include <chrono>

#include "platform/scope_guard.h"

namespace vrek::daxel {

Status DaxelSignal::setConfig(const VrekSignal_Config_t* const* configs) {
  const std::lock_guard configuring(configMutex_);
  Lock lock(mutex_);
  if (inUse_) {
    return API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IN_USE, "signal[%u]: Failed to set signal config, already in use\n",
                    handle);
  }
  if (!configs || !configs[0]) {
    return API_FAIL(VREK_SIGNAL_ERROR_INVALID_ARGUMENT, "signal[%u]: config list is NULL\n", handle);
  }

  const VrekSignal_Config_t& config = *configs[0];
  if (config.option == VREK_SIGNAL_CONFIG_OPTION_TIMEOUT) {
    return becomeTimed(static_cast<uint32_t>(std::min<uint64_t>(config.timeoutUs, UINT32_MAX)));
  }
  if (config.option == VREK_SIGNAL_CONFIG_OPTION_ABORT) {
    configType_ = config.option;
    timeoutUs_ = 0;
    lock.unlock();
    stopWorker();
    return VREK_SUCCESS;
  }
  // No other option displaces a configuration.
  if (configType_ != VREK_SIGNAL_CONFIG_OPTION_UNDEFINED) return VREK_SUCCESS;
  if (config.option != VREK_SIGNAL_CONFIG_OPTION_CUSTOM) {
    return API_FAIL(VREK_SIGNAL_ERROR_INVALID_ARGUMENT, "signal[%u]: Failed to set signal config, invalid config\n",
                    handle);
  }
  configType_ = config.option;
  return VREK_SUCCESS;
}

Status DaxelSignal::becomeTimed(uint32_t timeoutUs) {
  if (!timeoutCallback_) {
    return API_FAIL(VREK_SIGNAL_ERROR_INVALID_ARGUMENT, "signal[%u]: timeoutWorkerPtr is null\n", handle);
  }
  if (!worker_) {
    auto worker =
        std::make_unique<DspThread>([this] { workerLoop(); }, "daxel_signal_worker_" + std::to_string(handle));
    if (const uint32_t error = worker->start()) {
      API_ERROR("signal[%u]: Unable to start worker thread, err %u\n", handle, error);
      return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "signal[%u]: Unable to create worker thread from config.\n", handle);
    }
    worker_ = std::move(worker);
  }
  configType_ = VREK_SIGNAL_CONFIG_OPTION_TIMEOUT;
  timeoutUs_ = timeoutUs;
  return VREK_SUCCESS;
}

VrekSignal_ConfigOption_t DaxelSignal::getConfigType() const {
  const Lock lock(mutex_);
  return configType_;
}

uint32_t DaxelSignal::getTimeout() const {
  const Lock lock(mutex_);
  return timeoutUs_;
}

SignalBinding DaxelSignal::getBinding() const {
  const Lock lock(mutex_);
  return binding_;
}

void DaxelSignal::bind(SignalBinding binding) {
  inUse_ = true;
  binding_ = std::move(binding);
}

bool DaxelSignal::startTimer() {
  if (configType_ != VREK_SIGNAL_CONFIG_OPTION_TIMEOUT) return false;
  runningTimer_ = ++timerStarts_;
  changed_.notify_all();
  return true;
}

Status DaxelSignal::bindContext(uint32_t context) {
  const Lock lock(mutex_);
  if (!binding_.contextList.empty()) {
    return API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IN_USE,
                    "signal[%u]: bound to a context list, cannot single-bind a context\n", handle);
  }
  if (inUse_) {
    return API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IN_USE, "signal[%u] already in use, failed to bind context\n", handle);
  }
  bind({.context = context});
  API_VERBOSE("signal[%u]: binding context to signal done\n", handle);
  if (startTimer()) API_VERBOSE("signal[%u]: signaled after binding the context\n", handle);
  return VREK_SUCCESS;
}

Status DaxelSignal::bindContextList(std::span<const uint32_t> contexts) {
  const Lock lock(mutex_);
  if (inUse_) {
    return API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IN_USE, "signal[%u] already in use, failed to bind context list\n",
                    handle);
  }
  bind({.contextList = {contexts.begin(), contexts.end()}});
  API_VERBOSE("signal[%u]: binding context list (%zu contexts) to signal done\n", handle, contexts.size());
  if (startTimer()) API_VERBOSE("signal[%u]: signaled after binding the context list\n", handle);
  return VREK_SUCCESS;
}

Status DaxelSignal::bindGraphSync(std::shared_ptr<DaxelGraph> graph) {
  const Lock lock(mutex_);
  if (inUse_) {
    return API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IN_USE, "Failed to bind graph, signal[%u] already in use\n", handle);
  }
  graph->executionMarker = kUndefinedStatus;
  bind({.graph = std::move(graph)});
  API_VERBOSE("signal[%u]: binding graph-sync to signal done\n", handle);
  if (startTimer()) API_VERBOSE("signal[%u]: signaled after binding the graph\n", handle);
  return VREK_SUCCESS;
}

Status DaxelSignal::bindGraphAsync(std::shared_ptr<DaxelGraph> graph) {
  const Lock lock(mutex_);
  if (inUse_) {
    return API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IN_USE, "signal[%u]: Failed to bind graph(async), signal already in use\n",
                    handle);
  }
  bind({.graph = std::move(graph), .async = true});
  API_VERBOSE("signal[%u]: binding to graph-async done\n", handle);
  return VREK_SUCCESS;
}

Status DaxelSignal::updateAbortSignalInfo(ExecutionSlot execution) {
  const Lock lock(mutex_);
  if (!binding_.graph) return VREK_SIGNAL_ERROR_SIGNAL_IDLE;
  binding_.execution = execution;

  // Keys are reused, so the mark of a key changes with each execution that it names.
  const auto marks = binding_.graph->abortMap.lock();
  if (marks->contains(execution.key)) abortToggle_ = !abortToggle_;
  (*marks)[execution.key] = abortToggle_;

  abortStatus = kUndefinedStatus;
  startTimer();
  return VREK_SUCCESS;
}

Status DaxelSignal::fire(const Abort& abort) {
  Lock lock(mutex_);
  Status refusal = VREK_SUCCESS;
  if (configType_ != VREK_SIGNAL_CONFIG_OPTION_ABORT) {
    refusal = API_FAIL(VREK_SIGNAL_ERROR_INCOMPATIBLE_SIGNAL_TYPE,
                       "Failed to trigger signal. This config cannot be triggered\n");
  } else if (!inUse_) {
    refusal = API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IDLE, "Failed to trigger signal, not in use\n");
  }
  if (refusal) return API_FAIL(refusal, "signal[%u]: Signal trigger validation failed\n", handle);
  return runPinned(lock, abort);
}

Status DaxelSignal::runPinned(Lock& lock, const Abort& abort) {
  const SignalBinding binding = binding_;
  ++pins_;
  lock.unlock();
  const ScopeGuard unpin([&] {
    lock.lock();
    --pins_;
    changed_.notify_all();
  });
  return abort(*this, binding);
}

void DaxelSignal::unbind(Lock& lock) {
  runningTimer_.reset();
  changed_.notify_all();
  const kivra::lock_order::Entry triggers{kivra::LockRank::kBackendObject, kivra::lock_order::kAfterEveryKey, &pins_,
                                          "the triggers of a signal that run"};
  changed_.wait(lock, triggers, [this] { return pins_ == 0; });

  if (binding_.graph) binding_.graph->abortRequested = false;
  binding_ = {};
  abortToggle_ = false;
  asyncTriggered = 0;
  inUse_ = false;
}

Status DaxelSignal::releaseControl() {
  Lock lock(mutex_);
  if (!inUse_) {
    return API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IDLE, "signal[%u]: Failed to release signal, not in use\n", handle);
  }
  unbind(lock);
  API_VERBOSE("signal[%u]: release  done\n", handle);
  return VREK_SUCCESS;
}

Status DaxelSignal::releaseList(std::span<const uint32_t> contexts) {
  Lock lock(mutex_);
  if (!inUse_ || binding_.graph || binding_.context != 0) return VREK_SUCCESS;
  for (const uint32_t context : contexts) binding_.contextList.erase(context);
  if (binding_.contextList.empty()) {
    unbind(lock);
    API_VERBOSE("signal[%u]: list release done, signal now idle\n", handle);
  }
  return VREK_SUCCESS;
}

Status DaxelSignal::tryGetControl() {
  const Lock lock(mutex_);
  if (std::exchange(inUse_, true)) {
    return API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IN_USE, "Failed to signalTryGetControl, already in use\n");
  }
  return VREK_SUCCESS;
}

void DaxelSignal::release() {
  const std::lock_guard configuring(configMutex_);
  stopWorker();
}

void DaxelSignal::stopWorker() {
  if (!worker_) return;
  Lock lock(mutex_);
  workerExit_ = true;
  changed_.notify_all();
  lock.unlock();

  {
    const kivra::lock_order::Waiting waiting(
        {kivra::LockRank::kBackendObject, kivra::lock_order::kAfterEveryKey, &worker_, "a signal's timer thread"});
    worker_->join();
  }
  worker_.reset();
  lock.lock();
  workerExit_ = false;
}

// The timer's thread waits for a binding, and then for its end or its time, holding nothing but the signal's lock.
kivra::lock_order::Entry DaxelSignal::timerWork() const {
  return {kivra::LockRank::kLeaf, 0, &runningTimer_, "a signal's timer"};
}

void DaxelSignal::workerLoop() {
  API_VERBOSE("signal[%u]: In worker thread \n", handle);
  Lock lock(mutex_);
  while (true) {
    changed_.wait(lock, timerWork(), [this] { return workerExit_ || runningTimer_; });
    if (workerExit_) break;
    API_VERBOSE("signal[%u]: worker got signaled from bind\n", handle);
    timeBoundCall(lock);
  }
  API_VERBOSE("signal[%u]: Exiting the loop as we got signalFree\n", handle);
}

void DaxelSignal::timeBoundCall(Lock& lock) {
  const std::optional<uint64_t> timer = runningTimer_;
  if (boundCallHasEnded(lock)) {
    if (runningTimer_ == timer) runningTimer_.reset();
    return;
  }
  API_VERBOSE("Signal[%u]: starting timer for %uus\n", handle, timeoutUs_);
  const auto stopped = [&] { return workerExit_ || runningTimer_ != timer; };
  if (changed_.wait_for(lock, timerWork(), std::chrono::microseconds(timeoutUs_), stopped)) return;

  API_VERBOSE("Signal[%u]: timer expired \n", handle);
  runningTimer_.reset();
  runPinned(lock, timeoutCallback_);
}

// The question may take other locks, so it is asked without this one.
bool DaxelSignal::boundCallHasEnded(Lock& lock) {
  if (!hasEnded_) return false;
  const SignalBinding binding = binding_;
  lock.unlock();
  const bool ended = hasEnded_(*this, binding);
  lock.lock();
  return ended;
}

}  // namespace vrek::daxel
