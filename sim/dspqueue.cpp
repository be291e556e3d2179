/*
 * Registers queues by id for the host and by handle for the DSP, and forwards the calls of both
 * ends to the shared Queue. A HostQueue enters itself under a fresh id; dspqueue_import looks that
 * id up and adds a handle, which the DSP's reads, writes and close then resolve. One mutex guards
 * both maps and the counters, but reads and writes let go of it after the lookup, so one that
 * waits does not hold up calls on other queues.
 */
#include "sim/dspqueue.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <span>

#include "sim/immortal.h"
#include "sim/optional.h"
#include "sim/queue.h"
#include "sim/status.h"

namespace sim {
namespace {

// Neither ids nor handles are reused, so that a stale one is refused.
struct Queues {
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<Queue>> by_id;
  std::map<dspqueue_t, std::shared_ptr<Queue>> by_handle;
  uint64_t last_id = 0;
  // Raised before use, as the last id is, so the first handle is 1.
  dspqueue_t last_handle = 0;
};

// The caller's own reference keeps the queue alive even if another thread closes the handle during
// the call. An unknown or closed handle gives null.
std::shared_ptr<Queue> find_imported(dspqueue_t handle) {
  Queues& queues = immortal<Queues>();
  const std::lock_guard lock(queues.mutex);
  const auto entry = queues.by_handle.find(handle);
  return entry == queues.by_handle.end() ? nullptr : entry->second;
}

void store_if_wanted(uint32_t* output, size_t value) {
  if (output != nullptr) *output = value;
}

}  // namespace

HostQueue::HostQueue(size_t capacity) : queue_(std::make_shared<Queue>(capacity)) {
  Queues& queues = immortal<Queues>();
  const std::lock_guard lock(queues.mutex);
  id_ = ++queues.last_id;
  queues.by_id[id_] = queue_;
}

HostQueue::~HostQueue() {
  // Only the id goes with the host's end: an imported handle keeps its own reference to the queue,
  // so the DSP can still call on it and get this error until it closes the handle.
  fail(DSPQUEUE_ERROR_CONNECTION_RESET);
  Queues& queues = immortal<Queues>();
  const std::lock_guard lock(queues.mutex);
  queues.by_id.erase(id_);
}

bool HostQueue::imported() const { return queue_->imported(); }
size_t HostQueue::imports() const { return queue_->imports(); }
bool HostQueue::write(Packet packet, uint32_t timeout_us) { return queue_->host_write(std::move(packet), timeout_us); }
std::optional<Packet> HostQueue::read(uint32_t timeout_us) { return queue_->host_read(timeout_us); }
void HostQueue::fail(int error) { queue_->fail(error); }

}  // namespace sim

int dspqueue_import(uint64_t id, dspqueue_callback_t packet_callback, dspqueue_callback_t error_callback, void* context,
                    dspqueue_t* queue) {
  // Comes before any change, so a failure here uses up no handle and leaves the caller's variable
  // alone.
  if (sim::made_to_fail(__func__)) return LIRPA_ERROR_FAILED;
  auto& queues = sim::immortal<sim::Queues>();
  const std::lock_guard lock(queues.mutex);
  const auto entry = queues.by_id.find(id);
  if (entry == queues.by_id.end()) return LIRPA_ERROR_BAD_ARGUMENT;
  // This check and the import below share one hold of the lock, so no other import can come
  // between them.
  if (entry->second->imported()) return LIRPA_ERROR_BAD_STATE;

  // A callback may run before this call returns, and may look for the handle where the caller keeps it.
  *queue = ++queues.last_handle;
  // Entered before the import, so that a callback which reads at once finds its handle; its lookup
  // waits until this call lets go of the lock.
  queues.by_handle[*queue] = entry->second;
  entry->second->import({*queue, packet_callback, error_callback, context});
  return 0;
}

