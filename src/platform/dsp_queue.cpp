#include "platform/dsp_queue.h"

#include <utility>

#include "platform/api_log.h"
#include "platform/lock_order.h"
#include "sim/status.h"

namespace vrek {
namespace {

constexpr std::pair<int, DspQueueStatus> kStatuses[] = {
    {0, DspQueueStatus::Ok},
    {DSPQUEUE_ERROR_WOULD_BLOCK, DspQueueStatus::WouldBlock},
    {DSPQUEUE_ERROR_INTERRUPTED, DspQueueStatus::Interrupted},
    {DSPQUEUE_ERROR_CONNECTION_RESET, DspQueueStatus::ConnectionReset},
    {LIRPA_ERROR_BAD_ARGUMENT, DspQueueStatus::BadArgument},
    {LIRPA_ERROR_BUFFER_TOO_SMALL, DspQueueStatus::BufferTooSmall},
    {LIRPA_ERROR_BAD_ITEM, DspQueueStatus::BadItem},
    {LIRPA_ERROR_BAD_STATE, DspQueueStatus::BadState},
    {LIRPA_ERROR_EXPIRED, DspQueueStatus::Expired},
};

void notify(void* context, DspQueueCallbacks::Handler DspQueueCallbacks::*which, const char* kind, int result) {
  if (context == nullptr) return API_ERROR("Null context passed in dspqueue %s callback\n", kind);
  const DspQueueCallbacks::Handler& handler = static_cast<DspQueueCallbacks*>(context)->*which;
  if (!handler) return API_ERROR("Null error context passed in dspqueue %s callback\n", kind);
  handler(mapDspQueueError(result), result);
}

void onMessage(dspqueue_t, int result, void* context) noexcept {
  const kivra::lock_order::Deferring deferring;
  notify(context, &DspQueueCallbacks::onMessage, "msg", result);
}

void onError(dspqueue_t, int result, void* context) noexcept {
  const kivra::lock_order::Deferring deferring;
  notify(context, &DspQueueCallbacks::onError, "error", result);
}

DspQueueStatus refuseQueue(const char* caller) {
  return API_FAIL(DspQueueStatus::InvalidQueue, "Invalid Queue passed to %s\n", caller);
}

// A blocking read or write waits for the host, at the other end of the queue.
kivra::lock_order::Entry host(dspqueue_t queue) {
  return {kivra::LockRank::kLeaf, kivra::lock_order::kAfterEveryKey, reinterpret_cast<const void*>(queue),
          "the host at a queue's other end"};
}

// A close waits for the queue's callback if one runs, and that may do anything that the library does for the host.
kivra::lock_order::Entry runningCallback(dspqueue_t queue) {
  return {kivra::LockRank::kBackendObject, kivra::lock_order::kAfterEveryKey, reinterpret_cast<const void*>(queue),
          "a queue's running callback"};
}

template <typename Write, typename... Timeout>
DspQueueStatus writeWith(Write write, dspqueue_t queue, uint32_t& flags, std::span<const dspqueue_buffer> buffers,
                         std::span<const uint8_t> message, Timeout... timeout) {
  if (!buffers.empty()) flags |= DSPQUEUE_PACKET_HAS_BUFFERS;
  return mapDspQueueError(
      write(queue, flags, buffers.size(), buffers.data(), message.size(), message.data(), timeout...));
}

template <typename Read, typename... Timeout>
DspQueueStatus readWith(Read read, dspqueue_t queue, uint32_t maxBuffers, std::span<uint8_t> message,
                        DspQueuePacket& packet, Timeout... timeout) {
  packet.buffers.resize(maxBuffers);
  uint32_t bufferCount = 0;
  const int result = read(queue, &packet.flags, maxBuffers, &bufferCount, packet.buffers.data(), message.size(),
                          &packet.messageLength, message.data(), timeout...);
  packet.buffers.resize(result == 0 ? bufferCount : 0);
  return mapDspQueueError(result);
}

}  // namespace

DspQueueStatus mapDspQueueError(int platformResult) {
  for (const auto& [result, status] : kStatuses) {
    if (result == platformResult) return status;
  }
  return DspQueueStatus::Failed;
}

DspQueueStatus dspQueueImport(uint64_t id, DspQueue& queue, DspQueueCallbacks* callbacks) {
  const dspqueue_callback_t messageCallback = callbacks != nullptr && callbacks->onMessage ? onMessage : nullptr;
  const dspqueue_callback_t errorCallback = callbacks != nullptr && callbacks->onError ? onError : nullptr;
  const uint64_t previousId = std::exchange(queue.id, id);
  const int result = dspqueue_import(id, messageCallback, errorCallback, callbacks, &queue.handle);
  if (result != 0) queue.id = previousId;
  return mapDspQueueError(result);
}

DspQueueStatus dspQueueClose(dspqueue_t queue) {
  if (queue == 0) return refuseQueue(__func__);
  return mapDspQueueError(dspqueueClose(queue));
}

int dspqueueClose(dspqueue_t queue) {
  const kivra::lock_order::Waiting waiting(runningCallback(queue));
  return dspqueue_close(queue);
}

DspQueueStatus dspQueueWrite(dspqueue_t queue, uint32_t& flags, std::span<const dspqueue_buffer> buffers,
                             std::span<const uint8_t> message) {
  if (queue == 0) return refuseQueue(__func__);
  const kivra::lock_order::Waiting waiting(host(queue));
  return writeWith(dspqueue_write, queue, flags, buffers, message, LIRPA_TIMEOUT_NONE);
}

DspQueueStatus dspQueueWriteNoBlock(dspqueue_t queue, uint32_t& flags, std::span<const dspqueue_buffer> buffers,
                                    std::span<const uint8_t> message) {
  if (queue == 0) return refuseQueue(__func__);
  return writeWith(dspqueue_write_noblock, queue, flags, buffers, message);
}

int dspqueueWrite(dspqueue_t queue, std::span<const uint8_t> message) {
  const kivra::lock_order::Waiting waiting(host(queue));
  return dspqueue_write(queue, 0, 0, nullptr, message.size(), message.data(), LIRPA_TIMEOUT_NONE);
}

int dspqueueWriteWhileOpen(dspqueue_t queue, std::span<const uint8_t> message, const std::atomic<bool>& closing) {
  const kivra::lock_order::Waiting waiting(host(queue));
  for (;;) {
    // Read before the attempt, so that a close that begins during one is noticed by the next.
    const bool givingUp = closing;
    const int result = dspqueue_write(queue, 0, 0, nullptr, message.size(), message.data(), kGiveUpUs);
    if (result != LIRPA_ERROR_EXPIRED || givingUp) return result;
  }
}

DspQueueStatus dspQueueWriteWhileOpen(dspqueue_t queue, std::span<const uint8_t> message,
                                      const std::atomic<bool>& closing) {
  if (queue == 0) return refuseQueue(__func__);
  return mapDspQueueError(dspqueueWriteWhileOpen(queue, message, closing));
}

DspQueueStatus dspQueueRead(dspqueue_t queue, uint32_t maxBuffers, std::span<uint8_t> message, DspQueuePacket& packet) {
  if (queue == 0) return refuseQueue(__func__);
  const kivra::lock_order::Waiting waiting(host(queue));
  return readWith(dspqueue_read, queue, maxBuffers, message, packet, LIRPA_TIMEOUT_NONE);
}

DspQueueStatus dspQueueReadNoBlock(dspqueue_t queue, uint32_t maxBuffers, std::span<uint8_t> message,
                                   DspQueuePacket& packet) {
  if (queue == 0) return refuseQueue(__func__);
  return readWith(dspqueue_read_noblock, queue, maxBuffers, message, packet);
}

}  // namespace vrek
