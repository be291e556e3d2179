// What the DMA engine was asked to move while a test looked.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/dma.h"

namespace vrek::testing {

// The widths and cache hints of the transfers that the engine performs while it lives.
class TransferLog {
 public:
  TransferLog() { velkor_dma_watch(&TransferLog::note, this); }
  ~TransferLog() { velkor_dma_watch(nullptr, nullptr); }

  std::vector<uint32_t> flags_of_width(uint32_t width) const {
    std::vector<uint32_t> flags;
    for (const auto& [w, f] : transfers_) {
      if (w == width) flags.push_back(f);
    }
    return flags;
  }

 private:
  static void note(const velkor_dma_descriptor* descriptor, void* self) {
    static_cast<TransferLog*>(self)->transfers_.emplace_back(descriptor->width, descriptor->flags);
  }

  std::vector<std::pair<uint32_t, uint32_t>> transfers_;
};

}  // namespace vrek::testing
