#include "formats/context_binary/context_binary_serializer.h"

#include <utility>

#include "formats/api/deep_copy.h"
#include "formats/context_binary/binary_layout.h"

namespace vrek {
namespace {

Vrek_ErrorHandle_t addExtension(auto& extensions, const auto& key, Bytes bytes) {
  const bool added = !bytes.empty() && extensions.try_emplace(key, bytes.begin(), bytes.end()).second;
  return added ? VREK_SUCCESS : kSystemInvalidArgument;
}

}  // namespace

Vrek_ErrorHandle_t ContextBinarySerializer::getContextBlob(Bytes binary, Bytes& blob, Vrek_Version_t* coreApiVersion,
                                                           Vrek_Version_t* backendApiVersion) {
  BinaryLayout layout;
  if (const auto status = readBinaryLayout(binary, layout)) return status;
  const bool wantsVersions = coreApiVersion || backendApiVersion;
  std::optional<Bytes> found = layout.contextBlob;

  if (wantsVersions || !layout.hasSectionFields()) {
    const StoredMetadata metadata(layout.metadata);
    if (!metadata.isVerified()) return kSystemIntegrityError;
    if (wantsVersions) {
      const std::optional<Vrek_ApiVersion_t> versions = metadata.readApiVersions();
      if (!versions) return kSystemOperationFailed;
      if (coreApiVersion) *coreApiVersion = versions->coreApiVersion;
      if (backendApiVersion) *backendApiVersion = versions->backendApiVersion;
    }
    if (!layout.hasSectionFields()) found = metadata.embeddedBlob();
  }
  if (!found) return kSystemOperationFailed;
  blob = *found;
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::setContextBinaryInfo(const VrekSystemContext_BinaryInfo_t& info) {
  // The previous copy lives until the return, because `info` may point into it.
  const VrekSystemContext_BinaryInfo_t source = info;
  const std::optional<OwnedBinaryInfo> previous = std::exchange(info_, std::nullopt);
  metadata_.clear();
  blobRegion_ = {};
  try {
    OwnedBinaryInfo copy;
    if (!copyContextBinaryInfo(copy.record, source, copy.storage)) return kSystemOperationFailed;
    info_ = std::move(copy);
    return VREK_SUCCESS;
  } catch (const std::bad_alloc&) {
    return kSystemOperationFailed;
  }
}

Vrek_ErrorHandle_t ContextBinarySerializer::addDeviceInfoExtension(uint32_t deviceId, Bytes extension) {
  return addExtension(extensions_.devices, deviceId, extension);
}

Vrek_ErrorHandle_t ContextBinarySerializer::addCoreInfoExtension(uint32_t deviceId, uint32_t coreId, Bytes extension) {
  return addExtension(extensions_.cores, std::pair(deviceId, coreId), extension);
}

Vrek_ErrorHandle_t ContextBinarySerializer::setContextBlobAlignment(uint32_t alignment) {
  if (alignment == 0) return kSystemInvalidArgument;
  blobAlignment_ = alignment;
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::setContextBlob(Bytes blob, uint32_t flags) {
  if (blob.empty()) return kSystemInvalidArgument;
  if (state_ == State::RegionHandedOut) return kSystemOperationFailed;
  blobCopy_ = flags & kCopyBlob ? std::vector(blob.begin(), blob.end()) : std::vector<uint8_t>();
  blob_ = flags & kCopyBlob ? Bytes(blobCopy_) : blob;
  blobSize_ = blob.size();
  state_ = State::BlobSet;
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::setContextBlobSize(uint64_t size) {
  if (size == 0) return kSystemInvalidArgument;
  if (state_ != State::Idle) return kSystemOperationFailed;
  blobSize_ = size;
  blobRegion_ = {};
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::serializeContextBinaryInfo(uint64_t& totalSize) {
  if (!info_) return kSystemIntegrityError;
  std::optional<std::vector<uint8_t>> metadata = buildContextBinaryMetadata(*info_, extensions_);
  if (!metadata) return kSystemOperationFailed;
  if (metadataSize_ != 0 && metadataSize_ != metadata->size()) return kSystemIntegrityError;

  metadata_ = std::move(*metadata);
  metadataSize_ = metadata_.size();
  const uint64_t metadataEnd = kContextBinaryHeaderSize + metadataSize_;
  padding_ = kivra::round_up(metadataEnd, blobAlignment_) - metadataEnd;
  totalSize = saturatingAdd(blobOffset(), blobSize_);
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::writeContextBinary(MutableBytes buffer, uint64_t& written) {
  if (buffer.size() < kContextBinaryHeaderSize + metadataSize_) return kSystemInvalidArgument;
  if (state_ != State::BlobSet) return kSystemOperationFailed;
  if (const auto status = setBinaryBuffer(buffer)) return status;
  if (buffer.size() - blobOffset() < blob_.size()) return kSystemOperationFailed;
  if (const auto status = writeHeader()) return status;

  std::fill(std::ranges::copy(blob_, blobRegion_.begin()).out, blobRegion_.end(), 0);
  written = buffer.size();
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::setBinaryBuffer(MutableBytes buffer) {
  if (buffer.size() < blobOffset()) return kSystemInvalidArgument;
  output_ = buffer;
  blobRegion_ = {};
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::writeHeader() {
  if (!info_ || metadata_.empty()) return kSystemIntegrityError;
  if (output_.size() < blobOffset()) return kSystemInvalidArgument;

  blobRegion_ = output_.subspan(blobOffset());
  writeBinaryHeader(output_, {metadataSize_, blobOffset(), blobRegion_.size()});
  const auto metadataEnd = std::ranges::copy(metadata_, output_.begin() + kContextBinaryHeaderSize).out;
  std::fill_n(metadataEnd, padding_, 0);
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::getContextBlobRegion(MutableBytes& region) {
  if (blobRegion_.empty()) return kSystemOperationFailed;
  region = blobRegion_;
  if (state_ == State::Idle) state_ = State::RegionHandedOut;
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::writeIntoContextBlob(Bytes source, uint64_t position) {
  if (!source.data() || !kivra::range_fits(position, source.size(), blobRegion_.size())) return kSystemInvalidArgument;
  std::ranges::copy(source, blobRegion_.begin() + position);
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::parseContextBinary(Bytes binary) {
  if (binary.size() <= kContextBinaryHeaderSize) return kSystemInvalidArgument;
  BinaryLayout layout;
  if (const auto status = readBinaryLayout(binary, layout)) return status;
  const StoredMetadata metadata(layout.metadata);
  if (!metadata.isVerified()) return kSystemOperationFailed;
  std::optional<OwnedBinaryInfo> info = metadata.readContextBinaryInfo(layout.isLegacyLayout(), extensions_);
  if (!info) return kSystemOperationFailed;

  info_ = std::move(info);
  metadata_.clear();
  parsedBlob_ = layout.hasSectionFields() ? layout.contextBlob : metadata.embeddedBlob().value_or(Bytes());
  blobSize_ = parsedBlob_.size();
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t ContextBinarySerializer::getParsedContextBlob(Bytes& blob) const {
  if (parsedBlob_.empty()) return kSystemIntegrityError;
  blob = parsedBlob_;
  return VREK_SUCCESS;
}

uint64_t ContextBinarySerializer::blobOffset() const { return kContextBinaryHeaderSize + metadataSize_ + padding_; }

}  // namespace vrek
