#include "platform/dma.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/sync.h"
#include "sim/clock.h"

namespace kivra {
namespace {

constexpr char kManagerSource[] = "dma_manager";
constexpr char kDescriptorSource[] = "portable_dma";

// The most that a 2-D descriptor holds of width, rows and strides.
constexpr uint32_t kMax2dExtent = 0xFFFF;
constexpr uint32_t kOverlappedFlagsMask = 0x70000000;

// Consecutive descriptors lie four slots apart, so that the engine and the processor work on different cache lines.
constexpr uint32_t interleaved_slot(uint32_t number, uint32_t slots) {
  const uint32_t groups = slots / 4;
  return number % groups * 4 + number / groups % 4;
}

// A poll of the engine, which no thread of the library stands in the way of. An engine error ends the wait, and the
// descriptor counts as done from then on.
void await(PortableDMA& descriptor) {
  if (descriptor.done) return;
  const Polling polling({LockRank::kLeaf, lock_order::kAfterEveryKey, &descriptor, "a DMA transfer"});
  while (!descriptor.done) {
    const uint32_t state = dmpoll();
    if ((state & VELKOR_DMA_STATE_MASK) != VELKOR_DMA_ERROR) continue;
    KIVRA_ERROR(kDescriptorSource, 291, "dma is in error state, dm0 0x%x desc %p\n", state,
                static_cast<void*>(&descriptor));
    descriptor.done = true;
  }
}

void link(PortableDMA& tail, PortableDMA& slot, const PortableDMA& transfer) {
  slot = transfer;
  slot.done = false;
  dmlink(&tail, &slot);
}

PortableDMA advanced(PortableDMA transfer, size_t destination_bytes, size_t source_bytes) {
  transfer.destination = static_cast<uint8_t*>(transfer.destination) + destination_bytes;
  transfer.source = static_cast<const uint8_t*>(transfer.source) + source_bytes;
  return transfer;
}

// These two cut a copy into transfers that fit a descriptor, and call `issue` for each.
template <typename Issue>
void split_linear(const PortableDMA& start, size_t length, uint32_t max_length, Issue issue) {
  for (size_t offset = 0; offset < length; offset += max_length) {
    PortableDMA piece = advanced(start, offset, offset);
    piece.width = std::min<size_t>(length - offset, max_length);
    piece.rows = 1;
    issue(piece);
  }
}

template <typename Issue>
void split_rows(const PortableDMA& whole, uint32_t max_length, Issue issue) {
  const bool fits_2d = std::max({whole.width, whole.destination_stride, whole.source_stride}) <= kMax2dExtent;
  for (size_t row = 0; row < whole.rows; row += fits_2d ? kMax2dExtent : 1) {
    PortableDMA piece = advanced(whole, row * whole.destination_stride, row * whole.source_stride);
    if (fits_2d) {
      piece.rows = std::min<size_t>(whole.rows - row, kMax2dExtent);
      issue(piece);
    } else {
      piece.destination_stride = piece.source_stride = 0;
      split_linear(piece, whole.width, max_length, issue);
    }
  }
}

}  // namespace

void DMA_Manager::reset() {
  const std::lock_guard lock(ring_mutex_);
  next_id_ = 0;
  ring_.fill({});
}

dma_id_t DMA_Manager::do_memcpy(void* destination, const void* source, size_t length, uint32_t flags) {
  const std::lock_guard lock(ring_mutex_);
  split_linear({.source = source, .destination = destination, .flags = flags}, length, kMaxLength,
               [this](const PortableDMA& transfer) { issue(transfer); });
  return last_id();
}

dma_id_t DMA_Manager::do_memcpy2d(void* destination, const void* source, uint32_t width, uint32_t height,
                                  uint32_t destination_stride, uint32_t source_stride, uint32_t flags) {
  const std::lock_guard lock(ring_mutex_);
  split_rows({nullptr, source, destination, width, height, source_stride, destination_stride, flags}, kMaxLength,
             [this](const PortableDMA& transfer) { issue(transfer); });
  return last_id();
}

void DMA_Manager::wait_for(dma_id_t id) {
  const std::lock_guard lock(ring_mutex_);
  const uint32_t staleness = last_id() - id;
  KIVRA_DEBUG(kManagerSource, 57, "wait_for %X; next=%X; staleness = %X; pending =0\n", id, next_id(), staleness);
  if (staleness >= kSlots) return;
  wait_desc(slot(id));
  KIVRA_DEBUG(kManagerSource, 79, "wait_for %X done; next=%X; pending =0\n", id, next_id());
}

PortableDMA& DMA_Manager::slot(dma_id_t id) { return ring_[interleaved_slot(id, kSlots)]; }

PortableDMA& DMA_Manager::new_dma_desc() {
  PortableDMA& descriptor = slot(next_id_);
  KIVRA_DEBUG(kDescriptorSource, 892, "new_dma_desc -> %X (done flag = %d)\n", next_id(), descriptor.done);
  wait_desc(descriptor);
  ++next_id_;
  return descriptor;
}

void DMA_Manager::issue(const PortableDMA& transfer) {
  PortableDMA& tail = slot(last_id());
  link(tail, new_dma_desc(), transfer);
}

void DMA_Manager::wait_desc(PortableDMA& descriptor) {
  if (descriptor.done) return;
  const uint64_t start = velkor_cycle_count();
  await(descriptor);
  wait_cycles_ += velkor_cycle_count() - start;
}

void OverlappedDMA::issue_memcpy(void* destination, const void* source, size_t length) {
  split_linear({.source = source, .destination = destination}, length, kMaxLength,
               [this](const PortableDMA& transfer) { issue(transfer); });
}

void OverlappedDMA::issue_memcpy2d(void* destination, const void* source, uint32_t width, uint32_t height,
                                   uint32_t destination_stride, uint32_t source_stride) {
  split_rows({nullptr, source, destination, width, height, source_stride, destination_stride}, kMaxLength,
             [this](const PortableDMA& transfer) { issue(transfer); });
}

void OverlappedDMA::finish() {
  await(slot(issued_ - 1));
  issued_ = 0;
}

PortableDMA& OverlappedDMA::slot(uint32_t number) { return ring_[interleaved_slot(number, kSlots)]; }

void OverlappedDMA::issue(PortableDMA transfer) {
  transfer.flags = flags_ & kOverlappedFlagsMask;
  await(slot(issued_));
  link(slot(issued_ - 1), slot(issued_), transfer);
  ++issued_;
}

void dmaCopySync(void* destination, const void* source, size_t length) {
  constexpr size_t kBlock = 0x200000;
  constexpr size_t kMaxLastBlock = 0x20FFFF;
  OverlappedDMA dma;
  for (size_t offset = 0; offset < length;) {
    const size_t block = length - offset > kMaxLastBlock ? kBlock : length - offset;
    dma.issue_memcpy(static_cast<uint8_t*>(destination) + offset, static_cast<const uint8_t*>(source) + offset, block);
    offset += block;
  }
}

}  // namespace kivra
