#include "sim/compute_resource.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/immortal.h"
#include "sim/memory.h"
#include "sim/optional.h"
#include "sim/soc.h"
#include "sim/status.h"
#include "sim/timeout.h"

namespace sim {
namespace {

constexpr uint32_t kNobody = 0;
// How long a waiter may be passed over by others, and how long it spins before it sleeps.
constexpr auto kLongestBarging = std::chrono::milliseconds(1);
constexpr auto kLongestSpin = std::chrono::microseconds(50);
constexpr uint8_t kScribble = 0xA5;

// That of one core.
class ResourceManager {
 public:
  uint32_t create(const compute_resource_attr_t& attributes) {
    const std::lock_guard lock(mutex_);
    const uint32_t context = ++contexts_created_ * kMaxCores + attributes.core;
    contexts_[context] = {.release_callback = attributes.release_callback, .client = attributes.client};
    return context;
  }

  int destroy(uint32_t context) {
    const std::lock_guard lock(mutex_);
    release(context);
    return contexts_.erase(context) != 0 ? 0 : LIRPA_ERROR_BAD_ARGUMENT;
  }

  // Free VTCM goes to whoever asks first, a running thread before one that sleeps, so that it does not stand idle while
  // a waiter wakes. A waiter spins for a moment before it sleeps, and asks the holder to give the VTCM back only when
  // that holder has kept it for all of a spin: one that passes it on meanwhile gives it up soon enough of its own
  // accord. What a holder gives back because it was asked goes to the waiter that has waited longest, and so does what
  // anybody gives back once a waiter has waited kLongestBarging.
  int acquire(uint32_t context, uint32_t timeout_us) {
    // The clock is read only where the call may wait: for the lock, from the start; for the VTCM, where the lock was
    // free at once, from the moment that its holder is known, which is as good. A free VTCM costs no look at it.
    std::unique_lock lock(mutex_, std::try_to_lock);
    std::optional<Clock::time_point> called;
    if (!lock.owns_lock()) {
      called = Clock::now();
      lock_soon(lock);
    }
    if (!contexts_.contains(context)) return LIRPA_ERROR_BAD_ARGUMENT;
    if (holder_ == context) return 0;
    if (holder_ == kNobody) {
      take(context);
      return 0;
    }

    const Clock::time_point start = called ? *called : Clock::now();
    const Clock::time_point expiry =
        timeout_us == LIRPA_TIMEOUT_NONE ? Clock::time_point::max() : start + std::chrono::microseconds(timeout_us);
    // A client that spins is no waiter yet: nobody counts it as waiting, but a release need not wake a sleeper for it.
    uint64_t holding = acquisitions_;
    if (timeout_us != 0) {
      lock.unlock();
      ++spinning_;
      spin_for_hand_over(context, std::min(start + kLongestSpin, expiry));
      --spinning_;
      lock_soon(lock);
      if (has_it(context)) return 0;
    }
    Context& waiter = contexts_[context];
    waiters_.push_back(context);
    waiter.waiting_since = start;
    ++awake_;
    if (wait_for_hand_over(context, holding, expiry, lock)) {
      --awake_;
      return 0;
    }
    --awake_;
    std::erase(waiters_, context);
    Wake woken;
    if (starving_ == context) {
      starving_ = kNobody;
      woken = next_starving();
    }
    // A holder that finds nobody waiting when it comes to give the VTCM back keeps it, so the next waiter asks again.
    if (waiters_.empty() && holder_ != kNobody) contexts_[holder_].asked = false;
    // What was free while it did not look goes to the next.
    wake(woken != nullptr || holder_ != kNobody ? woken : wake_one(), nullptr, lock);
    return LIRPA_ERROR_EXPIRED;
  }

  int release(uint32_t context) {
    std::unique_lock lock(mutex_, std::defer_lock);
    lock_soon(lock);
    if (context == kNobody || holder_ != context) return LIRPA_ERROR_BAD_STATE;
    holder_ = kNobody;
    dulmar_locked_ = false;
    const bool asked = std::exchange(contexts_[context].asked, false);
    if (waiters_.empty()) return 0;
    contexts_[context].made_way_for = acquisitions_ + 1;
    if (starving_ != kNobody) {
      const Wake served = hand_to(std::exchange(starving_, kNobody));
      wake(served, next_starving(), lock);
    } else if (asked) {
      wake(hand_to(waiters_.front()), nullptr, lock);
    } else {
      wake(wake_one(), nullptr, lock);
    }
    return 0;
  }

  bool is_wanted(uint32_t context) {
    const std::lock_guard lock(mutex_);
    return holder_ == context && !waiters_.empty();
  }

