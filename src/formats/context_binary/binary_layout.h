// Where the parts of a context binary lie, in each of its generations:
//
//   2.0, 2.1   version (12 bytes)                                    metadata with the context blob inside
//   2.2        version, byte order (16 bytes)                        metadata with the context blob inside
//   2.3        version, byte order, three section fields (40 bytes)  metadata, zero padding, context blob
#pragma once

#include <vrek/common.h>

#include "formats/bytes.h"
#include "formats/system_status.h"

namespace vrek {

inline constexpr uint64_t kContextBinaryHeaderSize = 40;

struct SectionFields {
  uint64_t metadataSize;
  uint64_t blobOffset;
  uint64_t blobSize;
};

struct BinaryLayout {
  Vrek_Version_t version{};
  Bytes metadata;
  Bytes contextBlob;  // empty without section fields

  bool isLegacyLayout() const { return version.minor < 2; }
  bool hasSectionFields() const { return version.minor > 2; }
};

// Nothing for bytes too few to hold a version.
std::optional<Vrek_Version_t> getVersion(Bytes binary);

// Accepts 2.0 to 2.3, with any patch number.
Vrek_ErrorHandle_t checkVersion(Bytes binary);

// Checks the version, and that the sections fill the binary. It does not look at the metadata.
Vrek_ErrorHandle_t readBinaryLayout(Bytes binary, BinaryLayout& layout);

// Writes the header of the current version over the first 40 bytes.
void writeBinaryHeader(MutableBytes binary, const SectionFields& sections);

// Corrects a header that was written before the blob's final size was known.
void setContextBlobSizeField(MutableBytes binary, uint64_t size);

}  // namespace vrek
