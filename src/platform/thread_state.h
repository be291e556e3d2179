// What the library keeps of each thread, for as long as any call of the thread can run.
//
// A C++ thread_local object goes at its thread's end in the reverse order of its construction: one that the library
// made at the thread's first call goes before a client's object that the thread made earlier, whose destructor may
// still call the library. A `ThreadState<T>` lives on the heap instead, reached through a plain pointer of the thread,
// and is destroyed by the destructor of a thread-specific key, which the system runs after every thread_local
// destructor of the thread. A call that another key's destructor makes after that makes it again, and the key's
// destructor runs once more, up to the system's bound on those rounds. The main thread's is never destroyed, so that
// the process's exit handlers have it too.
#pragma once

#include <pthread.h>

namespace kivra {

template <typename T>
class ThreadState {
 public:
  // This thread's, made at its first use.
  static T& here() {
    T* const state = current_;
    return state != nullptr ? *state : make();
  }

 private:
  static T& make() {
    T* const state = new T;
    current_ = state;
    // Without a key, which only the exhaustion of the system's keys denies, the state lasts as long as the process.
    if (const pthread_key_t* const made = key()) pthread_setspecific(*made, state);
    return *state;
  }

  static void destroy(void* state) {
    current_ = nullptr;
    delete static_cast<T*>(state);
  }

  static const pthread_key_t* key() {
    static pthread_key_t key;
    static const bool made = pthread_key_create(&key, destroy) == 0;
    return made ? &key : nullptr;
  }

  static inline constinit thread_local T* current_ = nullptr;
};

}  // namespace kivra
