// A thread that compiles finished stretches of the run lists while the load goes on reading ops.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "ops_framework/graph_handle.h"
#include "platform/pipe.h"
#include "platform/thread.h"

namespace kivra {

class RunLists;

class OSInitWorkerThread {
 public:
  // Throws if the thread does not start.
  explicit OSInitWorkerThread(RunLists& lists);
  // Waits for what has been posted.
  ~OSInitWorkerThread();

  void post_compile(ListType list, uint32_t first, uint32_t end);

  // Returns once everything posted has been compiled, and throws what compiling it threw.
  void sync();

 private:
  static constexpr uint16_t kPipeCapacity = 2048;

  struct Message {
    enum class Kind : uint8_t { Compile, Sync, Stop };

    Kind kind;
    ListType list = ListType::Main;
    uint32_t first = 0;
    uint32_t end = 0;
  };

  void serve();
  void compile(const Message& message);

  RunLists& lists_;
  Pipe<Message> pipe_{kPipeCapacity};
  nn_sem synced_;
  std::exception_ptr failure_;
  Thread thread_;
};

// Null on hardware without vector threads.
std::unique_ptr<OSInitWorkerThread> create_init_worker_thread(RunLists& lists);

}  // namespace kivra
