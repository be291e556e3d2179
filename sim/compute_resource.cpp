#include "sim/compute_resource.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/hand_over.h"
#include "sim/immortal.h"
#include "sim/memory.h"
#include "sim/optional.h"
#include "sim/soc.h"
#include "sim/status.h"
#include "sim/timeout.h"

namespace sim {
namespace {

constexpr uint32_t kNobody = 0;
constexpr uint8_t kScribble = 0xA5;

HandOverRecord& vtcm_waits() {
  static HandOverRecord& record = *new HandOverRecord("the VTCM");
  return record;
}

// What the hand-over holds a context by.
constexpr uintptr_t token(uint32_t context) { return uintptr_t{context} << 1; }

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

  // Handed over as sim/hand_over.h says. A waiter asks the holder to give the VTCM back only when that holder has kept
  // it for all of a spin: one that passes it on meanwhile gives it up soon enough of its own accord. What a holder
  // gives back because it was asked goes to the waiter that has waited longest.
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
    if (holder() == context) return 0;
    if (hand_over_.try_take(token(context))) {
      take(context);
      return 0;
    }

    const Clock::time_point start = called ? *called : Clock::now();
    const Clock::time_point expiry =
        timeout_us == LIRPA_TIMEOUT_NONE ? Clock::time_point::max() : start + std::chrono::microseconds(timeout_us);
    AskingHolder asking(*this, context);
    if (hand_over_.acquire(AnyLock(lock), token(context), kLongestSpin, expiry, asking, &vtcm_waits())) {
      if (counted_ != context) take(context);
      return 0;
    }
    // A holder that finds nobody waiting when it comes to give the VTCM back keeps it, so the next waiter asks again.
    if (!hand_over_.wanted() && holder() != kNobody) contexts_[holder()].asked = false;
    return LIRPA_ERROR_EXPIRED;
  }

  int release(uint32_t context) {
    std::unique_lock lock(mutex_, std::defer_lock);
    lock_soon(lock);
    if (context == kNobody || holder() != context) return LIRPA_ERROR_BAD_STATE;
    dulmar_locked_ = false;
    const bool asked = std::exchange(contexts_[context].asked, false);
    if (hand_over_.wanted()) contexts_[context].made_way_for = acquisitions_ + 1;
    counted_ = kNobody;
    HandOver::Wakes wakes;
    // A waiter that is handed the VTCM has it from here, as far as the next to ask can tell.
    if (const uintptr_t handed = hand_over_.release(wakes, asked)) take(static_cast<uint32_t>(handed >> 1));
    // Outside the lock, so that the waiters do not wake to find it taken. (Where a callback released from inside the
    // lock, the lock is still held, which costs time only.)
    lock.unlock();
    wakes.wake();
    return 0;
  }

  bool is_wanted(uint32_t context) {
    const std::lock_guard lock(mutex_);
    return holder() == context && hand_over_.wanted();
  }

  bool has_kept_vtcm(uint32_t context) {
    const std::lock_guard lock(mutex_);
    return holder() == context && kept_;
  }

  int set_dulmar_lock(uint32_t context, bool locked) {
    const std::lock_guard lock(mutex_);
    if (!contexts_.contains(context)) return LIRPA_ERROR_BAD_ARGUMENT;
    if (holder() != kNobody && holder() != context) return LIRPA_ERROR_BAD_STATE;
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
            .waiters = hand_over_.waiting(),
            .vtcm_held = holder() != kNobody,
            .dulmar_locked = dulmar_locked_,
            .acquisitions = acquisitions_};
  }

 private:
  using Clock = HandOver::Clock;

  struct Context {
    compute_resource_release_callback_t release_callback = nullptr;
    void* client = nullptr;
    uint64_t made_way_for = 0;  // The acquisition that followed its last release to a waiter.
    bool asked = false;         // A waiter has asked it to give the VTCM back since it last had it.
  };

  // The first holder that a waiter sees keep the VTCM all through one of its spins, it asks to give the VTCM back; it
  // asks no other.
  class AskingHolder final : public HandOver::Hooks {
   public:
    AskingHolder(ResourceManager& manager, uint32_t context) : manager_(manager), context_(context) {}
    void spinning() override { holding_ = manager_.acquisitions_; }
    void spun() override {
      if (has_asked_ || manager_.acquisitions_ != holding_ || manager_.holder() == kNobody) return;
      has_asked_ = true;
      manager_.ask_holder_to_release(manager_.contexts_[context_]);
    }

   private:
    ResourceManager& manager_;
    uint32_t context_;
    uint64_t holding_ = 0;
    bool has_asked_ = false;
  };

  uint32_t holder() const { return static_cast<uint32_t>(hand_over_.holder() >> 1); }

  void take(uint32_t context) {
    counted_ = context;
    contexts_[context].asked = false;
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

  // In one call, which the sanitizers check as one range rather than byte for byte.
  static void scribble(std::span<uint8_t> memory) { std::memset(memory.data(), kScribble, memory.size()); }

  // Two contexts that each gave way whenever asked would otherwise pass the resources back and forth for ever.
  // A holder is asked once each time it has the VTCM: it gives it back to the oldest waiter, whoever asked.
  void ask_holder_to_release(const Context& waiter) {
    if (waiter.made_way_for == acquisitions_) return;
    const uint32_t holding = holder();
    Context& holder = contexts_[holding];
    if (std::exchange(holder.asked, true)) return;
    if (holder.release_callback != nullptr) holder.release_callback(holding, holder.client);
  }

  // Callbacks run under the lock, so that their clients cannot go away, and may release from there.
  std::recursive_mutex mutex_;
  std::map<uint32_t, Context> contexts_;
  uint32_t contexts_created_ = 0;
  HandOver hand_over_;
  uint32_t counted_ = kNobody;  // the holder whose acquisition is counted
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
