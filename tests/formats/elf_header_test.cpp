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

// A small library for this machine: one loadable segment holds a writable dynamic section, two strings, a symbol that
// a hash table leads to, and relative relocations of the words from 0x300 on.
struct SmallLibrary {
  uint32_t loadFlags = PF_R | PF_W, dynamicFlags = PF_R | PF_W;
  uint32_t symbolName = 1, nextInChain = 0;
  std::vector<uint64_t> relative = {0x300, 0b101};
  uint64_t relativeEntry = sizeof(uint64_t);
  std::vector<std::pair<int64_t, uint64_t>> moreEntries;  // after the others, so the loader keeps these
};

// The ELF header of a library for this machine, whose program header table of `segments` entries follows it.
ByteString libraryHeader(uint16_t segments) {
  ByteString image = ByteString().text("\177ELF").u8({ELFCLASS64, ELFDATA2LSB, EV_CURRENT}).padTo(16);
  image.u16({ET_DYN, EM_X86_64}).u32({EV_CURRENT}).u64({0, sizeof(Elf64_Ehdr), 0}).u32({0});
  return image.u16({sizeof(Elf64_Ehdr), sizeof(Elf64_Phdr), segments, 0, 0, 0});
}

// The dynamic entries of both libraries below for their strings at 0x200, their two symbols and their hash table.
constexpr std::pair<int64_t, uint64_t> kTables[] = {
    {DT_STRTAB, 0x200}, {DT_STRSZ, 5}, {DT_SYMTAB, 0x210}, {DT_SYMENT, sizeof(Elf64_Sym)}, {DT_HASH, 0x240}};

ByteString image(const SmallLibrary& library) {
  ByteString image = libraryHeader(2);
  image.u32({PT_LOAD, library.loadFlags}).u64({0, 0, 0, 0x400, 0x400, 0x1000});
  image.u32({PT_DYNAMIC, library.dynamicFlags}).u64({0x100, 0x100, 0x100, 0x100, 0x100, 8});
  image.padTo(0x100);
  for (const auto& [tag, value] : kTables) image.u64({static_cast<uint64_t>(tag), value});
  const std::pair<int64_t, uint64_t> entries[] = {
      {DT_RELR, 0x260}, {DT_RELRSZ, library.relative.size() * sizeof(uint64_t)}, {DT_RELRENT, library.relativeEntry}};
  for (const auto& [tag, value] : entries) image.u64({static_cast<uint64_t>(tag), value});
  for (const auto& [tag, value] : library.moreEntries) image.u64({static_cast<uint64_t>(tag), value});
  image.u64({DT_NULL, 0}).padTo(0x200).text({"\0lib", 5}).padTo(0x210 + sizeof(Elf64_Sym));
  image.u32({library.symbolName}).padTo(0x240).u32({1, 2, 1, 0, library.nextInChain}).padTo(0x260);
  for (const uint64_t word : library.relative) image.u64({word});
  return image.padTo(0x400);
}

TEST(ElfImage, IsRefusedWhereTheLoaderWouldReadOrWriteOutsideItOrMeetAnEntryThatItDoesNotKnow) {
  const struct {
    SmallLibrary library;
    std::string_view problem;
  } kCases[] = {
      {{}, ""},
      {{.nextInChain = 2}, "its hash table is not loaded, or names what it does not hold"},
      {{.symbolName = 5}, "a symbol's name lies past its strings"},
      {{.moreEntries = {{DT_SONAME, 5}}}, "a library, a search path or its own name lies past its strings"},
      {{.relative = {0b101}}, "its relative relocations begin with no address"},
      {{.relative = {0x400}}, "a relocation writes outside its writable segments"},
      {{.relative = {0x3f8, 0b11}}, "a relocation writes outside its writable segments"},
      {{.relativeEntry = 16}, "its relative relocations have no size, or entries of an unknown size"},
      {{.loadFlags = PF_R}, "its dynamic segment is writable only by name"},
      {{.loadFlags = PF_R, .dynamicFlags = PF_R}, "a relocation writes outside its writable segments"},
      {{.loadFlags = PF_R, .dynamicFlags = PF_R, .moreEntries = {{DT_TEXTREL, 0}}}, ""},
      {{.loadFlags = PF_R, .dynamicFlags = PF_R, .moreEntries = {{DT_FLAGS, DF_TEXTREL}}}, ""},
      {{.moreEntries = {{DT_PREINIT_ARRAY, 0x300}}}, "its init or fini functions are listed outside its loaded memory"},
      {{.moreEntries = {{DT_FINI, 0x300}}}, "its init or fini function is not in its code"},
  };
  for (const auto& [library, problem] : kCases) {
    const char* found = findImageDamage(image(library));
    EXPECT_EQ(found ? std::string_view(found) : "", problem) << ::testing::PrintToString(image(library));
  }
}

