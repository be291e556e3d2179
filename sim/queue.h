// One message queue as both of its ends share it: two bounded directions, and the thread that calls the DSP back.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/dspqueue.h"

namespace sim {

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  struct Importer {
    dspqueue_t handle;
    dspqueue_callback_t packet_callback;
    dspqueue_callback_t error_callback;
    void* context;
  };

  struct Room {
    size_t buffers;
    size_t bytes;
    bool takeWhatDoesNotFit = false;
  };

  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // Only while it has no other importer.
  void import(const Importer& importer);
  void close();
  bool imported();
  size_t imports();
  void fail(int error);

  int dsp_read(dspqueue_t handle, Room room, uint32_t timeout_us, Packet& packet);
  int dsp_write(dspqueue_t handle, Packet packet, uint32_t timeout_us);

  std::optional<Packet> host_read(uint32_t timeout_us);
  bool host_write(Packet packet, uint32_t timeout_us);

 private:
  void deliver_callbacks(const Importer& importer);

  // Waits until `ready` holds and answers 0, or answers why the importer cannot go on.
  template <typename Ready>
  int dsp_wait(std::unique_lock<std::mutex>& lock, dspqueue_t handle, uint32_t timeout_us, Ready ready);

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Packet> to_dsp_;
  std::deque<Packet> to_host_;
  dspqueue_t handle_ = 0;
  size_t imports_ = 0;
  size_t unannounced_ = 0;  // Packets for which the packet callback is still due.
  int error_ = 0;
  std::thread callback_thread_;
};

}  // namespace sim
