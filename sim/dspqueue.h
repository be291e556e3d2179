// Message queues between the host and the DSP. The host creates one, the DSP imports it by its id, and packets then
// travel both ways in order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/blocking.h"
#include "sim/timeout.h"

using dspqueue_t = uint32_t;  // Never 0.

constexpr int DSPQUEUE_ERROR_WOULD_BLOCK = 0x204;
constexpr int DSPQUEUE_ERROR_INTERRUPTED = 46;
constexpr int DSPQUEUE_ERROR_CONNECTION_RESET = 104;

constexpr uint32_t DSPQUEUE_PACKET_HAS_BUFFERS = 2;

// A reference to a shared buffer, which travels with a packet unchanged.
struct dspqueue_buffer {
  int32_t fd;
  uint32_t size;
  uint32_t offset;
  uint32_t flags;
  uint64_t address;

  bool operator==(const dspqueue_buffer&) const = default;
};
static_assert(sizeof(dspqueue_buffer) == 24);

using dspqueue_callback_t = void (*)(dspqueue_t queue, int error, void* context);

extern "C" {

// The callbacks, either of which may be null, run one at a time on a thread of the queue's own. The packet callback
// runs once for each packet that arrives, unless the queue has been emptied by then.
int dspqueue_import(uint64_t id, dspqueue_callback_t packet_callback, dspqueue_callback_t error_callback, void* context,
                    dspqueue_t* queue);
// Interrupts blocked calls, and waits for a running callback unless that is the caller.
VELKOR_BLOCKING int dspqueue_close(dspqueue_t queue);

// A packet that does not fit the caller's room stays in the queue. Outputs may be null.
VELKOR_BLOCKING int dspqueue_read(dspqueue_t queue, uint32_t* flags, uint32_t max_buffers, uint32_t* buffer_count,
                                  dspqueue_buffer* buffers, uint32_t max_length, uint32_t* length, uint8_t* message,
                                  uint32_t timeout_us);
int dspqueue_read_noblock(dspqueue_t queue, uint32_t* flags, uint32_t max_buffers, uint32_t* buffer_count,
                          dspqueue_buffer* buffers, uint32_t max_length, uint32_t* length, uint8_t* message);
// As dspqueue_read_noblock, but a packet that does not fit the caller's room is taken out of the queue all the same,
// so that the packets behind it can be read: what fits is copied, the count and the length are the packet's own, and
// the answer is LIRPA_ERROR_BUFFER_TOO_SMALL.
int dspqueue_take_noblock(dspqueue_t queue, uint32_t* flags, uint32_t max_buffers, uint32_t* buffer_count,
                          dspqueue_buffer* buffers, uint32_t max_length, uint32_t* length, uint8_t* message);
VELKOR_BLOCKING int dspqueue_write(dspqueue_t queue, uint32_t flags, uint32_t buffer_count,
                                   const dspqueue_buffer* buffers, uint32_t length, const uint8_t* message,
                                   uint32_t timeout_us);
int dspqueue_write_noblock(dspqueue_t queue, uint32_t flags, uint32_t buffer_count, const dspqueue_buffer* buffers,
                           uint32_t length, const uint8_t* message);
}

namespace sim {

struct Packet {
  std::vector<uint8_t> message;
  std::vector<dspqueue_buffer> buffers;
  uint32_t flags = 0;
};

class Queue;

// The host's end. Destroying it resets the connection.
class HostQueue {
 public:
  static constexpr uint32_t kDefaultTimeoutUs = 10'000'000;

  // The capacity is in packets, for each direction.
  explicit HostQueue(size_t capacity = 1024);
  HostQueue(const HostQueue&) = delete;
  HostQueue& operator=(const HostQueue&) = delete;
  ~HostQueue();

  uint64_t id() const { return id_; }
  bool imported() const;
  size_t imports() const;  // how often the DSP has imported it

  // Both fail when the time runs out.
  bool write(Packet packet, uint32_t timeout_us = kDefaultTimeoutUs);
  std::optional<Packet> read(uint32_t timeout_us = kDefaultTimeoutUs);

  // Breaks the queue: the DSP's error callback runs, and its calls answer the error from now on.
  void fail(int error);

 private:
  std::shared_ptr<Queue> queue_;
  uint64_t id_;
};

}  // namespace sim
