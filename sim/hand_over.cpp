#include "sim/hand_over.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "sim/clock.h"

namespace sim {
namespace {

std::atomic<HandOverRecord*> first_record = nullptr;

thread_local HandOver::LastWait last_wait_here;

std::chrono::nanoseconds cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Until the word changes, `deadline` passes or anything else wakes it.
void sleep_on(std::atomic<uint32_t>& word, uint32_t seen, HandOver::Clock::time_point deadline) {
  if (deadline == HandOver::Clock::time_point::max()) {
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    return;
  }
  const auto left = deadline - HandOver::Clock::now();
  if (left <= HandOver::Clock::duration::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec sleep{.tv_sec = static_cast<time_t>(seconds.count()),
                       .tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, &sleep, nullptr, 0);
}

}  // namespace

HandOverRecord::HandOverRecord(const char* name) : name_(name), next_(first_record.load()) {
  while (!first_record.compare_exchange_weak(next_, this)) {
  }
}

void HandOverRecord::add(std::chrono::nanoseconds waited) {
  int64_t seen = longest_.load(std::memory_order_relaxed);
  while (seen < waited.count() && !longest_.compare_exchange_weak(seen, waited.count())) {
  }
}

HandOverRecord* hand_over_records() { return first_record.load(); }

// A release wakes two waiters at most; any more is woken at once, under the caller's lock, which costs time only.
void HandOver::Wakes::add(std::atomic<uint32_t>* signal) {
  for (std::atomic<uint32_t>*& slot : signals_) {
    if (slot == nullptr || slot == signal) {
      slot = signal;
      return;
    }
  }
  syscall(SYS_futex, signal, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A waiter that was woken may have gone by now, and its word with it: the wake names an address and touches nothing
// there, and a waiter that sleeps there later takes it for a wake for no reason.
void HandOver::Wakes::wake() const {
  for (std::atomic<uint32_t>* signal : signals_) {
    if (signal != nullptr) syscall(SYS_futex, signal, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

// A holder that takes what is free without the caller's lock publishes itself by the take: whoever reads the holder
// under that lock and follows it, a look for a cycle through a thread's record say, sees that holder as it was made.
bool HandOver::try_take(uintptr_t who) {
  uintptr_t word = word_.load(std::memory_order_relaxed);
  while ((word & ~kQueued) == 0) {
    if (word_.compare_exchange_weak(word, word | who, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool HandOver::try_give_back(uintptr_t who) {
  uintptr_t word = who;
  return word_.compare_exchange_strong(word, 0, std::memory_order_release, std::memory_order_relaxed);
}

const HandOver::LastWait& HandOver::last_wait() { return last_wait_here; }

bool HandOver::acquire(const AnyLock& lock, uintptr_t who, Clock::duration spin, Clock::time_point deadline,
                       Hooks& hooks, HandOverRecord* record) {
  if (try_take(who)) return true;
  // It comes when it joins the queue, under the lock, so that it is served in its turn however long it took to get
  // there.
  const Clock::time_point since = Clock::now();
  last_wait_here = {.arrival = since};
  Waiter waiter{.who = who, .since = since};
  enqueue(waiter);
  hooks.joined(waiter);
  bool has = false;
  bool spins = true;
  for (;;) {
    if (spins && hooks.give_up()) break;
    if (spins) {
      hooks.spinning();
      if ((has = spin_for(lock, waiter, std::min(Clock::now() + spin, deadline)))) break;
      spins = false;
      if (!waiter.spun) {
        waiter.spun = true;
        ++spun_;
      }
      hooks.spun();
      if ((has = holder() == who)) break;
    }
    // Under the lock from here to the sleep, so that whatever changes what the hooks look at and rouses the waiter
    // either comes before this look or wakes it from the sleep.
    if (hooks.give_up() || Clock::now() >= deadline) break;

    waiter.asleep = true;
    waiter.early = false;
    --awake_;
    const uint32_t seen = waiter.signal.load(std::memory_order_relaxed);
    lock.unlock();
    const std::chrono::nanoseconds before = cpu_time();
    sleep_on(waiter.signal, seen, deadline);
    ++last_wait_here.sleeps;
    last_wait_here.asleep += cpu_time() - before;
    lock.lock();
    // Handed the resource, which also took the waiter off the queue.
    if ((has = holder() == who)) break;
    if (std::exchange(waiter.asleep, false)) ++awake_;
    if ((has = try_take(who))) break;
    spins = waiter.early;
  }
  Wakes wakes;
  if (has) {
    if (waiter.queued) dequeue(waiter);
    if (record != nullptr) record->add(Clock::now() - since);
  } else {
    leave(waiter, wakes);
  }
  wakes.wake();
  return has;
}

uintptr_t HandOver::release(Wakes& wakes, bool to_oldest) {
  if (first_ == nullptr) {
    word_.store(0, std::memory_order_release);
    return 0;
  }
  Waiter* next = named_;
  if (next == nullptr && (to_oldest || Clock::now() >= first_->since + kLongestBarging)) next = first_;
  if (next == nullptr) {
    // Free for whoever asks first; a sleeper is woken only if nobody awake would take it.
    word_.store(kQueued, std::memory_order_release);
    if (awake_ == 0) wake_up(*first_, wakes);
    return 0;
  }
  const uintptr_t handed = next->who;
  const bool asleep = next->asleep;
  dequeue(*next);
  word_.store(handed | (first_ != nullptr ? kQueued : 0), std::memory_order_release);
  // One that spins sees that it has it.
  if (asleep) {
    next->signal.fetch_add(1, std::memory_order_relaxed);
    wakes.add(&next->signal);
  }
  name_next(wakes);
  return handed;
}

void HandOver::rouse(Waiter& waiter, Wakes& wakes) {
  waiter.signal.fetch_add(1, std::memory_order_relaxed);
  wakes.add(&waiter.signal);
}

// In the order of arrival: a waiter that was held up on its way in goes before those that came after it.
void HandOver::enqueue(Waiter& waiter) {
  Waiter* before = last_;
  while (before != nullptr && before->since > waiter.since) before = before->previous;
  waiter.previous = before;
  waiter.next = before != nullptr ? before->next : first_;
  (waiter.next != nullptr ? waiter.next->previous : last_) = &waiter;
  (before != nullptr ? before->next : first_) = &waiter;
  waiter.queued = true;
  ++awake_;
  word_.fetch_or(kQueued, std::memory_order_relaxed);
}

void HandOver::dequeue(Waiter& waiter) {
  (waiter.previous != nullptr ? waiter.previous->next : first_) = waiter.next;
  (waiter.next != nullptr ? waiter.next->previous : last_) = waiter.previous;
  waiter.previous = waiter.next = nullptr;
  waiter.queued = false;
  if (!waiter.asleep) --awake_;
  if (waiter.spun) --spun_;
  if (named_ == &waiter) named_ = nullptr;
  if (first_ == nullptr) word_.fetch_and(~kQueued, std::memory_order_relaxed);
}

void HandOver::wake_up(Waiter& waiter, Wakes& wakes) {
  if (std::exchange(waiter.asleep, false)) ++awake_;
  rouse(waiter, wakes);
}

// The oldest waiter, once it has waited the bound, is the one that the next release goes to; it is woken now, so that
// it spins when that release comes.
void HandOver::name_next(Wakes& wakes) {
  if (named_ != nullptr || first_ == nullptr || Clock::now() < first_->since + kLongestBarging) return;
  named_ = first_;
  if (named_->asleep) {
    named_->early = true;
    wake_up(*named_, wakes);
  }
}

// What a waiter that gives up was counted on for goes to the next: what is free, or the name past the bound.
void HandOver::leave(Waiter& waiter, Wakes& wakes) {
  const bool was_named = named_ == &waiter;
  if (waiter.queued) dequeue(waiter);
  if (first_ == nullptr) return;
  if (was_named) name_next(wakes);
  if (!held() && (named_ != nullptr || awake_ == 0)) wake_up(named_ != nullptr ? *named_ : *first_, wakes);
}

bool HandOver::spin_for(const AnyLock& lock, Waiter& waiter, Clock::time_point until) {
  lock.unlock();
  for (;;) {
    for (int turn = 0; turn < 64; ++turn) {
      const uintptr_t holder = word_.load(std::memory_order_relaxed) & ~kQueued;
      if (holder == waiter.who || holder == 0) {
        lock.lock();
        if (this->holder() == waiter.who || try_take(waiter.who)) return true;
        lock.unlock();
      }
      velkor_relax();
    }
    if (Clock::now() >= until) break;
  }
  lock.lock();
  return holder() == waiter.who || try_take(waiter.who);
}

}  // namespace sim

bool velkor_hand_over_acquire(sim::HandOver* hand_over, const sim::AnyLock* lock, uintptr_t who,
                              sim::HandOver::Clock::duration spin, sim::HandOver::Clock::time_point deadline,
                              sim::HandOver::Hooks* hooks, sim::HandOverRecord* record) {
  return hand_over->acquire(*lock, who, spin, deadline, *hooks, record);
}
