#include "platform/dsp_thread.h"

#include <exception>

#include "platform/log_delivery.h"
#include "platform/strings.h"
#include "platform/thread.h"
#include "sim/clock.h"
#include "sim/threads.h"

namespace vrek {
namespace {

constexpr uint32_t kStackBytes = 16384;

uint32_t fail(uint32_t result, const char* reason) { return API_FAIL(result, "exits with %u, %s\n", result, reason); }

}  // namespace

uint32_t DspThread::start() {
  if (started_) return fail(kThreadAlreadyStarted, "thread already started");
  tuvro_thread_attr_t attributes{.stack_size = kStackBytes};
  localStrlcpy(attributes.name, name_.c_str(), sizeof attributes.name);
  const auto entry = [](void* self) { static_cast<DspThread*>(self)->run(); };
  if (tuvro_thread_create(&id_, &attributes, entry, this) != 0) {
    return fail(kThreadCreateFailed, "fail to create thread");
  }
  started_ = true;
  return 0;
}

uint32_t DspThread::join() {
  const int status =
      kivra::os_thread_join(id_, {kivra::LockRank::kLeaf, kivra::lock_order::kAfterEveryKey, this, name_.c_str()});
  API_INFO("tuvro_thread_join status %d \n", status);
  if (status != 0 && status != TUVRO_ERROR_NO_THREAD) return fail(kThreadJoinFailed, "fail to join thread");
  started_ = false;
  return status == 0 ? 0 : fail(kThreadGone, "thread no longer exists");
}

void DspThread::run() {
  kivra::prepare_thread();
  const BoundLog bound(log_);
  try {
    body_();
  } catch (const tuvro_thread_unwind&) {
    throw;
  } catch (const std::exception& error) {
    API_ERROR("exception in thread \"%s\": %s\n", name_.c_str(), error.what());
  } catch (...) {
    API_ERROR("unknown exception in thread \"%s\"\n", name_.c_str());
  }
}

int dspTimerSleep(uint64_t microseconds) { return LIRPA_timer_sleep(microseconds); }

// A time that has already passed is no time, not one of half a million years.
int dspTimerSleepInt(int32_t microseconds) { return dspTimerSleep(microseconds > 0 ? microseconds : 0); }

void dspThreadExit() { tuvro_thread_exit(0); }

uint32_t getCurrentThreadId() { return tuvro_thread_get_id(); }

int getCurrentThreadPriority() { return tuvro_thread_get_priority(getCurrentThreadId()); }

uint32_t setCurrentThreadPriority(int priority) {
  const uint32_t thread = getCurrentThreadId();
  if (tuvro_thread_set_priority(thread, static_cast<uint16_t>(priority)) != TUVRO_ERROR_FATAL) return 0;
  return API_FAIL(kThreadPriorityFailed, "Unable to set priority %d for the thread %d\n", priority, thread);
}

}  // namespace vrek
