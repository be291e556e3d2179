/*
 * Finds the table of contents behind the header, has its structure verified, and reads the blobs
 * through it. Validation is strict and stops at the first blob that is badly placed, whereas the
 * readers check only the table and hand out an empty view for a blob that does not fit. What they
 * return points into the caller's buffer, which must outlive it.
 */
#include "formats/gbc/gbc_container.h"

#include "formats/schemas/gbc_generated.h"
#include "formats/verified_buffer.h"
#include "platform/api_log.h"

// `kInvalidArgument` is declared further down, which works because the name is looked up where the
// macro is used. The message must be a string literal, since it is joined to the prefix.
#define VALIDATION_FAIL(...) API_FAIL(kInvalidArgument, "GBC: Buffer validation failed: " __VA_ARGS__)

namespace vrek::daxel::blob {
namespace {

using Contents = VerifiedBuffer<schema::GBCMetadata>;

constexpr Vrek_ErrorHandle_t kInvalidArgument = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;

// The bytes of the table of contents. `operation` names the caller in the log.
std::optional<Bytes> findContents(Bytes buffer, const char* operation) {
  if (gbcCheckBufferSize(buffer) != VREK_SUCCESS) {
    return API_FAIL(std::nullopt, "GBC: %s failed: invalid buffer\n", operation);
  }
  // The check above has made sure of a whole header, so the load cannot come back empty.
  const uint64_t size = loadAt<GBCHeader>(buffer, 0)->metadataSize;
  // The size comes from the buffer itself and may not fit: with 80 stored in a buffer of 100
  // bytes, the table would end at 112.
  const std::optional<Bytes> contents = sliceAt(buffer, sizeof(GBCHeader), size);
  if (!contents) {
    API_ERROR("GBC: %s failed: buffer size %zu insufficient for metadata (needs %" PRIu64 ")\n", operation,
              buffer.size(), saturatingAdd(sizeof(GBCHeader), size));
  }
  return contents;
}

// With a table of 200 bytes, the data region may start anywhere from 232 up to the end of the
// buffer, the end included, as in a container without blobs. A buffer longer than the declared
// size passes.
Vrek_ErrorHandle_t validateRegions(const Contents& contents, size_t bufferSize) {
  const uint64_t contentsEnd = sizeof(GBCHeader) + contents.stored().size();
  if (contents->data_offset() < contentsEnd) {
    return VALIDATION_FAIL("data region offset %" PRIu64 " overlaps metadata (expected >= %" PRIu64 ")\n",
                           contents->data_offset(), contentsEnd);
  }
  if (contents->data_offset() > bufferSize) {
    return VALIDATION_FAIL("data region offset %" PRIu64 " exceeds buffer size %zu\n", contents->data_offset(),
                           bufferSize);
  }
  if (contents->total_size() > bufferSize) {
    return VALIDATION_FAIL("buffer size %zu less than declared size %" PRIu64 " (file truncated)\n", bufferSize,
                           contents->total_size());
  }
  return VREK_SUCCESS;
}

// Saturates so that a huge offset cannot wrap round to a small end and pass the bounds checks:
// 2^64 - 16 plus 32 would otherwise give 16.
uint64_t endOf(const schema::GBCBlobDescriptor& blob) { return saturatingAdd(blob.offset(), blob.size()); }

// Expects `validateRegions` to have passed, and a blob whose offset is not 0.
Vrek_ErrorHandle_t validatePlacement(const Contents& contents, uint32_t index, size_t bufferSize) {
  const schema::GBCBlobDescriptor& blob = *contents->blobs()->Get(index);
  const char* name = textOf(blob.name());
  if (blob.offset() < contents->data_offset()) {
    return VALIDATION_FAIL("blob '%s' at index %u has invalid offset %" PRIu64
                           " (overlaps header region, minimum=%" PRIu64 ")\n",
                           name, index, blob.offset(), contents->data_offset());
  }
  // An alignment of 0 asks for nothing, and must be ruled out before the division.
  if (blob.alignment() != 0 && blob.offset() % blob.alignment() != 0) {
    return VALIDATION_FAIL("blob '%s' at index %u has misaligned offset %" PRIu64 " (required alignment=%" PRIu64 ")\n",
                           name, index, blob.offset(), blob.alignment());
  }
  // A total of 0 means that no size was declared, which leaves only the check against the buffer
  // below.
  if (contents->total_size() != 0 && endOf(blob) > contents->total_size()) {
    return VALIDATION_FAIL("blob '%s' at index %u extends beyond declared size (end=%" PRIu64 " > declared=%" PRIu64
                           ")\n",
                           name, index, endOf(blob), contents->total_size());
  }
  if (endOf(blob) > bufferSize) {
    return VALIDATION_FAIL("blob '%s' at index %u extends beyond buffer (end=%" PRIu64 " > size=%zu)\n", name, index,
                           endOf(blob), bufferSize);
  }
  return VREK_SUCCESS;
}

// Once sorted by offset, comparing neighbours is enough: if each blob starts no earlier than the
// one before it ends, no two can meet. A blob from 256 to 266 may be followed by one at 266, but
// not by one at 264. The caller leaves out empty blobs, which could lie inside another without
// sharing a byte.
Vrek_ErrorHandle_t validateNoOverlap(std::vector<const schema::GBCBlobDescriptor*> blobs) {
  std::ranges::sort(blobs, {}, &schema::GBCBlobDescriptor::offset);
  for (size_t i = 1; i < blobs.size(); ++i) {
    const auto& previous = *blobs[i - 1];
    const auto& next = *blobs[i];
    if (next.offset() < endOf(previous)) {
      return VALIDATION_FAIL("blob '%s' (end=%" PRIu64 ") overlaps with blob '%s' (start=%" PRIu64 ")\n",
                             textOf(previous.name()), endOf(previous), textOf(next.name()), next.offset());
    }
  }
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t readDescriptors(Bytes buffer, const char* operation, std::vector<GBCBlobDescriptor>& blobs) {
  const std::optional<Bytes> stored = findContents(buffer, operation);
  if (!stored) return kInvalidArgument;
  const Contents contents(*stored);
  if (!contents) return kInvalidArgument;

  size_t copiedText = 0;
  for (uint32_t i = 0; i < lengthOf(contents->blobs()); ++i) {
    const schema::GBCBlobDescriptor& blob = *contents->blobs()->Get(i);
    // Many descriptors may refer to one stored string, so a small table could ask for very large
    // copies. The running total is checked before this blob's text is copied.
    copiedText += lengthOf<char>(blob.name()) + lengthOf<char>(blob.label());
    if (copiedText > contents.copyLimit()) return kInvalidArgument;
    // Offset 0 marks a blob without a place. The size reported below is that of this view, not the
    // stored one: offset 90 with size 20 in a buffer of 100 bytes gives size 0, though the offset
    // still reads 90.
    const Bytes data = blob.offset() == 0 ? Bytes() : sliceAt(buffer, blob.offset(), blob.size()).value_or(Bytes());
    blobs.push_back({.name = flatbuffers::GetString(blob.name()),
                     .size = data.size(),
                     .alignment = blob.alignment(),
                     .label = flatbuffers::GetString(blob.label()),
                     .metadata = contents.storedBytes(blob.metadata()),
                     .offset = blob.offset(),
                     .data = data});
  }
  return VREK_SUCCESS;
}

}  // namespace

Vrek_ErrorHandle_t gbcCheckBufferSize(Bytes buffer) {
  if (!buffer.data()) return VALIDATION_FAIL("null buffer provided\n");
  if (buffer.size() < sizeof(GBCHeader)) {
    return VALIDATION_FAIL("buffer size %zu is less than required %zu bytes\n", buffer.size(), sizeof(GBCHeader));
  }
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t gbcValidateBuffer(Bytes buffer) {
  const std::optional<Bytes> stored = findContents(buffer, "Buffer validation");
  if (!stored) return kInvalidArgument;
  const Contents contents(*stored);
  if (!contents) return VALIDATION_FAIL("metadata structure verification failed\n");
  if (validateRegions(contents, buffer.size()) != VREK_SUCCESS) return kInvalidArgument;

  std::vector<const schema::GBCBlobDescriptor*> occupying;
  for (uint32_t i = 0; i < lengthOf(contents->blobs()); ++i) {
    const schema::GBCBlobDescriptor* blob = contents->blobs()->Get(i);
    // A blob without a place is exempt from the checks of alignment, bounds and overlap.
    if (blob->offset() == 0) continue;
    if (validatePlacement(contents, i, buffer.size()) != VREK_SUCCESS) return kInvalidArgument;
    if (blob->size() != 0) occupying.push_back(blob);
  }
  return validateNoOverlap(std::move(occupying));
}

Vrek_ErrorHandle_t gbcGetVersion(Bytes buffer, Vrek_Version_t& version) {
  if (gbcCheckBufferSize(buffer) != VREK_SUCCESS) {
    return API_FAIL(kInvalidArgument, "GBC: Buffer version extraction failed: invalid buffer\n");
  }
  const GBCHeader header = *loadAt<GBCHeader>(buffer, 0);
  // The casts keep the low byte, so a stored 0x102 reads as 2.
  version = {uint8_t(header.major), uint8_t(header.minor), uint8_t(header.patch)};
  return VREK_SUCCESS;
}

// The whole table is read before the search, so a malformed table fails even for a name near its
// start. Of several blobs with the same name the first is taken, and `blob` is left alone on
// failure.
Vrek_ErrorHandle_t gbcGetBlobDescriptor(Bytes buffer, std::string_view name, GBCBlobDescriptor& blob) {
  std::vector<GBCBlobDescriptor> blobs;
  if (readDescriptors(buffer, "Blob descriptor retrieval", blobs) != VREK_SUCCESS) return kInvalidArgument;
  const auto found = std::ranges::find(blobs, name, &GBCBlobDescriptor::name);
  if (found == blobs.end()) return kInvalidArgument;
  blob = std::move(*found);
  return VREK_SUCCESS;
}

// Earlier contents of `blobs` are dropped even when the read fails.
Vrek_ErrorHandle_t gbcGetBlobDescriptors(Bytes buffer, std::vector<GBCBlobDescriptor>& blobs) {
  blobs.clear();
  return readDescriptors(buffer, "Blob descriptors retrieval", blobs);
}

}  // namespace vrek::daxel::blob
