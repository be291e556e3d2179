// Copies by the DMA engine.
//
// A copy becomes one or more descriptors, which are taken from a fixed ring and chained so that they complete in
// order. DMA_Manager is the long-lived ring of a graph, whose copies can be waited for one by one; OverlappedDMA is a
// small ring that an op keeps on its stack. The first is locked, because a graph may put its users on several run
// lists.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "sim/dma.h"

namespace kivra {

using PortableDMA = velkor_dma_descriptor;

// The sequence number of a descriptor. It wraps around.
using dma_id_t = uint32_t;

constexpr uint32_t kDmaDestinationBypass = 0x10000000;
constexpr uint32_t kDmaSourceBypass = 0x20000000;

class DMA_Manager {
 public:
  static constexpr uint32_t kMaxLength = 0xFFFF00;

  DMA_Manager() { reset(); }
  DMA_Manager(const DMA_Manager&) = delete;
  DMA_Manager& operator=(const DMA_Manager&) = delete;
  ~DMA_Manager() { wait_all(); }

  // Starts the ids again from 0, without waiting for anything.
  void reset();

  // Queue a copy of any size and answer the id of the last descriptor issued.
  dma_id_t do_memcpy(void* destination, const void* source, size_t length, uint32_t flags = 0);
  dma_id_t do_memcpy2d(void* destination, const void* source, uint32_t width, uint32_t height,
                       uint32_t destination_stride, uint32_t source_stride, uint32_t flags = 0);

  // An id that is too old to be in the ring, or was never issued, counts as done.
  void wait_for(dma_id_t id);
  void wait_all() { wait_for(last_id()); }

  dma_id_t next_id() const { return next_id_; }
  dma_id_t last_id() const { return next_id_ - 1; }

  // The processor cycles spent in waiting.
  uint64_t wait_cycles() const { return wait_cycles_; }
  void clear_wait_cycles() { wait_cycles_ = 0; }

 private:
  static constexpr uint32_t kSlots = 256;

  PortableDMA& slot(dma_id_t id);
  PortableDMA& new_dma_desc();
  void issue(const PortableDMA& transfer);
  void wait_desc(PortableDMA& descriptor);

  std::mutex ring_mutex_;
  std::atomic<dma_id_t> next_id_ = 0;
  std::atomic<uint64_t> wait_cycles_ = 0;
  std::array<PortableDMA, kSlots> ring_;
};

class OverlappedDMA {
 public:
  explicit OverlappedDMA(uint32_t flags = 0) : flags_(flags) {}
  OverlappedDMA(const OverlappedDMA&) = delete;
  OverlappedDMA& operator=(const OverlappedDMA&) = delete;
  ~OverlappedDMA() { finish(); }

  void issue_memcpy(void* destination, const void* source, size_t length);
  void issue_memcpy2d(void* destination, const void* source, uint32_t width, uint32_t height,
                      uint32_t destination_stride, uint32_t source_stride);

  // Waits for all that was issued.
  void finish();

 private:
  static constexpr uint32_t kSlots = 16;
  static constexpr uint32_t kMaxLength = 0xFFFFC0;

  PortableDMA& slot(uint32_t number);
  void issue(PortableDMA transfer);

  uint32_t flags_;
  uint32_t issued_ = 0;
  std::array<PortableDMA, kSlots> ring_;
};

// Copies and waits.
void dmaCopySync(void* destination, const void* source, size_t length);

}  // namespace kivra
