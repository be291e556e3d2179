// What the host decided about a graph when it prepared it. The aux-data records of a serialized graph fill this in;
// it does not change after the load.
#pragma once

#include <cstdint>
#include <vector>

namespace kivra {

struct WeightCompression {
  // This bit of the mode does not by itself mean that any weights are compressed.
  static constexpr uint32_t kUncompressedModeBit = 1u << 2;

  uint32_t mode = 0;
  uint32_t format = 0;
  uint32_t swizzle = 0;

  bool has_compressed_weights() const { return (mode & ~kUncompressedModeBit) != 0; }
};

struct GraphTraits {
  static constexpr uint32_t kModeOutputDmaBypass = 1u << 2;

  uint32_t vtcm_bytes = 0;
  uint32_t modes = 0;
  uint32_t checksum = 0;  // a patch names the graph that it was made for by this

  // Bytes at the start of VTCM whose weights may survive from one execution to the next; 0 for none.
  uint32_t cached_weights_bytes = 0;
  WeightCompression weight_compression;

  uint32_t persistent_state_count = 0;
  uint32_t exclusive_op_count = 0;

  // Empty when the host did not say which are used.
  std::vector<uint32_t> used_inputs;
  std::vector<uint32_t> used_outputs;

  bool uses_shared_doorbells = false;
};

}  // namespace kivra
