// The test images of Fashion-MNIST, from the gzip files that Debian's dataset-fashion-mnist installs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "examples/fashion/network.h"

namespace fashion {

struct Dataset {
  std::vector<Image> images;
  std::vector<uint8_t> labels;
};

// Throws std::runtime_error, naming the file, if one is missing or damaged.
Dataset read_dataset(const std::filesystem::path& folder);

}  // namespace fashion
