// VTCM belongs to the platform, which lends it to one client at a time.
//
//   VtcmReq            a reservation: an address and a size, shared by the graphs of a context group
//   VtcmCacheInstance  the hold on a reservation's memory for one execution
//
// In retention mode the memory stays held between executions, until somebody else needs it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "graph/exec/stop_word.h"
#include "platform/graph_status.h"
#include "platform/vtcm.h"

namespace kivra {

class VelkorNNEnv;

class VtcmReq {
 public:
  VtcmReq(uint32_t total_size, uint32_t page_size) : reservation_{.size = total_size, .page_size = page_size} {}
  ~VtcmReq();

  // Does nothing new for a request that has its reservation already.
  bool reserve(const VelkorNNEnv& env, uint32_t timeout_us);

  // A page size of 0 matches any.
  bool match(uint32_t total_size, uint32_t page_size) const;

  std::span<std::byte> bytes() const { return {reinterpret_cast<std::byte*>(reservation_.base), reservation_.size}; }
  uint32_t context() const { return reservation_.context; }

  void set_retention(bool retain) { retain_ = retain; }

  // Gives retained memory back.
  GraphStatus explicit_cached_release();
  // The same, but only if another client has asked for it; answers Yielded then.
  GraphStatus check_yield_cached_release();

 private:
  friend class VtcmCacheInstance;

  static int on_release_request(uint32_t context, void* self);
  // Whose stop word a request to yield is passed on to, one that is pending included.
  void set_listener(StopWord* listener);
  // Answers whether there was one.
  bool drop_yield_request();

  bool acquire();
  GraphStatus release();

  VtcmReservation reservation_;
  std::unique_ptr<OsVxuInfo> fennor_contexts_;
  std::atomic<bool> retain_ = false;

  // The graphs that share a request take turns. Guards the next two.
  std::mutex turn_;
  VtcmData data_;
  bool held_ = false;

  std::mutex yield_mutex_;
  bool yield_requested_ = false;
  StopWord* listener_ = nullptr;
};

class VtcmCacheInstance {
 public:
  // Waits for the memory for up to `timeout_us`. From then on, a request to yield raises `stop`.
  VtcmCacheInstance(VtcmReq& request, VelkorNNEnv& env, uint32_t timeout_us, StopWord& stop);
  ~VtcmCacheInstance();

  bool held() const { return request_.held_; }

  // Lowers the request to yield, and answers whether another client is still waiting.
  bool take_yield_request();
  // Lets the other client have its turn. The contents of the memory are lost.
  bool release_and_reacquire();

  // Does nothing in retention mode, unless another execution of the environment waits.
  GraphStatus release();

 private:
  VtcmReq& request_;
  VelkorNNEnv& env_;
  const std::lock_guard<std::mutex> turn_;
};

}  // namespace kivra
