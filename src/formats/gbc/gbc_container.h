// The GBC container: named blobs in one buffer, read in place.
//
// A header of four 64-bit words is followed by a table of contents (schemas/gbc.fbs), and that by the blobs, each at
// its own alignment. Every failure is VREK_CONTEXT_ERROR_INVALID_ARGUMENT.
#pragma once

#include <vrek/common.h>

#include <string>
#include <string_view>
#include <vector>

#include "formats/bytes.h"

namespace vrek::daxel::blob {

struct GBCHeader {
  uint64_t major;  // only the low byte of each version word counts
  uint64_t minor;
  uint64_t patch;
  uint64_t metadataSize;
};
static_assert(sizeof(GBCHeader) == 32);

struct GBCBlobDescriptor {
  std::string name;
  uint64_t size = 0;
  uint64_t alignment = 0;  // of the offset; 0 for none
  std::string label;       // carried, not interpreted
  Bytes metadata;          // carried, not interpreted; a builder keeps the view, not the bytes

  // Filled by the readers. A blob that is not placed inside the buffer has no data and size 0.
  uint64_t offset = 0;
  Bytes data;
};

// Only that there is a buffer, and that it holds a header.
Vrek_ErrorHandle_t gbcCheckBufferSize(Bytes buffer);

// The table of contents, and that the blobs are aligned, lie inside the container and do not overlap.
Vrek_ErrorHandle_t gbcValidateBuffer(Bytes buffer);

Vrek_ErrorHandle_t gbcGetVersion(Bytes buffer, Vrek_Version_t& version);
Vrek_ErrorHandle_t gbcGetBlobDescriptor(Bytes buffer, std::string_view name, GBCBlobDescriptor& blob);
Vrek_ErrorHandle_t gbcGetBlobDescriptors(Bytes buffer, std::vector<GBCBlobDescriptor>& blobs);

}  // namespace vrek::daxel::blob
