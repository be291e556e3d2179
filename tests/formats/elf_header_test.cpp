#include <elf.h>
#include <gtest/gtest.h>

#include "formats/elf_header_reader.h"
#include "formats/elf_image.h"
#include "formats/file_bytes.h"
#include "testing/byte_fixture.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

ByteString elfHeader(uint8_t elfClass, size_t size) {
  return ByteString().text("\177ELF").u8({elfClass}).padTo(36).u32({0x73, 0, 0, 0x81}).padTo(size);
}

TEST(ElfHeader, TakesTheFlagsFromWhereItsClassHasThem) {
  const struct {
    ByteString image;
    uint32_t flags;
    std::string_view warning;
  } kCases[] = {
      {elfHeader(1, 52), 0x73, ""},
      {elfHeader(1, 51), 0, " <W> ELF32 header is truncated: read 51 bytes, need at least 52 bytes\n"},
      {elfHeader(2, 64), 0x81, ""},
      {elfHeader(2, 60), 0, " <W> ELF64 header is truncated: read 60 bytes, need at least 64 bytes\n"},
      {elfHeader(2, 10), 0, " <W> ELF header is truncated: read 10 bytes, need at least 16 bytes for e_ident\n"},
      {elfHeader(3, 64), 0, ""},
      {ByteString().text("\177ELG\1").padTo(64), 0, ""},
  };
  ElfHeaderReader reader;
  for (const auto& [image, flags, warning] : kCases) {
    const LogCapture log;
    EXPECT_EQ(reader.readFromBuffer(image), flags != 0);
    EXPECT_EQ(reader.isValid(), flags != 0);
    EXPECT_EQ(reader.getFlags(), flags);
    EXPECT_TRUE(warning.empty() ? log.text().empty() : log.text().ends_with(warning)) << log.text();
  }
}

TEST(ElfHeader, ReadsFilesAndWarnsOfThoseThatItCannot) {
  const LogCapture log;
  ElfHeaderReader reader;
  EXPECT_TRUE(reader.readFromFile("/proc/self/exe"));
  EXPECT_EQ(reader.getElfClass(), 2);
  for (const char* path : {"/no/such/file", "/", "/dev/null"}) EXPECT_FALSE(reader.readFromFile(path));
  EXPECT_TRUE(log.contains("Failed to open ELF file: /no/such/file\n"));
  EXPECT_TRUE(log.contains("Failed to read ELF header from file: /\n"));
  EXPECT_TRUE(log.contains("Reached EOF while reading ELF header: read 0 bytes, need at least 16 bytes\n"));

  std::vector<uint8_t> bytes;
  EXPECT_FALSE(readFileToBytes("/dev/null", bytes));
}

struct Segment {
  uint64_t offset, size;
};

// An image of `size` bytes whose program header table, right behind the header, names these segments.
ByteString elf64(std::initializer_list<Segment> segments, size_t size, uint16_t entrySize = sizeof(Elf64_Phdr)) {
  ByteString image = ByteString().text("\177ELF").u8({ELFCLASS64, ELFDATA2LSB, EV_CURRENT}).padTo(32);
  image.u64({sizeof(Elf64_Ehdr)}).padTo(54).u16({entrySize, static_cast<uint16_t>(segments.size())}).padTo(64);
  for (const Segment& segment : segments) {
    image.u32({PT_LOAD, PF_R}).u64({segment.offset, 0, 0, segment.size, segment.size, 0x1000});
  }
  return image.padTo(size);
}

ByteString elf32(std::initializer_list<Segment> segments, size_t size) {
  ByteString image = ByteString().text("\177ELF").u8({ELFCLASS32, ELFDATA2LSB, EV_CURRENT}).padTo(28);
  image.u32({sizeof(Elf32_Ehdr)}).padTo(42).u16({sizeof(Elf32_Phdr), static_cast<uint16_t>(segments.size())});
  image.padTo(52);
  for (const Segment& segment : segments) {
    image.u32({PT_LOAD, static_cast<uint32_t>(segment.offset), 0, 0, static_cast<uint32_t>(segment.size),
               static_cast<uint32_t>(segment.size), PF_R, 0x1000});
  }
  return image.padTo(size);
}

TEST(ElfImage, IsRefusedWhereTheLoaderWouldMapPastItsEnd) {
  constexpr std::string_view kFits = "", kCutHeader = "its ELF header is cut short",
                             kCutTable = "its program headers run past its end",
                             kCutSegment = "a segment runs past its end";
  const struct {
    ByteString image;
    std::string_view problem;
  } kCases[] = {
      {elf64({{0, 4096}, {4096, 100}}, 4196), kFits},
      {elf64({{0, 4096}, {4096, 100}}, 4195), kCutSegment},
      {elf64({{0, 0}, {UINT64_MAX - 8, 16}}, 4096), kCutSegment},
      {elf64({{0, 200}}, 150), kCutSegment},
      {elf64({{0, 100}, {0, 100}}, 64 + sizeof(Elf64_Phdr)), kCutTable},
      {elf64({{0, 8192}}, 100).padTo(60), kCutHeader},
      {elf64({{0, 8192}}, 200, sizeof(Elf64_Phdr) - 1), kFits},  // the loader refuses such entries itself
      {elf32({{0, 4096}, {4096, 100}}, 4196), kFits},
      {elf32({{0, 4096}, {4096, 100}}, 4195), kCutSegment},
      {elf32({{0, 100}}, 60), kCutTable},
      {ByteString().text("\177ELG").padTo(8192), kFits},
      {ByteString().text("\177EL"), kFits},
  };
  for (const auto& [image, problem] : kCases) {
    const char* found = findImageDamage(image);
    EXPECT_EQ(found ? std::string_view(found) : kFits, problem) << ::testing::PrintToString(image);
  }

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(readFileToBytes("/proc/self/exe", bytes));
  EXPECT_EQ(findImageDamage(bytes), nullptr);
}

}  // namespace
}  // namespace vrek::testing
