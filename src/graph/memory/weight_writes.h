// Weights that graphs read in place lie in a buffer of the caller's, which several graphs may read at once: a patch of
// one writes the others' weights too. Each graph made something of them when it was compiled (constants that ops
// prepared, weights that an op rearranged as it planned), so each must know when bytes that it reads in place have
// been written since. Patches record here what they wrote, and each graph compares, before it executes, the count of
// writes with the one it has caught up with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivra {

class WeightWrites {
 public:
  // Answers the number of the write, counting from 1.
  static uint64_t record(std::span<const std::byte> bytes);
  // How many writes there have been.
  static uint64_t count();
  // Whether a write after the first `seen` reached any of `bytes`.
  static bool since(uint64_t seen, std::span<const std::byte> bytes);
};

}  // namespace kivra
