#include "graph/exec/vtcm_request.h"

#include <utility>

#include "graph/env/environment.h"
#include "graph/memory/shared_memory_ledger.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "vtcm_req";

}  // namespace

VtcmReq::~VtcmReq() {
  const uint32_t released = context();
  if (released == 0) return;
  if (const int error = nn_os_vtcm_dulmar_release(reservation_)) {
    KIVRA_ERROR(kSource, 25, "Failed to release context %u, err = 0x%x\n", released, error);
  }
}

bool VtcmReq::reserve(const VelkorNNEnv& env, uint32_t core, uint32_t timeout_us) {
  if (context() != 0) return true;
  reservation_.timeout_us = timeout_us;
  reservation_.core = core;
  const uint32_t fennor_threads = env.threads(UnitKind::Fennor);
  if (nn_os_vtcm_dulmar_acquire(reservation_, fennor_contexts_, fennor_threads, on_release_request, this) != 0) {
    return false;
  }
  data_.base = reservation_.base;
  data_.context = reservation_.context;
  return true;
}

bool VtcmReq::match(uint32_t total_size, uint32_t page_size) const {
  return reservation_.size == total_size && (page_size == 0 || reservation_.page_size == page_size);
}

void VtcmReq::add_retainer() { ++retainers_; }

void VtcmReq::drop_retainer() {
  if (--retainers_ > 0) return;
  release_asked_ = true;
  release_if_asked();
}

// Never waits for the turn: the execution that has it may be waiting for the VTCM that an idle graph keeps, which this
// caller may be the one to give back next. The ask is made before the turn is tried, so that either this call or
// whoever has the turn sees it.
GraphStatus VtcmReq::explicit_cached_release() {
  if (!retains()) return KIVRA_FAIL(GraphStatus::VtcmNotAcquired, "graph", 2043, "Not in resource retention mode.\n");
  release_asked_ = true;
  const std::unique_lock lock(turn_, std::try_to_lock);
  if (!lock || !release_asked_.exchange(false)) return GraphStatus::Ok;
  return release();
}

void VtcmReq::release_if_asked() {
  if (!release_asked_) return;
  const std::unique_lock lock(turn_, std::try_to_lock);
  if (lock && release_asked_.exchange(false)) release();
}

GraphStatus VtcmReq::check_yield_cached_release() {
  const GraphStatus status = [&] {
    // An execution that is under way serves the request itself.
    const std::unique_lock lock(turn_, std::try_to_lock);
    if (!lock || !held_ || !drop_yield_request()) return GraphStatus::Ok;
    const GraphStatus released = release();
    return failed(released) ? released : GraphStatus::Yielded;
  }();
  release_if_asked();
  return status;
}

// The platform calls in under locks of its own, from a thread that may wait for VTCM: a callback of the log may not
// run before it has returned, for it could delete this request or ask the platform for something.
void VtcmReq::release_if_idle() {
  const std::unique_lock lock(turn_, std::try_to_lock);
  if (lock) release();
}

int VtcmReq::on_release_request(uint32_t /*context*/, void* self) {
  const lock_order::Deferring deferring;
  KIVRA_INFO(kSource, 64, "Yield request: %p\n", self);
  auto& request = *static_cast<VtcmReq*>(self);
  const std::lock_guard lock(request.yield_mutex_);
  request.yield_requested_ = true;
  if (request.listener_) request.listener_->raise(StopWord::kYield);
  return 0;
}

void VtcmReq::set_listener(StopWord* listener) {
  const std::lock_guard lock(yield_mutex_);
  listener_ = listener;
  if (listener_ && yield_requested_) listener_->raise(StopWord::kYield);
}

bool VtcmReq::drop_yield_request() {
  const std::lock_guard lock(yield_mutex_);
  if (listener_) listener_->lower(StopWord::kYield);
  return std::exchange(yield_requested_, false);
}

bool VtcmReq::acquire() {
  drop_yield_request();
  const int error = nn_os_vtcm_dulmar_cached_acquire(data_);
  held_ = error == 0;
  if (!held_) {
    return KIVRA_FAIL(false, kSource, 277, "%p Failed to acquire cache, ctx = 0x%x, err = 0x%x\n",
                      static_cast<void*>(this), context(), error);
  }
  if (!nn_os_vtcm_dulmar_contents_kept(data_)) forget_last_use();
  KIVRA_INFO(kSource, 280, "%p Acquired Cache, gr=%d, ctx=0x%x, ptr=%p\n", static_cast<void*>(this), retains(),
             context(), data_.base);
  return true;
}

void VtcmReq::forget_last_use() {
  last_use_ = 0;
  if (shared_memory_checked()) SharedMemoryLedger::instance().wrote(LedgerPen(), bytes(), kNoGraph);
}

uint64_t VtcmReq::begin_use() {
  static std::atomic<uint64_t> uses_begun = 0;
  return std::exchange(last_use_, ++uses_begun);
}

GraphStatus VtcmReq::release() {
  if (!std::exchange(held_, false)) return GraphStatus::Ok;
  KIVRA_INFO(kSource, 309, "%p Releasing Cache, ctx = 0x%x, ptr=%p\n", static_cast<void*>(this), context(), data_.base);
  if (const int error = nn_os_vtcm_dulmar_cached_release(data_)) {
    return KIVRA_FAIL(GraphStatus::VtcmNotReleased, kSource, 312,
                      "Failed to release cache for context %u, err = 0x%x\n", context(), error);
  }
  return GraphStatus::Ok;
}