int dspqueue_close(dspqueue_t queue) {
  auto& queues = sim::immortal<sim::Queues>();
  std::unique_lock lock(queues.mutex);
  // Taking the entry out under the lock means that of two closes of one handle only the first gets
  // the queue; the other is refused.
  const auto entry = queues.by_handle.extract(queue);
  // The close may wait for a running callback, which may itself need this lock to look up its
  // handle, so holding on to it here could deadlock.
  lock.unlock();
  if (entry.empty()) return LIRPA_ERROR_BAD_ARGUMENT;
  entry.mapped()->close();
  return 0;
}

namespace sim {
namespace {

int read_packet(dspqueue_t queue, uint32_t* flags, uint32_t max_buffers, uint32_t* buffer_count,
                dspqueue_buffer* buffers, uint32_t max_length, uint32_t* length, uint8_t* message, uint32_t timeout_us,
                bool take_what_does_not_fit) {
  const auto shared = find_imported(queue);
  if (!shared) return LIRPA_ERROR_BAD_ARGUMENT;
  Packet packet;
  // A null array counts as no room, whatever maximum the caller names, so nothing is copied to it
  // below.
  const Queue::Room room{.buffers = buffers ? max_buffers : 0,
                         .bytes = message ? max_length : 0,
                         .takeWhatDoesNotFit = take_what_does_not_fit};
  const int result = shared->dsp_read(queue, room, timeout_us, packet);
  // A packet taken although it does not fit goes on to the copy with its error kept. Any other
  // failure returns here with the outputs untouched.
  if (result != 0 && (result != LIRPA_ERROR_BUFFER_TOO_SMALL || !take_what_does_not_fit)) return result;

  store_if_wanted(flags, packet.flags);
  store_if_wanted(buffer_count, packet.buffers.size());
  store_if_wanted(length, packet.message.size());
  // With 5 buffers in the packet and room for 3, the count above says 5 and the first 3 are
  // copied.
  std::ranges::copy(std::span(packet.buffers).first(std::min<size_t>(packet.buffers.size(), room.buffers)), buffers);
  std::ranges::copy(std::span(packet.message).first(std::min<size_t>(packet.message.size(), room.bytes)), message);
  return result;
}

}  // namespace
}  // namespace sim

int dspqueue_read(dspqueue_t queue, uint32_t* flags, uint32_t max_buffers, uint32_t* buffer_count,
                  dspqueue_buffer* buffers, uint32_t max_length, uint32_t* length, uint8_t* message,
                  uint32_t timeout_us) {
  return sim::read_packet(queue, flags, max_buffers, buffer_count, buffers, max_length, length, message, timeout_us,
                          /*take_what_does_not_fit=*/false);
}

int dspqueue_read_noblock(dspqueue_t queue, uint32_t* flags, uint32_t max_buffers, uint32_t* buffer_count,
                          dspqueue_buffer* buffers, uint32_t max_length, uint32_t* length, uint8_t* message) {
  return dspqueue_read(queue, flags, max_buffers, buffer_count, buffers, max_length, length, message, 0);
}

int dspqueue_take_noblock(dspqueue_t queue, uint32_t* flags, uint32_t max_buffers, uint32_t* buffer_count,
                          dspqueue_buffer* buffers, uint32_t max_length, uint32_t* length, uint8_t* message) {
  return sim::read_packet(queue, flags, max_buffers, buffer_count, buffers, max_length, length, message, 0,
                          /*take_what_does_not_fit=*/true);
}

int dspqueue_write(dspqueue_t queue, uint32_t flags, uint32_t buffer_count, const dspqueue_buffer* buffers,
                   uint32_t length, const uint8_t* message, uint32_t timeout_us) {
  const auto shared = sim::find_imported(queue);
  if (!shared) return LIRPA_ERROR_BAD_ARGUMENT;
  // Copies the caller's arrays into the packet, so they need to last only until this call returns.
  sim::Packet packet{.message{message, message + length}, .buffers{buffers, buffers + buffer_count}, .flags = flags};
  return shared->dsp_write(queue, std::move(packet), timeout_us);
}

int dspqueue_write_noblock(dspqueue_t queue, uint32_t flags, uint32_t buffer_count, const dspqueue_buffer* buffers,
                           uint32_t length, const uint8_t* message) {
  return dspqueue_write(queue, flags, buffer_count, buffers, length, message, 0);
}
