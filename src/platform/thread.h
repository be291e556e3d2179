// The graph runtime's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/lock_order.h"
#include "sim/threads.h"

struct tuvro_signal_t;

extern "C" {

int nn_os_get_current_thread_priority(uint32_t* priority);
// Uses the low 16 bits. 0 on success.
int nn_os_set_current_thread_priority(uint32_t priority);
}

namespace kivra {

// Returns once the thread runs: 0, or -1 when the operating system refuses, or 1 for an empty name.
int os_thread_create(tuvro_thread_t* thread, tuvro_thread_attr_t attributes, void (*function)(void*), void* argument,
                     const std::string& name);

// Ranked waits for what `awaited` names: the end of a thread that os_thread_create started, and any of `events` of a
// platform signal for up to `timeout_us`. Each answers as the platform's own call.
int os_thread_join(tuvro_thread_t thread, const lock_order::Entry& awaited);
int os_signal_wait_timed(tuvro_signal_t* signal, uint32_t events, uint32_t* received, uint64_t timeout_us,
                         const lock_order::Entry& awaited);

// Whose work a thread does. One that does a part of the call that starts it counts as holding the holds, turns and lent
// resources that the call's thread has when it starts it, as an execution's workers do: a call made on it that needs
// one of those, such as a log callback's close of the environment that the call holds, is refused instead of waiting
// for a join that waits for it. The starting thread joins such a thread before it lets go of anything that it held
// then.
enum class ThreadWork : uint8_t { kOwn, kForThisCall };

// A thread that is joined at the latest when it is destroyed. Every join is a ranked wait for the thread's end.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }

  // Answers as os_thread_create does. The body must let no exception escape.
  int start(const std::string& name, const tuvro_thread_attr_t& attributes, std::function<void()> body,
            ThreadWork work = ThreadWork::kOwn);
  // Does nothing when no thread was started.
  int join();

  bool started() const { return id_ != 0; }
  tuvro_thread_t id() const { return id_; }

 private:
  tuvro_thread_t id_ = 0;
  std::string name_;
  std::function<void()> body_;
  // What the starting thread held, for a thread that works for its call.
  std::unique_ptr<lock_order::Snapshot> holdings_;
};

}  // namespace kivra
