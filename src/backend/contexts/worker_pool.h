// A fixed number of threads that run tasks in the order of their submission. A list of contexts is loaded on one.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "backend/api_mutex.h"
#include "platform/dsp_thread.h"
#include "platform/lock_order.h"

namespace vrek::daxel {

class DspWorkerPool {
 public:
  // It must let no exception escape.
  using Task = std::function<void()>;

  // A pool without workers, because none were asked for or none would start, never runs its tasks.
  explicit DspWorkerPool(size_t workerCount);
  ~DspWorkerPool() { waitToFinish(); }

  // False once the pool has been told to finish.
  bool submitWork(Task task);
  // Runs what is queued, and ends the workers. Any threads but those may call it, also at the same time.
  void waitToFinish();

 private:
  void doWork();
  // Empty when the worker is to end.
  Task takeTask();
  // What a wait for the workers to end names.
  kivra::lock_order::Entry joining() const;

  ApiMutex mutex_;
  DspCondVar workArrived_;
  DspCondVar workersEnded_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  bool allJoined_ = false;
  std::vector<std::unique_ptr<DspThread>> workers_;
};

}  // namespace vrek::daxel
