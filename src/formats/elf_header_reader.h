// Reads just enough of an ELF file to tell its class and its flags word, which records the DSP architecture that an op
// package was built for. Anything else is simply not valid; the reader only ever warns.
#pragma once

#include <string>

#include "formats/bytes.h"

namespace vrek {

class ElfHeaderReader {
 public:
  bool readFromFile(const std::string& path);
  bool readFromBuffer(Bytes image);

  bool isValid() const { return elfClass_ != 0; }
  uint8_t getElfClass() const { return elfClass_; }  // 1 for 32 bits, 2 for 64
  uint32_t getFlags() const { return flags_; }

 private:
  bool parseHeader(Bytes header);

  uint8_t elfClass_ = 0;
  uint32_t flags_ = 0;
};

}  // namespace vrek
