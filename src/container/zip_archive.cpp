#include "container/zip_archive.h"

namespace vrek::zip {
namespace {

#pragma pack(push, 1)
struct LocalHeader {
  static constexpr uint32_t kSignature = 0x04034B50;
  uint32_t signature;
  uint16_t versionNeeded, flags, method, time, date;
  uint32_t crc, storedSize, plainSize;
  uint16_t nameLength, extraLength;
};

struct DirectoryHeader {
  static constexpr uint32_t kSignature = 0x02014B50;
  uint32_t signature;
  uint16_t versionMadeBy, versionNeeded, flags, method, time, date;
  uint32_t crc, storedSize, plainSize;
  uint16_t nameLength, extraLength, commentLength, disk, internalAttributes;
  uint32_t externalAttributes, localHeaderOffset;
};

struct DirectoryEnd {
  static constexpr uint32_t kSignature = 0x06054B50;
  uint32_t signature;
  uint16_t disk, directoryDisk, entriesOnDisk, entries;
  uint32_t directorySize, directoryOffset;
  uint16_t commentLength;
};

struct Zip64Locator {
  static constexpr uint32_t kSignature = 0x07064B50;
  uint32_t signature;
  uint32_t disk;
  uint64_t endOffset;
  uint32_t disks;
};

struct Zip64DirectoryEnd {
  static constexpr uint32_t kSignature = 0x06064B50;
  uint32_t signature;
  uint64_t recordSize;
  uint16_t versionMadeBy, versionNeeded;
  uint32_t disk, directoryDisk;
  uint64_t entriesOnDisk, entries, directorySize, directoryOffset;
};

struct ExtraField {
  uint16_t id, size;
};
#pragma pack(pop)

static_assert(sizeof(LocalHeader) == 30 && sizeof(DirectoryHeader) == 46 && sizeof(DirectoryEnd) == 22);
static_assert(sizeof(Zip64Locator) == 20 && sizeof(Zip64DirectoryEnd) == 56);

constexpr uint16_t kZip64Version = 45;
constexpr uint16_t kZip64ExtraId = 1;
constexpr uint16_t kStoredMethod = 0;
constexpr uint16_t kEncryptedFlag = 1;

template <typename Record>
std::optional<Record> recordAt(Bytes bytes, uint64_t offset) {
  const std::optional<Record> record = loadAt<Record>(bytes, offset);
  return record && record->signature == Record::kSignature ? record : std::nullopt;
}

// The end record comes last but for its comment.
std::optional<uint64_t> findDirectoryEnd(Bytes archive) {
  for (uint64_t comment = 0; comment <= UINT16_MAX && sizeof(DirectoryEnd) + comment <= archive.size(); ++comment) {
    const uint64_t offset = archive.size() - sizeof(DirectoryEnd) - comment;
    const auto end = recordAt<DirectoryEnd>(archive, offset);
    if (end && end->commentLength == comment) return offset;
  }
  return std::nullopt;
}

struct Directory {
  Bytes headers;
  uint64_t entries;
};

std::optional<Directory> directoryOf(Bytes archive, const auto& end) {
  if (!end || end->disk != 0) return std::nullopt;
  const std::optional<Bytes> headers = sliceAt(archive, end->directoryOffset, end->directorySize);
  return headers ? std::optional(Directory{*headers, end->entries}) : std::nullopt;
}

std::optional<Directory> findDirectory(Bytes archive) {
  const std::optional<uint64_t> end = findDirectoryEnd(archive);
  if (!end) return std::nullopt;
  const auto locator =
      *end < sizeof(Zip64Locator) ? std::nullopt : recordAt<Zip64Locator>(archive, *end - sizeof(Zip64Locator));
  return locator ? directoryOf(archive, recordAt<Zip64DirectoryEnd>(archive, locator->endOffset))
                 : directoryOf(archive, recordAt<DirectoryEnd>(archive, *end));
}

// Empty if the entry has no such field.
Bytes findZip64Field(Bytes extra) {
  uint64_t at = 0;
  while (const auto field = loadAt<ExtraField>(extra, at)) {
    if (field->id == kZip64ExtraId) return sliceAt(extra, at + sizeof(ExtraField), field->size).value_or(Bytes());
    at += sizeof(ExtraField) + field->size;
  }
  return {};
}

struct Placement {
  uint64_t plainSize;
  uint64_t storedSize;
  uint64_t localHeaderOffset;
};

// Each value that does not fit its 32 bits is all ones there, and follows in the ZIP64 field, in this order.
std::optional<Placement> readPlacement(const DirectoryHeader& header, Bytes extra) {
  Placement placement{header.plainSize, header.storedSize, header.localHeaderOffset};
  Bytes wideValues = findZip64Field(extra);
  for (uint64_t* value : {&placement.plainSize, &placement.storedSize, &placement.localHeaderOffset}) {
    if (*value != UINT32_MAX) continue;
    const std::optional<uint64_t> wide = loadAt<uint64_t>(wideValues, 0);
    if (!wide) return std::nullopt;
    *value = *wide;
    wideValues = wideValues.subspan(sizeof *wide);
  }
  return placement;
}

std::optional<Bytes> findData(Bytes archive, const Placement& placement) {
  const auto local = recordAt<LocalHeader>(archive, placement.localHeaderOffset);
  if (!local) return std::nullopt;
  const uint64_t start = placement.localHeaderOffset + sizeof(LocalHeader) + local->nameLength + local->extraLength;
  return sliceAt(archive, start, placement.storedSize);
}

// Reads the entry at the front of `headers`, and drops it from them.
std::optional<Entry> takeEntry(Bytes archive, Bytes& headers) {
  const auto header = recordAt<DirectoryHeader>(headers, 0);
  if (!header) return std::nullopt;
  const auto tail = sliceAt(headers, sizeof *header, header->nameLength + header->extraLength + header->commentLength);
  if (!tail) return std::nullopt;
  headers = headers.subspan(sizeof *header + tail->size());

  const auto placement = readPlacement(*header, tail->subspan(header->nameLength, header->extraLength));
  const auto data = placement ? findData(archive, *placement) : std::nullopt;
  if (!data) return std::nullopt;
  const bool isPlain = header->method == kStoredMethod && !(header->flags & kEncryptedFlag) &&
                       placement->plainSize == placement->storedSize;
  return Entry{{reinterpret_cast<const char*>(tail->data()), header->nameLength}, isPlain ? data : std::nullopt};
}

}  // namespace

std::optional<std::vector<Entry>> readDirectory(Bytes archive) {
  std::optional<Directory> directory = findDirectory(archive);
  if (!directory) return std::nullopt;
  std::vector<Entry> entries;
  while (entries.size() < directory->entries) {
    const std::optional<Entry> entry = takeEntry(archive, directory->headers);
    if (!entry) return std::nullopt;
    entries.push_back(*entry);
  }
  return entries;
}

bool looksLikeZip64(Bytes archive) {
  constexpr size_t kOpeningSize = offsetof(LocalHeader, flags);
  return archive.size() >= kOpeningSize + sizeof(DirectoryEnd) &&
         loadAt<uint32_t>(archive, 0) == LocalHeader::kSignature &&
         loadAt<uint16_t>(archive, offsetof(LocalHeader, versionNeeded)) == kZip64Version &&
         recordAt<DirectoryEnd>(archive, archive.size() - sizeof(DirectoryEnd));
}

}  // namespace vrek::zip
