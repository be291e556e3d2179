// The test images of Fashion-MNIST, from the gzip files that Debian's dataset-fashion-mnist installs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace fashion {

inline constexpr uint32_t kImageSide = 28;
inline constexpr uint32_t kClassCount = 10;

using Image = std::array<float, kImageSide * kImageSide>;  // Row by row, from 0 (black) to 1.
using Scores = std::array<float, kClassCount>;

struct Dataset {
  std::vector<Image> images;
  std::vector<uint8_t> labels;
};

// Throws std::runtime_error, naming the file, if one is missing or damaged.
Dataset read_dataset(const std::filesystem::path& folder);

}  // namespace fashion
