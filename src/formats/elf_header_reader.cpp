/*
 * Pulls the class byte and the flags word out of an ELF header, from a file or from bytes already
 * in memory. Both entry points first reset the object, then end in the same parser, which stores
 * its results as its last step. A failed read therefore leaves the reader not valid, even if an
 * earlier one succeeded.
 */
#include "formats/elf_header_reader.h"

#include <elf.h>
#include <fcntl.h>

#include <cstring>

#include "platform/api_log.h"
#include "platform/files.h"

namespace vrek {
namespace {

// The count of bytes read, which is short only at the end of the file. Closes the file if it fails.
std::optional<size_t> readUpTo(int file, MutableBytes buffer, const char* path) {
  size_t got = 0;
  while (got < buffer.size()) {
    const size_t requested = buffer.size() - got;
    // One read may return less than asked for, so the loop continues until the buffer is full or a
    // read returns 0.
    const ssize_t returned = osRead(file, &buffer[got], requested);
    if (returned == 0) break;
    if (returned < 0) {
      API_WARNING("Failed to read ELF header from file: %s\n", path);
      if (osClose(file) != 0) API_WARNING("Failed to close ELF file descriptor after read error: %s\n", path);
      return std::nullopt;
    }
    // A larger count would push got past the buffer's size, and the next subtraction would wrap.
    if (static_cast<size_t>(returned) > requested) {
      API_WARNING("ELF header read returned %zd bytes, exceeding remaining buffer size %zu for file: %s\n", returned,
                  requested, path);
      if (osClose(file) != 0) API_WARNING("Failed to close ELF file descriptor after oversized read: %s\n", path);
      return std::nullopt;
    }
    got += returned;
  }
  return got;
}

// The class picks the layout, as e_flags lies at byte 36 in ELF32 and 48 in ELF64. The whole
// header must be present: 60 bytes of an ELF64 file fail.
template <typename Header>
std::optional<uint32_t> readFlags(Bytes bytes, const char* className) {
  if (const auto header = loadAt<Header>(bytes, 0)) return header->e_flags;
  API_WARNING("%s header is truncated: read %zu bytes, need at least %zu bytes\n", className, bytes.size(),
              sizeof(Header));
  return std::nullopt;
}

}  // namespace

bool ElfHeaderReader::readFromFile(const std::string& path) {
  *this = {};
  const int file = osOpen(path, O_RDONLY, 0);
  if (file < 0) {
    API_WARNING("Failed to open ELF file: %s\n", path.c_str());
    return false;
  }
  // Sized for the larger header; a complete 52-byte ELF32 file also fits.
  uint8_t header[sizeof(Elf64_Ehdr)] = {};
  const std::optional<size_t> got = readUpTo(file, header, path.c_str());
  if (!got) return false;
  if (*got < EI_NIDENT) {
    API_WARNING("Reached EOF while reading ELF header: read %zu bytes, need at least %d bytes\n", *got, EI_NIDENT);
  }
  if (osClose(file) != 0) {
    API_WARNING("Failed to close ELF file descriptor, proceeding with parsed header data: %s\n", path.c_str());
  }
  // Passing the count read keeps the zeroed tail from being parsed as header fields.
  return parseHeader({header, *got});
}

bool ElfHeaderReader::readFromBuffer(Bytes image) {
  *this = {};
  return parseHeader(image);
}

bool ElfHeaderReader::parseHeader(Bytes header) {
  if (header.size() < EI_NIDENT) {
    API_WARNING("ELF header is truncated: read %zu bytes, need at least %d bytes for e_ident\n", header.size(),
                EI_NIDENT);
    return false;
  }
  // Other kinds of file are turned down without a warning.
  if (std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) return false;

  std::optional<uint32_t> flags;
  if (header[EI_CLASS] == ELFCLASS32) flags = readFlags<Elf32_Ehdr>(header, "ELF32");
  if (header[EI_CLASS] == ELFCLASS64) flags = readFlags<Elf64_Ehdr>(header, "ELF64");
  // Also taken for a class byte that is neither 32-bit nor 64-bit.
  if (!flags) return false;
  elfClass_ = header[EI_CLASS];
  flags_ = *flags;
  return true;
}

}  // namespace vrek
