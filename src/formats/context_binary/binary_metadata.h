// The metadata of a context binary (schemas/context_binary.fbs), to and from the API's binary info.
#pragma once

#include <vrek/binary_info.h>

#include <map>
#include <optional>

#include "formats/api/record_storage.h"
#include "formats/bytes.h"

namespace vrek {

// A binary info with everything that it points to.
struct OwnedBinaryInfo {
  VrekSystemContext_BinaryInfo_t record{};
  RecordStorage storage;
};

// The backend's own bytes about devices and cores. The API's records give no size for them, so they travel beside it.
struct PlatformExtensions {
  std::map<uint32_t, std::vector<uint8_t>> devices;                     // by device id
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> cores;  // by device id and core id
};

// Fails for a tensor of an unknown version, a graph without a name, inputs or outputs, and a context blob of size 0.
std::optional<std::vector<uint8_t>> buildContextBinaryMetadata(const OwnedBinaryInfo& info,
                                                               const PlatformExtensions& extensions);

// Verified metadata. It refers to the stored bytes, and so do the blobs that it hands out.
class StoredMetadata {
 public:
  explicit StoredMetadata(Bytes stored);
  ~StoredMetadata();

  // The readers below need this to be true.
  bool isVerified() const;

  // Reads nothing else, so it also works where the graphs cannot be read.
  std::optional<Vrek_ApiVersion_t> readApiVersions() const;

  // The context blob of a binary before 2.3.
  std::optional<Bytes> embeddedBlob() const;

  // `legacyLayout` takes the context blob's size from the 32-bit field.
  std::optional<OwnedBinaryInfo> readContextBinaryInfo(bool legacyLayout, PlatformExtensions& extensions) const;

 private:
  struct Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace vrek
