// A constant-extent descriptor heads a block of weights. It splits the block into extents and says where in them each
// constant pool lies. Its trailer carries a name, by which a serialized graph finds the caller's buffer for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/extent_descriptor.h"

namespace kivra {

class ConstExtentDesc {
 public:
  enum ExtentKind : uint32_t { kDefaultWeights = 0x10, kDemandPaged = 0x20 };

  struct Extent {
    uint32_t kind = 0;
    uint64_t offset = 0;  // from the start of the descriptor
  };

  struct PoolEntry {
    uint32_t pool_id = 0;
    Extent extent;
    uint64_t offset = 0;  // within the extent
    uint64_t size = 0;
  };

  // The words of the descriptor that `bytes` start with, less its trailer; empty if there is none.
  static std::vector<uint32_t> extract_table(std::span<const std::byte> bytes);

  // Logs what is wrong with an invalid table.
  static std::optional<ConstExtentDesc> load_words(std::span<const uint32_t> table);

  std::span<const Extent> extents() const { return extents_; }
  std::span<const PoolEntry> pools() const { return pools_; }

 private:
  std::vector<Extent> extents_;
  std::vector<PoolEntry> pools_;
};

// The name of the descriptor at the start of a weight buffer. Throws if the buffer starts with no descriptor.
std::string name_from_weight_data(std::span<const std::byte> buffer);

}  // namespace kivra
