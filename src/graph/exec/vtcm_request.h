// VTCM belongs to the platform, which lends it to one client at a time.
//
//   VtcmReq            a reservation: an address and a size, shared by the graphs of a context group
//   VtcmCacheInstance  the hold on a reservation's memory for one execution
//
// A reservation in retention mode keeps the memory held between executions, until somebody else needs it. It retains
// while one of the graphs that use it is in retention mode: each graph asks for itself, through its slice.
//
// In the lock order the request's turn ranks above the graphs' turns and below the memory itself: an execution takes
// its graph's turn, then the request's, then the memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "graph/exec/stop_word.h"
#include "platform/graph_status.h"
#include "platform/lock_order.h"
#include "platform/vtcm.h"

namespace kivra {

class VelkorNNEnv;

class VtcmReq {
 public:
  VtcmReq(uint32_t total_size, uint32_t page_size) : reservation_{.size = total_size, .page_size = page_size} {}
  ~VtcmReq();

  // Reserves on `core`. Does nothing new for a request that has its reservation already.
  bool reserve(const VelkorNNEnv& env, uint32_t core, uint32_t timeout_us);

  // A page size of 0 matches any.
  bool match(uint32_t total_size, uint32_t page_size) const;

  std::span<std::byte> bytes() const { return {reinterpret_cast<std::byte*>(reservation_.base), reservation_.size}; }
  uint32_t context() const { return reservation_.context; }

  // Each graph in retention mode counts once. Memory kept idle is given back when the last of them leaves retention
  // mode or goes, for no release is taken outside it. A graph turned on and off on two threads at once may drop before
  // it adds, which leaves the count below 0 meanwhile.
  void add_retainer();
  void drop_retainer();
  bool retains() const { return retainers_ > 0; }

  // Gives retained memory back. While an execution uses the request, that execution gives it back when it ends.
  GraphStatus explicit_cached_release();
  // The same, but only if another client has asked for it; answers Yielded then.
  GraphStatus check_yield_cached_release();
  // Gives back memory that no execution uses, without waiting, in retention mode or not.
  void release_if_idle();

 private:
  friend class VtcmCacheInstance;

  static int on_release_request(uint32_t context, void* self);
  // Whose stop word a request to yield is passed on to, one that is pending included.
  void set_listener(StopWord* listener);
  // Answers whether there was one.
  bool drop_yield_request();
  // Serves an explicit release that was asked for while the turn was on its way out.
  void release_if_asked();

  bool acquire();
  GraphStatus release();
  // Answers the use before this one.
  uint64_t begin_use();
  // The memory has been somebody else's since the last use.
  void forget_last_use();

  VtcmReservation reservation_;
  std::unique_ptr<OsVxuInfo> fennor_contexts_;
  std::atomic<int32_t> retainers_ = 0;
  // An explicit release asked of an execution that is under way.
  std::atomic<bool> release_asked_ = false;

  // The graphs that share a request take turns. Guards the next two.
  Turn turn_{LockRank::kVtcmRequestTurn, "VTCM reservation"};
  VtcmData data_;
  bool held_ = false;
  // Whose use of the memory came last: each execution that begins to use it, or takes it back, is a use of its own,
  // numbered across the process. An unknown one, as after the memory has been somebody else's, is 0.
  uint64_t last_use_ = 0;

  RankedMutex yield_mutex_{LockRank::kVtcmYield, "VTCM yield request"};
  bool yield_requested_ = false;
  StopWord* listener_ = nullptr;
};

// While it lives, the execution that made it holds the request's turn and, once `held`, the memory.
class VtcmCacheInstance {
 public:
  // Waits for the memory for up to `timeout_us`, for the run of `call`. From then on, a request to yield raises `stop`.
  VtcmCacheInstance(VtcmReq& request, VelkorNNEnv& env, uint32_t timeout_us, StopWord& stop, uint64_t call);
  ~VtcmCacheInstance();

  bool held() const { return request_.held_; }

  // The use of the reservation's memory that came before this execution's, and the one that the execution is in now.
  // Whatever a graph left in the memory is there still if its execution's last use is the use before the next one's.
  uint64_t use_before() const { return use_before_; }
  uint64_t use() const { return request_.last_use_; }

  // Lowers the request to yield, and answers whether another client is still waiting.
  bool take_yield_request();
  // Lets the other client have its turn. The contents of the memory are lost.
  bool release_and_reacquire();

  // Does nothing in retention mode, unless another execution of the environment waits or a release was asked for.
  GraphStatus release();

  // Gives the memory and the request's turn back, for as long as the execution waits for something that their other
  // users may hold; then takes both again. The contents of the memory are lost meanwhile.
  GraphStatus give_back();
  bool take_back();

 private:
  // Counts as one of the environment's executions that wait for VTCM while it waits.
  bool wait_for_memory();
  // What the lock order knows of the memory: this thread holds it from the one to the other.
  void note_held();
  void note_released();

  VtcmReq& request_;
  VelkorNNEnv& env_;
  StopWord& stop_;
  std::unique_lock<Turn> turn_;
  bool noted_ = false;
  uint64_t use_before_ = 0;
};

}  // namespace kivra
