// The graph runtime's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/threads.h"

extern "C" {

int nn_os_get_current_thread_priority(uint32_t* priority);
// Uses the low 16 bits. 0 on success.
int nn_os_set_current_thread_priority(uint32_t priority);
}

namespace kivra {

// Returns once the thread runs: 0, or -1 when the operating system refuses, or 1 for an empty name.
int os_thread_create(tuvro_thread_t* thread, tuvro_thread_attr_t attributes, void (*function)(void*), void* argument,
                     const std::string& name);

// A thread that is joined at the latest when it is destroyed.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }

  // Answers as os_thread_create does. The body must let no exception escape.
  int start(const std::string& name, const tuvro_thread_attr_t& attributes, std::function<void()> body);
  // Does nothing when no thread was started.
  int join();

  bool started() const { return id_ != 0; }
  tuvro_thread_t id() const { return id_; }

 private:
  tuvro_thread_t id_ = 0;
  std::function<void()> body_;
};

}  // namespace kivra
