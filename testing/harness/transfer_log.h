// What the DMA engine was asked to move while a test looked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/dma.h"

namespace vrek::testing {

// The widths, cache hints and destinations of the transfers that the engine performs while it lives.
class TransferLog {
 public:
  TransferLog() { velkor_dma_watch(&TransferLog::note, this); }
  ~TransferLog() { velkor_dma_watch(nullptr, nullptr); }

  std::vector<uint32_t> flags_of_width(uint32_t width) const {
    std::vector<uint32_t> flags;
    for (const Transfer& transfer : transfers_) {
      if (transfer.width == width) flags.push_back(transfer.flags);
    }
    return flags;
  }

  size_t count_into(std::span<const uint8_t> memory) const {
    return std::ranges::count_if(transfers_, [&](const Transfer& transfer) {
      return transfer.destination >= memory.data() && transfer.destination < memory.data() + memory.size();
    });
  }

 private:
  struct Transfer {
    uint32_t width;
    uint32_t flags;
    const uint8_t* destination;
  };

  static void note(const velkor_dma_descriptor* descriptor, void* self) {
    static_cast<TransferLog*>(self)->transfers_.push_back(
        {descriptor->width, descriptor->flags, static_cast<const uint8_t*>(descriptor->destination)});
  }

  std::vector<Transfer> transfers_;
};

}  // namespace vrek::testing
