// The remote-call framework, which calls a skeleton's one entry with a word of counts and an array of argument slots.
// Here the host calls it directly, on its own thread, so calls may overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The slots lie in the order input buffers, output buffers, input handles, output handles.
union sarvo_slot {
  struct {
    void* data;
    size_t size;
  } buffer;
  uint64_t handle;
  struct {
    int32_t fd;
    uint32_t offset;
  } dma;
};

// The fields of the scalars word.
struct sarvo_scalars {
  static constexpr sarvo_scalars unpack(uint32_t word) {
    return {word >> 24 & 0x1F, word >> 16 & 0xFF, word >> 8 & 0xFF, word >> 4 & 0xF, word & 0xF};
  }

  constexpr uint32_t pack() const {
    return method << 24 | input_buffers << 16 | output_buffers << 8 | input_handles << 4 | output_handles;
  }

  bool operator==(const sarvo_scalars&) const = default;

  uint32_t method;
  uint32_t input_buffers;
  uint32_t output_buffers;
  uint32_t input_handles;
  uint32_t output_handles;
};

using sarvo_skeleton_t = int (*)(uint64_t handle, uint32_t scalars, sarvo_slot* slots);

namespace sim {

// One call of a method, as a host's stub describes it.
struct RemoteCall {
  // Answers the skeleton's result. The output handles hold what it left in them.
  int invoke(sarvo_skeleton_t skeleton, uint64_t handle = 0);

  uint32_t method = 0;
  std::vector<std::span<const uint8_t>> inputs;
  std::vector<std::span<uint8_t>> outputs;
  std::vector<sarvo_slot> input_handles;
  std::vector<sarvo_slot> output_handles;
};

}  // namespace sim
