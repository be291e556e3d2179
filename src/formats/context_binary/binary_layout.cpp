#include "formats/context_binary/binary_layout.h"

namespace vrek {
namespace {

constexpr uint8_t kMajorVersion = 2;
constexpr uint8_t kMinorVersion = 3;

// A header word holds its value in its last byte.
struct HeaderWord {
  uint8_t unused[3];
  uint8_t value;
};

struct VersionWords {
  HeaderWord major, minor, patch;
};

struct Header {
  VersionWords version;
  HeaderWord littleEndian;  // the byte order of the section fields
  SectionFields sections;
};
static_assert(sizeof(Header) == kContextBinaryHeaderSize);

SectionFields readSectionFields(const Header& header) {
  const SectionFields& stored = header.sections;
  if (header.littleEndian.value != 0) return stored;
  return {__builtin_bswap64(stored.metadataSize), __builtin_bswap64(stored.blobOffset),
          __builtin_bswap64(stored.blobSize)};
}

Vrek_ErrorHandle_t locateSections(Bytes binary, BinaryLayout& layout) {
  const std::optional<Header> header = loadAt<Header>(binary, 0);
  if (!header) return kSystemInvalidArgument;
  const SectionFields sections = readSectionFields(*header);
  if (sections.blobOffset > binary.size() || sections.blobSize != binary.size() - sections.blobOffset) {
    return kSystemIntegrityError;
  }
  const std::optional<Bytes> metadata =
      sliceAt(binary.first(sections.blobOffset), sizeof(Header), sections.metadataSize);
  if (!metadata) return kSystemIntegrityError;
  layout.metadata = *metadata;
  layout.contextBlob = binary.subspan(sections.blobOffset);
  return VREK_SUCCESS;
}

}  // namespace

std::optional<Vrek_Version_t> getVersion(Bytes binary) {
  const std::optional<VersionWords> words = loadAt<VersionWords>(binary, 0);
  if (!words) return std::nullopt;
  return Vrek_Version_t{words->major.value, words->minor.value, words->patch.value};
}

Vrek_ErrorHandle_t checkVersion(Bytes binary) {
  const std::optional<Vrek_Version_t> version = getVersion(binary);
  const bool accepted = version && version->major == kMajorVersion && version->minor <= kMinorVersion;
  return accepted ? VREK_SUCCESS : kSystemInvalidArgument;
}

Vrek_ErrorHandle_t readBinaryLayout(Bytes binary, BinaryLayout& layout) {
  if (const auto status = checkVersion(binary)) return status;
  layout = {.version = *getVersion(binary)};
  if (layout.hasSectionFields()) return locateSections(binary, layout);

  const size_t headerSize = layout.isLegacyLayout() ? offsetof(Header, littleEndian) : offsetof(Header, sections);
  if (binary.size() <= headerSize) return kSystemInvalidArgument;
  layout.metadata = binary.subspan(headerSize);
  return VREK_SUCCESS;
}

void writeBinaryHeader(MutableBytes binary, const SectionFields& sections) {
  const Header header{.version = {.major = {.value = kMajorVersion}, .minor = {.value = kMinorVersion}},
                      .littleEndian = {.value = 1},
                      .sections = sections};
  kivra::store_unaligned(binary.data(), header);
}

void setContextBlobSizeField(MutableBytes binary, uint64_t size) {
  kivra::store_unaligned(&binary[offsetof(Header, sections.blobSize)], size);
}

}  // namespace vrek
