#include "sim/queue.h"

#include <algorithm>

#include "sim/status.h"

namespace sim {
namespace {

Packet take_front(std::deque<Packet>& packets) {
  Packet packet = std::move(packets.front());
  packets.pop_front();
  return packet;
}

}  // namespace

void Queue::import(const Importer& importer) {
  const std::lock_guard lock(mutex_);
  handle_ = importer.handle;
  ++imports_;
  unannounced_ = to_dsp_.size();
  if (importer.packet_callback != nullptr || importer.error_callback != nullptr) {
    callback_thread_ = std::thread([self = shared_from_this(), importer] { self->deliver_callbacks(importer); });
  }
}

void Queue::close() {
  std::unique_lock lock(mutex_);
  handle_ = 0;
  std::thread thread = std::move(callback_thread_);
  changed_.notify_all();
  lock.unlock();

  if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  if (thread.joinable()) thread.join();
}

bool Queue::imported() {
  const std::lock_guard lock(mutex_);
  return handle_ != 0;
}

size_t Queue::imports() {
  const std::lock_guard lock(mutex_);
  return imports_;
}

void Queue::fail(int error) {
  const std::lock_guard lock(mutex_);
  if (error_ == 0) error_ = error;
  changed_.notify_all();
}

void Queue::deliver_callbacks(const Importer& importer) {
  std::unique_lock lock(mutex_);
  for (int error = 0; error == 0;) {
    changed_.wait(lock, [&] { return handle_ != importer.handle || error_ != 0 || unannounced_ != 0; });
    if (handle_ != importer.handle) return;
    error = error_;
    if (error == 0) --unannounced_;

    const dspqueue_callback_t callback = error != 0 ? importer.error_callback : importer.packet_callback;
    lock.unlock();
    if (callback != nullptr) callback(importer.handle, error, importer.context);
    lock.lock();
  }
}

template <typename Ready>
int Queue::dsp_wait(std::unique_lock<std::mutex>& lock, dspqueue_t handle, uint32_t timeout_us, Ready ready) {
  if (!wait_within(timeout_us, changed_, lock, [&] { return handle_ != handle || error_ != 0 || ready(); })) {
    return timeout_us == 0 ? DSPQUEUE_ERROR_WOULD_BLOCK : LIRPA_ERROR_EXPIRED;
  }
  return handle_ != handle ? DSPQUEUE_ERROR_INTERRUPTED : error_;
}

int Queue::dsp_read(dspqueue_t handle, Room room, uint32_t timeout_us, Packet& packet) {
  std::unique_lock lock(mutex_);
  if (const int error = dsp_wait(lock, handle, timeout_us, [&] { return !to_dsp_.empty(); })) return error;
  const Packet& next = to_dsp_.front();
  const bool fits = next.buffers.size() <= room.buffers && next.message.size() <= room.bytes;
  if (!fits && !room.takeWhatDoesNotFit) return LIRPA_ERROR_BUFFER_TOO_SMALL;
  packet = take_front(to_dsp_);
  unannounced_ = std::min(unannounced_, to_dsp_.size());
  changed_.notify_all();
  return fits ? 0 : LIRPA_ERROR_BUFFER_TOO_SMALL;
}

int Queue::dsp_write(dspqueue_t handle, Packet packet, uint32_t timeout_us) {
  std::unique_lock lock(mutex_);
  if (const int error = dsp_wait(lock, handle, timeout_us, [&] { return to_host_.size() < capacity_; })) return error;
  to_host_.push_back(std::move(packet));
  changed_.notify_all();
  return 0;
}

std::optional<Packet> Queue::host_read(uint32_t timeout_us) {
  std::unique_lock lock(mutex_);
  if (!wait_within(timeout_us, changed_, lock, [&] { return !to_host_.empty(); })) return std::nullopt;
  changed_.notify_all();
  return take_front(to_host_);
}

bool Queue::host_write(Packet packet, uint32_t timeout_us) {
  std::unique_lock lock(mutex_);
  if (!wait_within(timeout_us, changed_, lock, [&] { return to_dsp_.size() < capacity_; })) return false;
  to_dsp_.push_back(std::move(packet));
  ++unannounced_;
  changed_.notify_all();
  return true;
}

}  // namespace sim
