#include "platform/dsp_sync.h"

#include "platform/api_log.h"
#include "sim/sync.h"

namespace vrek {
namespace {

constexpr uint32_t kEventBit = 1;

template <typename Status>
Status requireObject(const void* native, Status failure, const char* kind) {
  if (native != nullptr) return 0;
  return API_FAIL(failure, "exits with %u, undefined %s object\n", failure, kind);
}

}  // namespace

DspMutex::DspMutex() : native_(std::make_unique<tuvro_mutex_t>()) { tuvro_mutex_init(native_.get()); }

DspMutex::~DspMutex() { destroy(); }

uint32_t DspMutex::lock() {
  if (!native_) return checkHandle();
  tuvro_mutex_lock(native_.get());
  return 0;
}

uint32_t DspMutex::tryLock() {
  if (!native_) return checkHandle();
  return tuvro_mutex_try_lock(native_.get()) != 0;
}

// Whoever takes the mutex next may destroy this object, so nothing of it is read after the unlock.
uint32_t DspMutex::unlock() {
  if (const uint32_t failure = checkHandle()) return failure;
  tuvro_mutex_unlock(native_.get());
  return 0;
}

uint32_t DspMutex::destroy() {
  if (native_) tuvro_mutex_destroy(native_.get());
  native_.reset();
  return 0;
}

uint32_t DspMutex::checkHandle() const { return requireObject(native_.get(), kUndefinedHandle, "m_mutex handle"); }

DspCondVar::DspCondVar() : native_(std::make_unique<tuvro_cond_t>()) { init(); }

DspCondVar::~DspCondVar() = default;

uint32_t DspCondVar::init() { return apply(tuvro_cond_init); }
uint32_t DspCondVar::destroy() { return apply(tuvro_cond_destroy); }
uint32_t DspCondVar::signal() { return apply(tuvro_cond_signal); }
uint32_t DspCondVar::broadcast() { return apply(tuvro_cond_broadcast); }
void DspCondVar::releaseOsStorage() { native_.reset(); }

uint32_t DspCondVar::waitOnce(DspMutex& mutex) {
  if (checkHandle() != 0 || mutex.checkHandle() != 0) return kUndefinedHandle;
  tuvro_cond_wait(native_.get(), mutex.nativeHandle());
  return 0;
}

uint32_t DspCondVar::apply(void (*operation)(tuvro_cond_t*)) {
  if (const uint32_t failure = checkHandle()) return failure;
  operation(native_.get());
  return 0;
}

uint32_t DspCondVar::checkHandle() const {
  return requireObject(native_.get(), kUndefinedHandle, "condition variable");
}

DspSignal::DspSignal() : native_(std::make_unique<tuvro_signal_t>()) { init(); }

DspSignal::~DspSignal() { destroy(); }

int DspSignal::init() {
  if (native_) tuvro_signal_init(native_.get());
  return checkHandle();
}

void DspSignal::destroy() {
  if (native_) tuvro_signal_destroy(native_.get());
  native_.reset();
}

int DspSignal::set() {
  if (const int failure = checkHandle()) return failure;
  tuvro_signal_set(native_.get(), kEventBit);
  return 0;
}

int DspSignal::take(const kivra::lock_order::Entry& awaited) {
  if (const int failure = checkHandle()) return failure;
  const kivra::lock_order::Waiting waiting(awaited);
  tuvro_signal_clear(native_.get(), tuvro_signal_wait(native_.get(), kEventBit));
  return 0;
}

int DspSignal::takeWithin(const kivra::lock_order::Entry& awaited, uint32_t timeoutUs) {
  if (const int failure = checkHandle()) return failure;
  const kivra::lock_order::Waiting waiting(awaited);
  // Only what was received is cleared: an event that comes just after the timeout is left for the next wait.
  uint32_t received = 0;
  tuvro_signal_wait_timed(native_.get(), kEventBit, &received, timeoutUs);
  tuvro_signal_clear(native_.get(), received);
  return 0;
}

int DspSignal::checkHandle() const { return requireObject(native_.get(), -1, "signal handle"); }

}  // namespace vrek
