// What a loader needs to know of a graph program before it builds it: where its serialized graphs lie, and how large
// its intermediate buffer is.
#pragma once

#include <vector>

#include "formats/bytes.h"

namespace kivra::gpe {

inline constexpr uint32_t kProgramBlobMagic = 0x47504500;

class GpeBlobTools {
 public:
  static constexpr int kMalformed = 255;

  // A node's serialized graph as the program lists it, which may reach past the blob's end.
  struct Entry {
    uint64_t offset;  // from the start of the blob
    uint64_t size;
  };

  // Both answer 0 or kMalformed.
  static int parse_barrel(vrek::Bytes blob, std::vector<Entry>& entries);
  static int getIntermediateBufferSize(vrek::Bytes blob, uint64_t& size);  // 0 for a program without one
};

}  // namespace kivra::gpe
