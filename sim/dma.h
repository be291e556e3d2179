// The DMA engine. It copies when a descriptor is linked, so a descriptor is done by the time dmlink returns.
#pragma once

#include <cstdint>

// A linear transfer is one of a single row.
struct velkor_dma_descriptor {
  velkor_dma_descriptor* next = nullptr;
  const void* source = nullptr;
  void* destination = nullptr;
  uint32_t width = 0;
  uint32_t rows = 0;
  uint32_t source_stride = 0;
  uint32_t destination_stride = 0;
  uint32_t flags = 0;  // Cache hints, which change no data.
  bool done = true;
};

constexpr uint32_t VELKOR_DMA_STATE_MASK = 3;
constexpr uint32_t VELKOR_DMA_ERROR = 2;

extern "C" {

// Chains `next` behind `tail`. A transfer from or to a null address is never done and leaves the engine in error.
void dmlink(velkor_dma_descriptor* tail, velkor_dma_descriptor* next);
uint32_t dmpoll();

// Calls `watcher` with every descriptor that the engine is about to perform, until it is called again with null. For
// tests, which see the cache hints this way although they change no data.
typedef void (*velkor_dma_watcher)(const velkor_dma_descriptor* descriptor, void* context);
void velkor_dma_watch(velkor_dma_watcher watcher, void* context);
}
