// The API layer's use of the host's message queues. Every call folds the platform's result into a small status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/dspqueue.h"

namespace vrek {

enum class DspQueueStatus : uint32_t {
  Ok = 0,
  WouldBlock = 1,  // The queue is empty, or full.
  Interrupted = 2,
  ConnectionReset = 3,
  Failed = 4,
  InvalidQueue = 5,
  BadArgument = 6,
  BufferTooSmall = 7,
  BadItem = 8,
  BadState = 9,
  Expired = 10,
};

DspQueueStatus mapDspQueueError(int platformResult);

struct DspQueue {
  dspqueue_t handle = 0;
  uint64_t id = 0;
};

// Handlers run on the platform's thread, and an exception that escapes one ends the process. The importer keeps this
// record until it has closed the queue.
struct DspQueueCallbacks {
  using Handler = std::function<void(DspQueueStatus status, int platformResult)>;

  Handler onError;
  Handler onMessage;
};

// The record is filled before the first callback can run. The callbacks may be null.
DspQueueStatus dspQueueImport(uint64_t id, DspQueue& queue, DspQueueCallbacks* callbacks);
DspQueueStatus dspQueueClose(dspqueue_t queue);
// A ranked wait for the queue's callback, where one runs on another thread; answers the platform's result.
int dspqueueClose(dspqueue_t queue);

// A write with buffers sets DSPQUEUE_PACKET_HAS_BUFFERS in the flags.
DspQueueStatus dspQueueWrite(dspqueue_t queue, uint32_t& flags, std::span<const dspqueue_buffer> buffers,
                             std::span<const uint8_t> message);
DspQueueStatus dspQueueWriteNoBlock(dspqueue_t queue, uint32_t& flags, std::span<const dspqueue_buffer> buffers,
                                    std::span<const uint8_t> message);

// Every call that can block is a ranked wait for the host.
//
// Waits for room without a time-out, and answers the platform's result.
int dspqueueWrite(dspqueue_t queue, std::span<const uint8_t> message);

// Waits for room as dspqueueWrite does, until `closing` is set: a write that finds no room after
// that gives up within kGiveUpUs, with LIRPA_ERROR_EXPIRED. Whoever closes the queue, or one that a callback writes to,
// then never waits on a host that has stopped reading. Answers the platform's result.
inline constexpr uint32_t kGiveUpUs = 10'000;
int dspqueueWriteWhileOpen(dspqueue_t queue, std::span<const uint8_t> message, const std::atomic<bool>& closing);
DspQueueStatus dspQueueWriteWhileOpen(dspqueue_t queue, std::span<const uint8_t> message,
                                      const std::atomic<bool>& closing);

// What a read brought, beside the bytes of the message.
struct DspQueuePacket {
  uint32_t flags = 0;
  std::vector<dspqueue_buffer> buffers;
  uint32_t messageLength = 0;
};

DspQueueStatus dspQueueRead(dspqueue_t queue, uint32_t maxBuffers, std::span<uint8_t> message, DspQueuePacket& packet);
DspQueueStatus dspQueueReadNoBlock(dspqueue_t queue, uint32_t maxBuffers, std::span<uint8_t> message,
                                   DspQueuePacket& packet);

}  // namespace vrek
