/*
 * Runs submitted tasks on threads that are started with the pool. `submitWork` queues a task under
 * the mutex and wakes a worker; the workers loop in `doWork`, taking the oldest task until
 * `takeTask` answers an empty one. `waitToFinish` sets `stopping_`, after which nothing more is
 * accepted, but a worker ends only when the queue is empty too, so queued tasks still run.
 */
#include "backend/contexts/worker_pool.h"

#include <mutex>
#include <utility>

namespace vrek::daxel {

DspWorkerPool::DspWorkerPool(size_t workerCount) {
  for (size_t index = 0; index < workerCount; ++index) {
    // Workers start while the constructor is still running. The members they use are declared
    // before `workers_` and so exist already.
    workers_.push_back(std::make_unique<DspThread>([this] { doWork(); }, "daxel_wp_" + std::to_string(index)));
    workers_.back()->start();
  }
}

bool DspWorkerPool::submitWork(Task task) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return API_FAIL(false, "DspWorkerPool already stopped, submitting work failed\n");
    tasks_.push_back(std::move(task));
  }
  workArrived_.signal();
  return true;
}

// Its workers run what the API's calls hand them, which waits for nothing that their callers hold.
kivra::lock_order::Entry DspWorkerPool::joining() const {
  return {kivra::LockRank::kBackendObject, kivra::lock_order::kAfterEveryKey, this, "the workers of a pool"};
}

void DspWorkerPool::waitToFinish() {
  std::unique_lock lock(mutex_);
  // The first caller finds false and does the joining. Later ones wait for `allJoined_`, since a
  // thread must not be joined twice.
  if (std::exchange(stopping_, true)) {
    API_VERBOSE("WorkerPool threads joining in process, waiting for safe destruction\n");
    workersEnded_.wait(mutex_.native(), joining(), [this] { return allJoined_; });
    API_VERBOSE("WorkerPool all threads joined, safe to exit\n");
    return;
  }
  API_VERBOSE("WorkerPool m_toStop set to true under mutex, broadcasting to workers\n");
  // Workers need the mutex to take their last tasks, so joining them with it held would never end.
  lock.unlock();
  workArrived_.broadcast();
  API_VERBOSE("WorkerPool broadcast sent, waiting for %zu worker(s) to join\n", workers_.size());
  {
    const kivra::lock_order::Waiting waiting(joining());
    for (const auto& worker : workers_) worker->join();
  }

  lock.lock();
  allJoined_ = true;
  API_VERBOSE("WorkerPool all workers joined, signalling safeToExitCV\n");
  // Sent under the lock, so that another waiting caller cannot return, and let the pool be
  // destroyed, before the broadcast is done.
  workersEnded_.broadcast();
}

void DspWorkerPool::doWork() {
  // An empty function counts as false and ends the loop, so submitting an empty task would end a
  // worker as well.
  while (const Task task = takeTask()) {
    API_VERBOSE("Thread %d started the work\n", getCurrentThreadId());
    task();
    API_VERBOSE("Thread %d finished the work\n", getCurrentThreadId());
  }
}

DspWorkerPool::Task DspWorkerPool::takeTask() {
  const std::lock_guard lock(mutex_);
  API_VERBOSE("WorkerPool worker thread entering cv.wait, queue size: %zu, m_toStop: %d\n", tasks_.size(), stopping_);
  const kivra::lock_order::Entry work{kivra::LockRank::kLeaf, 0, &workArrived_, "work for a pool's worker"};
  workArrived_.wait(mutex_.native(), work, [this] { return stopping_ || !tasks_.empty(); });
  API_VERBOSE("WorkerPool worker thread woke from cv.wait, queue size: %zu, m_toStop: %d\n", tasks_.size(), stopping_);
  // The wait ends with an empty queue only when the pool is stopping.
  if (tasks_.empty()) {
    API_VERBOSE("WorkerPool worker thread exiting: m_toStop=true and queue empty\n");
    return nullptr;
  }
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

}  // namespace vrek::daxel
