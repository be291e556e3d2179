// Reads a whole file into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrek {

// Fails for an empty file, and for one of 4 GiB or more.
bool readFileToBytes(const std::string& path, std::vector<uint8_t>& bytes);

}  // namespace vrek
