// A client's thread-local object whose destructor calls the library at its thread's end. Made as a thread's first act,
// it is destroyed after every thread-local object that the thread's calls of the library make:
//
//   std::jthread([&] {
//     testing::at_thread_end([&] { api.logFree(log); });
//     ...  // the thread's calls
//   });
#pragma once

#include <functional>
#include <utility>

namespace vrek::testing {

struct CallsAtThreadEnd {
  std::function<void()> call;
  ~CallsAtThreadEnd() {
    if (call) call();
  }
};

inline void at_thread_end(std::function<void()> call) {
  static thread_local CallsAtThreadEnd at_end;
  at_end.call = std::move(call);
}

}  // namespace vrek::testing