// A library whose code is its first segment, with its tables, and whose second, writable one holds two slots of init
// functions from 0x1010, relocated to code at 0x800 before the relocations of a case, and thread-local data. Symbol 1
// is a function, or the function that chooses one, at 0x800, or one that another library defines.
struct RelocatedLibrary {
  uint8_t symbolType = STT_FUNC;
  std::vector<Elf64_Rela> relocations;
  std::string_view symbolName = "lib";  // of at most 14 characters
  bool defined = true;
};

constexpr uint64_t kCode = 0x800, kInitSlots = 0x1010, kWritableEnd = 0x1100;

ByteString image(const RelocatedLibrary& library) {
  std::vector<Elf64_Rela> relocations = {{kInitSlots, R_X86_64_RELATIVE, kCode},
                                         {kInitSlots + 8, R_X86_64_RELATIVE, kCode}};
  relocations.insert(relocations.end(), library.relocations.begin(), library.relocations.end());
  ByteString image = libraryHeader(4);
  image.u32({PT_LOAD, PF_R | PF_X}).u64({0, 0, 0, 0x1000, 0x1000, 0x1000});
  image.u32({PT_LOAD, PF_R | PF_W}).u64({0x1000, 0x1000, 0x1000, 0x100, 0x100, 0x1000});
  image.u32({PT_DYNAMIC, PF_R}).u64({0x140, 0x140, 0x140, 0xc0, 0xc0, 8});
  image.u32({PT_TLS, PF_R}).u64({0x1080, 0x1080, 0x1080, 0, 8, 8});
  image.padTo(0x140);
  for (const auto& [tag, value] : kTables) image.u64({static_cast<uint64_t>(tag), value});
  const std::pair<int64_t, uint64_t> entries[] = {{DT_RELA, 0x280},
                                                  {DT_RELASZ, relocations.size() * sizeof(Elf64_Rela)},
                                                  {DT_RELAENT, sizeof(Elf64_Rela)},
                                                  {DT_INIT_ARRAY, kInitSlots},
                                                  {DT_INIT_ARRAYSZ, 16},
                                                  {DT_STRSZ, 16}};
  for (const auto& [tag, value] : entries) image.u64({static_cast<uint64_t>(tag), value});
  image.u64({DT_NULL, 0}).padTo(0x201).text(library.symbolName).padTo(0x210 + sizeof(Elf64_Sym));
  image.u32({1}).u8({static_cast<uint8_t>(ELF64_ST_INFO(STB_GLOBAL, library.symbolType)), 0});
  image.u16({static_cast<uint16_t>(library.defined ? 7 : SHN_UNDEF)}).u64({library.defined ? kCode : 0, 0});
  image.padTo(0x240).u32({1, 2, 1, 0, 0}).padTo(0x280);
  for (const Elf64_Rela& relocation : relocations) {
    image.u64({relocation.r_offset, relocation.r_info, static_cast<uint64_t>(relocation.r_addend)});
  }
  return image.padTo(kCode).u8({0xc3}).padTo(kWritableEnd);
}

