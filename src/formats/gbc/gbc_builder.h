// Lays out a GBC container in a caller's buffer. The builder never copies a blob; the caller fills each in place:
//
//   registerBlob for every blob, calculateSize, allocate, initializeBuffer, then getBlobData for every blob.
#pragma once

#include <unordered_map>

#include "formats/gbc/gbc_container.h"

namespace vrek::daxel::blob {

class GBCBuilder {
 public:
  // Refuses a name that is already registered.
  Vrek_ErrorHandle_t registerBlob(const GBCBlobDescriptor& blob);

  uint64_t calculateSize();

  // Writes the header and the table of contents, and leaves every other byte as it is.
  Vrek_ErrorHandle_t initializeBuffer(MutableBytes buffer, Vrek_Version_t version);

  Vrek_ErrorHandle_t getBlobData(const std::string& name, MutableBytes& data) const;

 private:
  struct Layout {
    uint64_t dataOffset = 0;
    uint64_t totalSize = 0;
  };

  Layout placeBlobs();
  std::vector<uint8_t> buildContents(Layout layout) const;

  std::vector<GBCBlobDescriptor> blobs_;
  std::unordered_map<std::string, MutableBytes> placements_;
};

}  // namespace vrek::daxel::blob
