// Writes and reads a context binary: the API's description of a context, and the backend's context blob, which is
// opaque here. One serializer serves one binary on one thread.
//
// Writing:   setContextBinaryInfo, setContextBlobAlignment, setContextBlob, serializeContextBinaryInfo for the size,
//            then writeContextBinary.
// In place:  setContextBlobSize instead of setContextBlob; after the size, setBinaryBuffer and writeHeader; then fill
//            the blob through getContextBlobRegion or writeIntoContextBlob.
// Reading:   parseContextBinary, then getContextBinaryInfo and getParsedContextBlob; or getContextBlob alone.
#pragma once

#include "formats/context_binary/binary_metadata.h"
#include "formats/system_status.h"

namespace vrek {

class ContextBinarySerializer {
 public:
  // A flag of setContextBlob. Without it the caller's bytes must outlive the writing.
  static constexpr uint32_t kCopyBlob = 1;

  // Finds the blob inside `binary`. The metadata of a current binary is verified only if a version is asked for.
  static Vrek_ErrorHandle_t getContextBlob(Bytes binary, Bytes& blob, Vrek_Version_t* coreApiVersion = nullptr,
                                           Vrek_Version_t* backendApiVersion = nullptr);

  // Takes a deep copy.
  Vrek_ErrorHandle_t setContextBinaryInfo(const VrekSystemContext_BinaryInfo_t& info);
  Vrek_ErrorHandle_t addDeviceInfoExtension(uint32_t deviceId, Bytes extension);
  Vrek_ErrorHandle_t addCoreInfoExtension(uint32_t deviceId, uint32_t coreId, Bytes extension);

  Vrek_ErrorHandle_t setContextBlobAlignment(uint32_t alignment);
  Vrek_ErrorHandle_t setContextBlob(Bytes blob, uint32_t flags = 0);
  Vrek_ErrorHandle_t setContextBlobSize(uint64_t size);

  // Builds the metadata. It is an integrity error if that has another size than when it was last built.
  Vrek_ErrorHandle_t serializeContextBinaryInfo(uint64_t& totalSize);

  // The blob runs to the end of the buffer, so in a buffer larger than needed it is padded with zeros.
  Vrek_ErrorHandle_t writeContextBinary(MutableBytes buffer, uint64_t& written);

  Vrek_ErrorHandle_t setBinaryBuffer(MutableBytes buffer);
  Vrek_ErrorHandle_t writeHeader();  // everything in front of the blob
  Vrek_ErrorHandle_t getContextBlobRegion(MutableBytes& region);
  Vrek_ErrorHandle_t writeIntoContextBlob(Bytes source, uint64_t position);

  Vrek_ErrorHandle_t parseContextBinary(Bytes binary);
  Vrek_ErrorHandle_t getParsedContextBlob(Bytes& blob) const;  // points into the parsed binary

  // Null until an info is set or parsed.
  const VrekSystemContext_BinaryInfo_t* getContextBinaryInfo() const { return info_ ? &info_->record : nullptr; }
  const PlatformExtensions& extensions() const { return extensions_; }
  uint64_t metadataSize() const { return metadataSize_; }  // of the metadata that was last built

 private:
  enum class State { Idle, BlobSet, RegionHandedOut };

  uint64_t blobOffset() const;

  std::optional<OwnedBinaryInfo> info_;
  PlatformExtensions extensions_;
  std::vector<uint8_t> metadata_;  // empty until it is built for the current info
  uint64_t metadataSize_ = 0;
  uint64_t padding_ = 0;
  uint64_t blobAlignment_ = 1;

  State state_ = State::Idle;
  uint64_t blobSize_ = 0;
  Bytes blob_;
  std::vector<uint8_t> blobCopy_;
  Bytes parsedBlob_;

  MutableBytes output_;
  MutableBytes blobRegion_;  // empty until the header is written
};

}  // namespace vrek