// Each relocation writes the bytes of its kind, and leaves in a slot of functions what its kind takes: the function
// that a symbol's or an addend's chooser answers is the library's own.
TEST(ElfImage, JudgesEachRelocationByTheBytesThatItsKindWritesAndWhatItTakes) {
  constexpr std::string_view kFits = "",
                             kNotCode = "its init or fini functions, once relocated, are not all in its code",
                             kOutside = "a relocation writes outside its writable segments";
  const auto at = [](uint64_t offset, uint32_t type, uint32_t symbol = 0, int64_t addend = 0) {
    return Elf64_Rela{offset, ELF64_R_INFO(symbol, type), addend};
  };
  const struct {
    RelocatedLibrary library;
    std::string_view problem;
  } kCases[] = {
      {{}, kFits},
      {{.relocations = {at(kInitSlots + 8, R_X86_64_IRELATIVE, 0, kCode)}}, kFits},
      {{.relocations = {at(kInitSlots + 8, R_X86_64_IRELATIVE, 0, kInitSlots)}},
       "a relocation calls a function outside its code"},
      {{.symbolType = STT_GNU_IFUNC, .relocations = {at(kInitSlots, R_X86_64_GLOB_DAT, 1)}}, kFits},
      {{.symbolType = STT_GNU_IFUNC, .relocations = {at(kInitSlots, R_X86_64_JUMP_SLOT, 1)}}, kFits},
      {{.symbolType = STT_GNU_IFUNC, .relocations = {at(kInitSlots, R_X86_64_64, 1)}}, kFits},
      {{.symbolType = STT_GNU_IFUNC, .relocations = {at(kInitSlots, R_X86_64_64, 1, 8)}}, kNotCode},
      {{.relocations = {at(kInitSlots, R_X86_64_64, 1, 0x800)}}, kNotCode},     // past the code, at 0x1000
      {{.relocations = {at(kInitSlots, R_X86_64_GLOB_DAT, 1, 0x800)}}, kFits},  // which takes no addend
      // A function of another library is the package's affair, but one of the loader's takes an init function's
      // arguments for its own.
      {{.relocations = {at(kInitSlots, R_X86_64_GLOB_DAT, 1)}, .symbolName = "strlen", .defined = false}, kFits},
      {{.relocations = {at(kInitSlots, R_X86_64_JUMP_SLOT, 1)}, .symbolName = "_dl_mcount", .defined = false},
       kNotCode},
      // A descriptor of thread-local data is two words: one before the slots reaches the first of them.
      {{.relocations = {at(kInitSlots - 8, R_X86_64_TLSDESC)}}, kNotCode},
      {{.relocations = {at(kInitSlots - 16, R_X86_64_TLSDESC)}}, kFits},
      {{.relocations = {at(kWritableEnd - 8, R_X86_64_TLSDESC)}}, kOutside},
      {{.relocations = {at(kWritableEnd - 16, R_X86_64_TLSDESC)}}, kFits},
      {{.relocations = {at(kWritableEnd - 4, R_X86_64_PC32)}}, kFits},
      {{.relocations = {at(kWritableEnd - 4, R_X86_64_64)}}, kOutside},
      {{.relocations = {at(kInitSlots + 8, R_X86_64_DTPMOD64)}}, kNotCode},
      {{.relocations = {at(kInitSlots + 4, R_X86_64_32)}}, kNotCode},
      {{.relocations = {at(kInitSlots, R_X86_64_NONE)}}, kFits},
      {{.relocations = {at(kWritableEnd - 8, R_X86_64_TPOFF32)}},
       "a relocation is of a kind that the loader does not apply"},
  };
  for (const auto& [library, problem] : kCases) {
    const char* found = findImageDamage(image(library));
    EXPECT_EQ(found ? std::string_view(found) : kFits, problem) << ::testing::PrintToString(image(library));
  }
}

}  // namespace
}  // namespace vrek::testing
