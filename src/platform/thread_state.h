// What the library keeps of each thread, for as long as any call of the thread can run.
//
// A C++ thread_local object goes at its thread's end in the reverse order of its construction: one that the library
// made at the thread's first call goes before a client's object that the thread made earlier, whose destructor may
// still call the library. A `ThreadState<T>` lives on the heap instead, reached through a plain pointer of the thread,
// and is destroyed by the destructor of a thread-specific key, which the system runs after every thread_local
// destructor of the thread. A call that another key's destructor makes after that makes it again, and the key's
// destructor runs once more, up to the system's bound on those rounds. The main thread's is never destroyed, so that
// the process's exit handlers have it too.
//
// Each state is also linked into one list of the process until it is destroyed, so that it stays reachable from a
// global while its thread runs on or ends at the process's exit: a leak check at exit does not count on reading the
// storage of a thread that is still running or half gone.
#pragma once

#include <cstdint>

namespace kivra {

// What a thread's end calls, after every thread_local destructor of the thread: a key of the thread's end calls
// `destroy` with the value that the thread set for it, if any. They lie beside the threads, in platform/thread.cpp.
namespace thread_end {
using Key = uint64_t;  // 0 where the system has no key left
Key make_key(void (*destroy)(void*));
void set(Key key, void* value);

// A state's place in the list of every thread's states.
struct Link {
  Link* previous = nullptr;
  Link* next = nullptr;
};
void keep(Link& link);
void forget(Link& link);
}  // namespace thread_end

template <typename T>
class ThreadState {
 public:
  // This thread's, made at its first use.
  static T& here() {
    T* const state = current_;
    return state != nullptr ? *state : make();
  }

 private:
  struct Kept {
    thread_end::Link link;
    T state;
  };

  static T& make() {
    Kept* const kept = new Kept;
    thread_end::keep(kept->link);
    current_ = &kept->state;
    // Without a key, which only the exhaustion of the system's keys denies, the state lasts as long as the process.
    if (const thread_end::Key made = key()) thread_end::set(made, kept);
    return kept->state;
  }

  static void destroy(void* state) {
    current_ = nullptr;
    Kept* const kept = static_cast<Kept*>(state);
    thread_end::forget(kept->link);
    delete kept;
  }

  static thread_end::Key key() {
    static const thread_end::Key key = thread_end::make_key(destroy);
    return key;
  }

  static inline constinit thread_local T* current_ = nullptr;
};

}  // namespace kivra
