/*
 * Hands run-list stretches to a second thread through a pipe and compiles them there. Compile,
 * Sync and Stop messages share that pipe, so a Sync or Stop is reached after the stretches posted
 * before it. An exception from compiling is kept on the worker's side until the loading thread
 * calls `sync`, which rethrows it there.
 */
#include "graph/load/init_worker.h"

#include <stdexcept>

#include "graph/env/worker_bundle.h"
#include "graph/exec/run_lists.h"
#include "platform/lock_order.h"
#include "platform/log.h"

namespace kivra {

OSInitWorkerThread::OSInitWorkerThread(RunLists& lists) : lists_(lists) {
  const std::string name = "thr_init_worker";
  if (!start_worker_thread(
          thread_, name, 0, [this] { serve(); }, ThreadWork::kForThisCall)) {
    KIVRA_ERROR("env", 1559, "OSInitWorkerThreadImpl init failed\n");
    throw std::runtime_error("Error initializing thread " + name);
  }
}

OSInitWorkerThread::~OSInitWorkerThread() { pipe_.send({Message::Kind::Stop}); }

void OSInitWorkerThread::post_compile(ListType list, uint32_t first, uint32_t end) {
  pipe_.send({Message::Kind::Compile, list, first, end});
}

void OSInitWorkerThread::sync() {
  pipe_.send({Message::Kind::Sync});
  {
    const lock_order::Waiting waiting({LockRank::kLeaf, lock_order::kAfterEveryKey, this, "a load's worker"});
    nn_sem_sub_fastpath(&synced_, 1);
  }
  // The worker writes `failure_` without a lock, so it may be read here only after the wait above.
  // It is not cleared, so a later sync throws it again.
  if (failure_) std::rethrow_exception(failure_);
}

void OSInitWorkerThread::serve() {
  for (;;) {
    const Message message = pipe_.receive();
    switch (message.kind) {
      case Message::Kind::Compile:
        compile(message);
        break;
      case Message::Kind::Sync:
        nn_sem_add_fastpath(&synced_, 1);
        break;
      case Message::Kind::Stop:
        return;
    }
  }
}

void OSInitWorkerThread::compile(const Message& message) {
  // After a failure, later stretches are dropped but their messages are still taken, so a waiting
  // sync gets its answer.
  if (failure_) return;
  try {
    lists_.compile(message.list, message.first, message.end);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

std::unique_ptr<OSInitWorkerThread> create_init_worker_thread(RunLists& lists) {
  if (hardware_threads(UnitKind::Sorvik) == 0) return nullptr;
  return std::make_unique<OSInitWorkerThread>(lists);
}

}  // namespace kivra
