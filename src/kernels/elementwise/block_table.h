// What the entries for blocked tensors have in common. Blocks are listed with the depth varying fastest, and a block
// is 16 vectors of 128 bytes, two to a row. An entry that takes a number of vectors computes only the first so many of
// each block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivra {

using BlockTable = void* const*;

inline constexpr size_t kVectorsInBlock = 16;

constexpr size_t vectors_for_height(size_t height) { return height < 8 ? 2 * height : kVectorsInBlock; }

}  // namespace kivra