  bool has_kept_vtcm(uint32_t context) {
    const std::lock_guard lock(mutex_);
    return holder_ == context && kept_;
  }

  int set_dulmar_lock(uint32_t context, bool locked) {
    const std::lock_guard lock(mutex_);
    if (!contexts_.contains(context)) return LIRPA_ERROR_BAD_ARGUMENT;
    if (holder_ != kNobody && holder_ != context) return LIRPA_ERROR_BAD_STATE;
    dulmar_locked_ = locked;
    return 0;
  }

  void set_scribbling(bool enabled) {
    const std::lock_guard lock(mutex_);
    scribbling_ = enabled;
  }

  ResourceUse use() {
    const std::lock_guard lock(mutex_);
    return {.contexts = static_cast<int>(contexts_.size()),
            .waiters = static_cast<int>(waiters_.size()),
            .vtcm_held = holder_ != kNobody,
            .dulmar_locked = dulmar_locked_,
            .acquisitions = acquisitions_};
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Wake = std::shared_ptr<std::condition_variable_any>;

  struct Context {
    compute_resource_release_callback_t release_callback = nullptr;
    void* client = nullptr;
    uint64_t made_way_for = 0;  // The acquisition that followed its last release to a waiter.
    bool asked = false;         // A waiter has asked it to give the VTCM back since it last had it.
    // While it waits. The condition is shared with whoever wakes it, which does so once it has let go of the lock.
    Clock::time_point waiting_since;
    Wake wake;
    bool asleep = false;
  };

  bool has_it(uint32_t context) {
    if (holder_ == kNobody) take(context);
    return holder_ == context;
  }

  // Answers the waiter to wake: the one that now has the VTCM, unless it is awake and about to see so.
  Wake hand_to(uint32_t context) {
    take(context);
    return rouse(context);
  }

  // The VTCM is free: the oldest waiter is woken to compete for it, unless a waiter is awake already, spinning or
  // woken by an earlier release, which will find it free as soon as it looks. So a release wakes a sleeper only when
  // nobody else would take what it gives up.
  Wake wake_one() {
    if (awake_ != 0 || spinning_ != 0 || waiters_.empty()) return nullptr;
    return rouse(waiters_.front());
  }

  // Once the starving waiter has been served, the next that has waited kLongestBarging is the one that the next release
  // goes to, and it is woken now, so that it is awake when that release comes.
  Wake next_starving() {
    if (starving_ != kNobody || waiters_.empty()) return nullptr;
    const uint32_t oldest = waiters_.front();
    if (Clock::now() < contexts_[oldest].waiting_since + kLongestBarging) return nullptr;
    starving_ = oldest;
    return rouse(oldest);
  }

  Wake rouse(uint32_t context) {
    Context& waiter = contexts_[context];
    if (!waiter.asleep) return nullptr;
    waiter.asleep = false;
    ++awake_;
    return waiter.wake;
  }

  // Outside the lock, so that the waiters do not wake to find it taken, nor others wait for it meanwhile. (Where a
  // callback released from inside the lock, the lock is still held, which costs time only.)
  static void wake(const Wake& first, const Wake& second, std::unique_lock<std::recursive_mutex>& lock) {
    lock.unlock();
    for (const Wake& waiter : {first, second}) {
      if (waiter != nullptr) waiter->notify_one();
    }
  }

  void take(uint32_t context) {
    std::erase(waiters_, context);
    contexts_[context].asked = false;
    holder_ = context;
    ++acquisitions_;
    kept_ = context == last_holder_;
    if (scribbling_ && !kept_) scribble(vtcm(context % kMaxCores));
    last_holder_ = context;
  }

  // The lock is held for a moment at a time, so a spin usually finds it free before a sleep would.
  static void lock_soon(std::unique_lock<std::recursive_mutex>& lock) {
    if (lock.try_lock()) return;
    const auto until = Clock::now() + kLongestSpin;
    do {
      for (int i = 0; i < 64; ++i) {
        if (lock.try_lock()) return;
        velkor_relax();
      }
    } while (Clock::now() < until);
    lock.lock();
  }

  // Until `until`, while somebody else holds the VTCM.
  void spin_for_hand_over(uint32_t context, Clock::time_point until) const {
    const auto taken = [&] {
      const uint32_t holder = holder_.load(std::memory_order_relaxed);
      return holder != kNobody && holder != context;
    };
    while (taken() && Clock::now() < until) {
      for (int i = 0; i < 64 && taken(); ++i) velkor_relax();
    }
  }

  // Until the waiter has the VTCM or the timeout. It spins before each sleep, since a release usually comes soon. The
  // first holder that it sees keep the VTCM all through a spin, from the acquisition `holding` on, it asks to give the
  // VTCM back; it asks no other. Past kLongestBarging it is the one that the next release goes to, unless another has
  // waited that long first.
  bool wait_for_hand_over(uint32_t context, uint64_t holding, Clock::time_point expiry,
                          std::unique_lock<std::recursive_mutex>& lock) {
    Context& waiter = contexts_[context];
    bool has_asked = false;
    const auto ask_if_kept = [&] {
      if (has_asked || acquisitions_ != holding) return;
      has_asked = true;
      ask_holder_to_release(waiter);
    };
    ask_if_kept();
    if (has_it(context)) return true;
    const Clock::time_point starving_from = waiter.waiting_since + kLongestBarging;
    const Wake wake = std::make_shared<std::condition_variable_any>();
    waiter.wake = wake;
    bool served = false;
    for (bool spun = true;;) {
      const Clock::time_point now = Clock::now();
      if (now >= expiry) break;
      if (starving_ == kNobody && now >= starving_from) starving_ = context;
      if (!spun) {
        holding = acquisitions_;
        lock.unlock();
        spin_for_hand_over(context, std::min(now + kLongestSpin, expiry));
        lock_soon(lock);
        spun = true;
        if ((served = has_it(context))) break;
        ask_if_kept();
        continue;
      }
      waiter.asleep = true;
      --awake_;
      const Clock::time_point until = now < starving_from ? std::min(expiry, starving_from) : expiry;
      if (until == Clock::time_point::max()) {
        wake->wait(lock);
      } else {
        wake->wait_until(lock, until);
      }
      // Woken by a release, which counted it awake, or by the clock.
      if (std::exchange(waiter.asleep, false)) ++awake_;
      spun = false;
      if ((served = has_it(context))) break;
    }
    waiter.wake = nullptr;
    return served;
  }

  // In one call, which the sanitizers check as one range rather than byte for byte.
  static void scribble(std::span<uint8_t> memory) { std::memset(memory.data(), kScribble, memory.size()); }

  // Two contexts that each gave way whenever asked would otherwise pass the resources back and forth for ever.
  // A holder is asked once each time it has the VTCM: it gives it back to the oldest waiter, whoever asked.
  void ask_holder_to_release(const Context& waiter) {
    if (waiter.made_way_for == acquisitions_) return;
    Context& holder = contexts_[holder_];
    if (std::exchange(holder.asked, true)) return;
    if (holder.release_callback != nullptr) holder.release_callback(holder_, holder.client);
  }

  // Callbacks run under the lock, so that their clients cannot go away, and may release from there.
  std::recursive_mutex mutex_;
  std::map<uint32_t, Context> contexts_;
  std::vector<uint32_t> waiters_;
  uint32_t contexts_created_ = 0;
  std::atomic<uint32_t> holder_ = kNobody;  // changed under the lock; read without it by a waiter that spins
  uint32_t starving_ = kNobody;             // the waiter that the next release goes to
  int awake_ = 0;                           // waiters that do not sleep
  std::atomic<int> spinning_ = 0;           // clients that spin before they become waiters
  uint32_t last_holder_ = kNobody;
  bool kept_ = false;  // The holder had the VTCM last before it had it now.
  uint64_t acquisitions_ = 0;
  bool dulmar_locked_ = false;
  bool scribbling_ = false;
};

// The low bits of a context are the number of its core, so either finds the manager.
ResourceManager& manager(uint32_t core_or_context = 0) {
  return immortal<std::array<ResourceManager, kMaxCores>>()[core_or_context % kMaxCores];
}

void report_vtcm(uint32_t bytes, uint32_t* size, compute_resource_vtcm_layout_t* layout) {
  if (size != nullptr) *size = bytes;
  if (layout != nullptr)
    *layout = {.page_list_length = bytes != 0, .page_list = {{.page_size = bytes, .page_count = 1}}};
}

// The VTCM of every core, reserved once and touched only where used. It starts on a huge-page boundary and asks for
// huge pages: report_vtcm describes it as a single page, and a walk through it should not miss the TLB every 4 KB.
uint8_t* all_vtcm() {
  constexpr size_t kReserved = size_t{kMaxCores} * kMaxVtcmBytes;
  void* const memory = mmap(nullptr, kReserved + kLargeBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + kLargeBytes - 1) / kLargeBytes * kLargeBytes;
  advise_huge_pages(reinterpret_cast<void*>(start), kReserved);
  return reinterpret_cast<uint8_t*>(start);
}

}  // namespace

std::span<uint8_t> vtcm(uint32_t core) {
  static uint8_t* const memory = all_vtcm();
  return {memory + core % kMaxCores * kMaxVtcmBytes, soc().vtcm_bytes};
}

void set_vtcm_scribbling(bool enabled) {
  for (uint32_t core = 0; core < kMaxCores; ++core) manager(core).set_scribbling(enabled);
}

ResourceUse resource_use() { return manager().use(); }

VtcmContender::VtcmContender() {
  const auto count_request = [](uint32_t, void* client) {
    ++static_cast<VtcmContender*>(client)->release_requests_;
    return 0;
  };
  context_ = manager().create({.release_callback = count_request, .client = this});
}

VtcmContender::~VtcmContender() { manager().destroy(context_); }
bool VtcmContender::acquire(uint32_t timeout_us) { return manager().acquire(context_, timeout_us) == 0; }
void VtcmContender::release() { manager().release(context_); }

}  // namespace sim

int compute_resource_query_VTCM(uint32_t, uint32_t* total_size, compute_resource_vtcm_layout_t* total,
                                uint32_t* available_size, compute_resource_vtcm_layout_t* available) {
  if (sim::made_to_fail(__func__)) return LIRPA_ERROR_FAILED;
  const uint32_t bytes = sim::soc().vtcm_bytes;
  sim::report_vtcm(bytes, total_size, total);
  sim::report_vtcm(sim::resource_use().vtcm_held ? 0 : bytes, available_size, available);
  return 0;
}

int compute_resource_attr_init(compute_resource_attr_t* attributes) {
  *attributes = {};
  return 0;
}

int compute_resource_attr_set_cache_mode(compute_resource_attr_t* attributes, bool cached) {
  attributes->cached = cached;
  return 0;
}

int compute_resource_attr_set_vtcm_param_v2(compute_resource_attr_t* attributes, uint32_t size, uint32_t page_size,
                                            uint32_t min_size) {
  attributes->vtcm_size = size;
  attributes->vtcm_page_size = page_size;
  attributes->vtcm_min_size = min_size;
  return 0;
}

int compute_resource_attr_set_dulmar_param(compute_resource_attr_t* attributes, bool wanted) {
  attributes->dulmar = wanted;
  return 0;
}

int compute_resource_attr_set_release_callback(compute_resource_attr_t* attributes,
                                               compute_resource_release_callback_t callback, void* client) {
  attributes->release_callback = callback;
  attributes->client = client;
  return 0;
}

int compute_resource_attr_get_vtcm_ptr_v2(const compute_resource_attr_t* attributes, void** vtcm, uint32_t* size) {
  if (attributes->granted_vtcm == nullptr || sim::made_to_fail(__func__)) return LIRPA_ERROR_BAD_STATE;
  *vtcm = attributes->granted_vtcm;
  *size = attributes->granted_size;
  return 0;
}

uint32_t compute_resource_acquire(compute_resource_attr_t* attributes, uint32_t timeout_us) {
  const std::span<uint8_t> vtcm = sim::vtcm(attributes->core);
  if (attributes->core >= sim::kMaxCores || attributes->vtcm_min_size > vtcm.size() || sim::made_to_fail(__func__))
    return sim::kNobody;

  const uint32_t context = sim::manager(attributes->core).create(*attributes);
  if (!attributes->cached && sim::manager(context).acquire(context, timeout_us) != 0) {
    sim::manager(context).destroy(context);
    return sim::kNobody;
  }
  attributes->granted_vtcm = vtcm.data();
  attributes->granted_size = std::min<size_t>(attributes->vtcm_size, vtcm.size());
  return context;
}

int compute_resource_release(uint32_t context) { return sim::manager(context).destroy(context); }

int compute_resource_acquire_cached(uint32_t context, uint32_t timeout_us) {
  return sim::made_to_fail(__func__) ? LIRPA_ERROR_FAILED : sim::manager(context).acquire(context, timeout_us);
}

int compute_resource_release_cached(uint32_t context) { return sim::manager(context).release(context); }

int compute_resource_check_release_request(uint32_t context) { return sim::manager(context).is_wanted(context); }

int compute_resource_check_vtcm_kept(uint32_t context) { return sim::manager(context).has_kept_vtcm(context); }

int compute_resource_dulmar_lock(uint32_t context) {
  return sim::made_to_fail(__func__) ? LIRPA_ERROR_FAILED : sim::manager(context).set_dulmar_lock(context, true);
}

int compute_resource_dulmar_unlock(uint32_t context) { return sim::manager(context).set_dulmar_lock(context, false); }
