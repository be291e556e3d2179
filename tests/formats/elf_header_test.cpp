#include <gtest/gtest.h>

#include "formats/elf_header_reader.h"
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

}  // namespace
}  // namespace vrek::testing