VtcmCacheInstance::VtcmCacheInstance(VtcmReq& request, VelkorNNEnv& env, uint32_t timeout_us, StopWord& stop,
                                     uint64_t call)
    : request_(request), env_(env), stop_(stop), turn_(request.turn_) {
  // A root and the subgraphs loaded under it share one stop word as they share this turn. Whatever an earlier
  // execution left in it goes before this one starts, but never before the turn is had: an execution that holds it may
  // be between leaving its lists for a yield and serving that yield. An abort of this call stays.
  stop.start_run(call);
  KIVRA_DEBUG(kSource, 264, "Mode %d state %d vtcm cache acquire\n", request.retains(), held());
  request.data_.timeout_us = timeout_us;
  if (held() || wait_for_memory()) {
    note_held();
    use_before_ = request.begin_use();
  }
  request.set_listener(&stop);
}

VtcmCacheInstance::~VtcmCacheInstance() {
  if (!turn_.owns_lock()) return;
  release();
  request_.set_listener(nullptr);
  note_released();
  turn_.unlock();
  request_.release_if_asked();
  // An execution of the environment that began to wait for the VTCM after `release` looked, and before the turn was
  // let go, was waiting for it as this one ended. One that begins later finds it kept.
  if (request_.retains() && env_.vtcm_waiters() > 0) request_.release_if_idle();
}

bool VtcmCacheInstance::wait_for_memory() {
  const uint32_t waiters = ++env_.vtcm_waiters();
  KIVRA_INFO(kSource, 269, "%p vtcm_waiters now %u, entering res_acquire\n", static_cast<void*>(&request_), waiters);
  const bool acquired = request_.acquire();
  --env_.vtcm_waiters();
  return acquired;
}

void VtcmCacheInstance::note_held() {
  if (std::exchange(noted_, true)) return;
  lock_order::acquired({LockRank::kVtcm, 0, &request_.data_, "VTCM"});
}

void VtcmCacheInstance::note_released() {
  if (std::exchange(noted_, false)) lock_order::released(LockRank::kVtcm, &request_.data_);
}

bool VtcmCacheInstance::take_yield_request() {
  request_.drop_yield_request();
  return nn_os_vtcm_dulmar_release_status(request_.data_);
}

bool VtcmCacheInstance::release_and_reacquire() {
  KIVRA_INFO(kSource, 338, "%p Releasing and then Re-Acquire Cache\n", static_cast<void*>(&request_));
  if (env_.has_ordered_yield()) {
    request_.held_ = nn_os_vtcm_cached_yield() == 0;
    if (!held()) return KIVRA_FAIL(false, "env", 1299, "Failed to release and re-acquire vtcm\n");
    // Whoever had it meanwhile may have written any of it; what the execution saved comes back all the same.
    if (shared_memory_checked()) SharedMemoryLedger::instance().wrote(LedgerPen(), request_.bytes(), kNoGraph);
  } else {
    // Counted as waiting from before it lets go, so that a graph in retention mode that has the VTCM next gives it
    // back when its execution ends, however soon that is.
    ++env_.vtcm_waiters();
    KIVRA_INFO("env", 1282, "Releasing VTCM\n");
    request_.release();
    note_released();
    KIVRA_INFO("env", 1284, "Re-Acquiring VTCM\n");
    const bool taken = wait_for_memory();
    --env_.vtcm_waiters();
    if (!taken) return false;
    note_held();
  }
  // The execution restores what it saved, and nobody else's use counts from here on.
  request_.begin_use();
  return true;
}

GraphStatus VtcmCacheInstance::release() {
  const bool asked = request_.release_asked_.exchange(false);
  if (held() && request_.retains() && !asked) {
    const uint32_t waiters = env_.vtcm_waiters();
    if (waiters == 0) {
      KIVRA_DEBUG(kSource, 302, "Mode 1 state 1 vtcm cache release delayed\n");
      return GraphStatus::Ok;
    }
    KIVRA_INFO(kSource, 297, "mode 1 state 1 vtcm_waiters=%u releasing now to unblock waiter\n", waiters);
  }
  return request_.release();
}

// The execution still wants the VTCM while it waits for a turn, and counts as waiting for it from here until it has it
// again: a graph in retention mode whose execution ends meanwhile, such as the direct execution of the subgraph that
// this one waits for, gives way to it.
GraphStatus VtcmCacheInstance::give_back() {
  ++env_.vtcm_waiters();
  request_.set_listener(nullptr);
  const GraphStatus status = request_.release();
  note_released();
  turn_.unlock();
  return status;
}

bool VtcmCacheInstance::take_back() {
  turn_.lock();
  // Whoever had the turn meanwhile may have run a graph of the same root, with the same stop word, and failed. This
  // execution's own failure cannot be in it, for it gives the turn back only between lists that went well.
  stop_.lower(StopWord::kFailed);
  const bool taken = held() || wait_for_memory();
  --env_.vtcm_waiters();  // counted since `give_back`
  if (!taken) return false;
  note_held();
  request_.begin_use();
  request_.set_listener(&stop_);
  return true;
}

}  // namespace kivra
