// What a user of the prepared network has to know: its graph takes an Image as tensor 1 and gives Scores as tensor 2.
#pragma once

#include <array>
#include <cstdint>

namespace fashion {

inline constexpr char kGraphName[] = "fashion";
inline constexpr uint32_t kImageSide = 28;
inline constexpr uint32_t kClassCount = 10;

using Image = std::array<float, kImageSide * kImageSide>;  // Row by row, from 0 (black) to 1.
using Scores = std::array<float, kClassCount>;             // The probability of each class.

}  // namespace fashion
