// The execution environment: what `velkor_nn_open` creates, and what graphs are loaded and executed in. It owns the
// worker threads, knows this DSP's place among several cores, and keeps the VTCM reservations that graphs share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "graph/env/env_hold.h"
#include "graph/env/worker_bundle.h"
#include "platform/lock_order.h"

namespace kivra {

class VtcmReq;

struct MultiCoreInfo {
  bool enabled = false;
  uint32_t core_id = 0;
  uint32_t num_cores = 1;
  uint32_t extra = 0;  // kept for the caller
};

class VelkorNNEnv {
 public:
  // Null when the worker threads cannot be started. A priority of 0 is the default.
  static std::unique_ptr<VelkorNNEnv> create(bool launch_threads, uint16_t priority);

  // The open environments are the registry's: a handle stands for one from `open` until `close` takes it back. A
  // handle is a number that no other environment of the process ever has, so that one that was closed stays refused,
  // and it is only turned into an environment through a hold.
  static uint64_t open(std::unique_ptr<VelkorNNEnv> env);
  // Empty for 0, and for a handle that is not open. A call that uses an environment holds it from start to end.
  static EnvHold hold(uint64_t handle);
  enum class Closing { Closed, NotOpen, HeldByCaller, Busy };
  // Takes the handle back at once, so that nobody can hold the environment any more; then waits until those who hold
  // it have let go, and destroys it. A handle that is not open, such as one that was closed before, is refused, and so
  // is the close of a thread that holds the environment itself, or works for an execution that does, which would wait
  // for itself, and one that would have to wait for other threads while this one holds what they may need.
  static Closing close(uint64_t handle);

  uint32_t num_vxus() const { return static_cast<uint32_t>(bundles_.size()); }
  // Throws std::out_of_range for a vector context that has no bundle.
  WorkerThreadBundle& bundle(uint32_t vxu = 0) const;
  bool has_bundle(uint32_t vxu) const { return vxu < bundles_.size() && bundles_[vxu]; }

  // How many threads of each kind a graph uses unless its options say otherwise, read whole: a call reads them once
  // and works on that reading. Setting a count starts or stops no thread.
  ThreadCounts threads(uint32_t vxu = 0) const { return bundle(vxu).configured(); }
  uint32_t threads(UnitKind kind, uint32_t vxu = 0) const { return count_of(threads(vxu), kind); }
  // Judges the count beside the other two that it will be used with, since a matrix thread may borrow a vector thread,
  // and stores the three whole, or nothing.
  bool set_threads(UnitKind kind, uint32_t count, uint32_t vxu = 0);

  // A copy. The flag, the core and the count are one word, read whole, so that a reader sees them as they were before
  // a change or after it; the caller's extra value is stored beside them and read apart, for only the caller reads it.
  MultiCoreInfo mc_info() const;
  // Refuses, with what it had kept, a core id that is not below the core count or that the platform does not have.
  // Tells the platform what it takes, in the same hold, so that the two agree whichever of two setters comes last.
  bool set_mc_info(const MultiCoreInfo& info);

  // Held while a graph sets its VTCM up, so that the graphs of a group end up with one request.
  RankedMutex& get_env_mutex() { return env_mutex_; }
  // The request that a context group shares, or null. The environment only keeps the requests; the executor decides
  // whether a graph can share one. A negative group is no group. A group's request lasts as long as a graph holds
  // it, and the environment forgets it with the last, so that a host that names a new group for every load does not
  // keep a platform context for each. Both need the environment's mutex.
  std::shared_ptr<VtcmReq> find_group_vtcm_req(int32_t group) const;
  void add_group_vtcm_req(int32_t group, const std::shared_ptr<VtcmReq>& request);

  bool has_ordered_yield() const { return ordered_yield_; }

  // Executions that are waiting for VTCM. A graph that retains its VTCM lets go of it for them.
  std::atomic<uint32_t>& vtcm_waiters() { return vtcm_waiters_; }

 private:
  friend class EnvHold;

  VelkorNNEnv() = default;

  RankedMutex env_mutex_{LockRank::kVtcmGroups, "VTCM groups"};
  // Held by the setters of thread counts and of the core, each of which judges the setting that it replaces. Readers
  // take nothing: they load the published setting.
  RankedMutex settings_mutex_{LockRank::kLeaf, "settings of an environment"};
  // The flag in the lowest bit, the core id above it, which is below the platform's few cores, and the count of cores
  // in the upper half.
  std::atomic<uint64_t> cores_ = uint64_t{1} << 32;
  std::atomic<uint32_t> cores_extra_ = 0;
  std::map<int32_t, std::weak_ptr<VtcmReq>> vtcm_groups_;  // guarded by env_mutex_
  std::atomic<uint32_t> vtcm_waiters_ = 0;
  bool ordered_yield_ = false;
  std::vector<std::unique_ptr<WorkerThreadBundle>> bundles_;
  uint32_t holds_ = 0;  // guarded by the lock of the open environments
};

// VELKOR_NN_DEFAULT_THREADS, resolved: the hardware's count of the kind.
uint32_t resolved_threads(UnitKind kind, uint32_t count);
// Resolves VELKOR_NN_DEFAULT_THREADS, and refuses a count that the hardware does not have, as the count of its kind
// in the configuration `beside`: without matrix threads of its own the hardware can give one of the vector threads,
// if the vector count leaves one over, and a vector count must leave over the one that a matrix count borrows.
std::optional<uint32_t> check_threads(UnitKind kind, uint32_t count, const ThreadCounts& beside);
// Whether the hardware has the threads for all that the counts ask together: those that a matrix count borrows among
// them. The jobs of an execution wait for each other, so one that asked for more would wait for ever.
bool has_threads_for(const ThreadCounts& counts);

}  // namespace kivra
