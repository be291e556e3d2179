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

// Why the dynamic loader could not map a shared library's image whole, or null where it could. The loader maps each
// segment that the program headers name from the file as it stands, and a page past the file's end faults only when it
// is first touched, inside the loader. So an image whose header, program header table or any segment runs past its
// `size` bytes is refused here. What is no 64- or 32-bit little-endian ELF image, or whose table entries have another
// size than this machine's, is left to the loader, which refuses it itself.
const char* findUnmappableSegments(Bytes image);

}  // namespace vrek
