/*
 * Starts and joins threads, wraps waits in the lock order, and keeps the process-wide list of
 * per-thread states. A start goes from Thread::start through os_thread_create into start_thread,
 * which hands control back to the creator before it calls the body. Joins and timed signal waits
 * register as waiting before they block. The state list is shared by every thread and changes only
 * under its mutex.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <mutex>
#include <utility>

#include "platform/log_delivery.h"
#include "platform/os_log.h"
#include "platform/strings.h"
#include "platform/sync.h"
#include "platform/thread_state.h"
#include "sim/sync.h"

int nn_os_get_current_thread_priority(uint32_t* priority) {
  *priority = tuvro_thread_get_priority(tuvro_thread_get_id());
  return 0;
}

int nn_os_set_current_thread_priority(uint32_t priority) {
  return tuvro_thread_set_priority(tuvro_thread_get_id(), static_cast<uint16_t>(priority));
}

namespace kivra {
namespace {

// Lives on the creator's stack, until the new thread has read it.
struct StartRecord {
  void (*function)(void*);
  void* argument;
  nn_sem read;
};

void start_thread(void* start_record) {
  auto& record = *static_cast<StartRecord*>(start_record);
  const auto function = record.function;
  void* const argument = record.argument;
  prepare_thread();
  // From this post on the creator may return and its stack record may be gone, so both fields are
  // copied out beforehand and the record is not touched again.
  nn_sem_add_fastpath(&record.read, 1);
  function(argument);
}

}  // namespace

int os_thread_create(tuvro_thread_t* thread, tuvro_thread_attr_t attributes, void (*function)(void*), void* argument,
                     const std::string& name) {
  if (name.empty()) return 1;
  vrek::localStrlcpy(attributes.name, name.c_str(), sizeof attributes.name);
  StartRecord record{function, argument};
  if (const int result = tuvro_thread_create(thread, &attributes, start_thread, &record)) {
    return KIVRA_FAIL(-1, kOsSource, 1066, "Can't create tuvro thread ret=%x\n", result);
  }
  // Waits for start_thread's post. A failed create must return before this, since nothing would
  // ever post.
  nn_sem_sub_fastpath(&record.read, 1);
  return 0;
}

thread_end::Key thread_end::make_key(void (*destroy)(void*)) {
  static_assert(sizeof(pthread_key_t) < sizeof(Key));
  pthread_key_t key;
  // Shifts system keys up by one because 0 is a valid pthread key but means none here: system key
  // 0 becomes 1, and set subtracts the one again. The wider Key keeps the addition from wrapping.
  return pthread_key_create(&key, destroy) == 0 ? Key{key} + 1 : 0;
}

void thread_end::set(Key key, void* value) { pthread_setspecific(static_cast<pthread_key_t>(key - 1), value); }

namespace {

// Never destroyed, since states of threads that still run at exit stay in it.
struct KeptStates {
  std::mutex mutex;
  thread_end::Link first;
};

KeptStates& kept_states() {
  static auto* const states = new KeptStates;
  return *states;
}

}  // namespace

void thread_end::keep(Link& link) {
  KeptStates& states = kept_states();
  const std::lock_guard lock(states.mutex);
  // The list's first link is a sentinel that holds no state, so a kept link has a non-null
  // previous and forget needs no special case for the front.
  link.previous = &states.first;
  link.next = states.first.next;
  if (link.next != nullptr) link.next->previous = &link;
  states.first.next = &link;
}

void thread_end::forget(Link& link) {
  KeptStates& states = kept_states();
  const std::lock_guard lock(states.mutex);
  link.previous->next = link.next;
  if (link.next != nullptr) link.next->previous = link.previous;
}

int os_thread_join(tuvro_thread_t thread, const lock_order::Entry& awaited) {
  const lock_order::Waiting waiting(awaited);
  return tuvro_thread_join(thread, nullptr);
}

int os_signal_wait_timed(tuvro_signal_t* signal, uint32_t events, uint32_t* received, uint64_t timeout_us,
                         const lock_order::Entry& awaited) {
  const lock_order::Waiting waiting(awaited);
  return tuvro_signal_wait_timed(signal, events, received, timeout_us);
}

int Thread::start(const std::string& name, const tuvro_thread_attr_t& attributes, std::function<void()> body,
                  ThreadWork work) {
  // The previous thread may still be using the body and holdings, so it has to end before they are
  // replaced.
  join();
  name_ = name;
  body_ = std::move(body);
  holdings_.reset();
  if (work == ThreadWork::kForThisCall) {
    holdings_ = std::make_unique<lock_order::Snapshot>();
    // Taken here, on the starting thread, because the snapshot must show what the starter holds
    // and not what the new thread does.
    holdings_->take_lasting();
  }
  const auto run = [](void* self) {
    auto& thread = *static_cast<Thread*>(self);
    const lock_order::WorkingFor working(thread.holdings_.get());
    thread.body_();
  };
  return os_thread_create(&id_, attributes, run, this, name);
}

int Thread::join() {
  if (!started()) return 0;
  const int result = os_thread_join(id_, {LockRank::kLeaf, lock_order::kAfterEveryKey, this, name_.c_str()});
  // Cleared whatever the join answered, so a second join, such as the destructor's, does nothing.
  id_ = 0;
  return result;
}

}  // namespace kivra
