// What the check of a package image costs where many entries name one long string: it reads each name no further
// than its limit, and the search paths that the loader takes, so its time follows the image's size.
#include <benchmark/benchmark.h>
#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/row.h"
#include "formats/elf_image.h"

namespace vrek::bench {
namespace {

constexpr int kEntries = 100'000;
constexpr int64_t kPassedOver = DT_LOOS + 0xd;  // a tag that the loader does not know

// A library of one loadable segment: the dynamic section with `entries` entries of the tag, each naming the string
// at offset 1, then the strings, a symbol and a SysV hash table.
std::vector<uint8_t> imageOf(int64_t tag, const std::string& name) {
  const uint64_t dynamicAt = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
  const uint64_t dynamicSize = (kEntries + 6) * sizeof(Elf64_Dyn);
  const uint64_t stringsAt = dynamicAt + dynamicSize, stringsSize = name.size() + 2;
  const uint64_t symbolsAt = (stringsAt + stringsSize + 7) / 8 * 8, hashAt = symbolsAt + sizeof(Elf64_Sym);
  const uint64_t size = hashAt + 16;
  std::vector<uint8_t> image(size);
  Elf64_Ehdr header = {};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64, header.e_ident[EI_DATA] = ELFDATA2LSB, header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN, header.e_machine = EM_X86_64, header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr), header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr), header.e_phnum = 2;
  std::memcpy(image.data(), &header, sizeof header);
  const Elf64_Phdr segments[] = {
      {PT_LOAD, PF_R | PF_W, 0, 0, 0, size, size, 0x1000},
      {PT_DYNAMIC, PF_R | PF_W, dynamicAt, dynamicAt, dynamicAt, dynamicSize, dynamicSize, 8}};
  std::memcpy(image.data() + sizeof header, segments, sizeof segments);
  std::vector<Elf64_Dyn> entries(kEntries, Elf64_Dyn{tag, {1}});
  for (const auto& [entry, value] : std::initializer_list<std::pair<int64_t, uint64_t>>{
           {DT_STRTAB, stringsAt}, {DT_STRSZ, stringsSize}, {DT_SYMTAB, symbolsAt}, {DT_HASH, hashAt}, {DT_NULL, 0}}) {
    entries.push_back({entry, {value}});
  }
  std::memcpy(image.data() + dynamicAt, entries.data(), entries.size() * sizeof(Elf64_Dyn));
  std::memcpy(image.data() + stringsAt + 1, name.data(), name.size());
  const uint32_t hash[] = {1, 1, 0, 0};
  std::memcpy(image.data() + hashAt, hash, sizeof hash);
  return image;
}

// 256 folders of 4,095 bytes: as long as a search path may be.
std::string longestSearchPath() {
  std::string path;
  for (int folder = 0; folder < 256; ++folder) path += (folder ? ":" : "") + std::string(4095, 'f');
  return path;
}

Contender checkOf(std::vector<uint8_t> image, bool passes) {
  return {[image = std::move(image), passes] {
    const char* problem = findImageDamage(image);
    benchmark::DoNotOptimize(problem);
    require((problem == nullptr) == passes, "the check's answer");
  }};
}

Contest searchPaths() {
  const std::string path = longestSearchPath();
  return {checkOf(imageOf(DT_RUNPATH, path), true), checkOf(imageOf(kPassedOver, path), true)};
}

Contest longNeededName() {
  const std::string name = std::string(4 << 20, 'l') + ".so";
  return {checkOf(imageOf(DT_NEEDED, name), false), checkOf(imageOf(kPassedOver, name), true)};
}

const RowGroup kRows(55, {
                             {"check 100,000 search paths of 1 MiB", "100,000 entries passed over", 3, searchPaths},
                             {"check 100,000 needed names of 4 MiB", "100,000 entries passed over", 2, longNeededName},
                         });

}  // namespace
}  // namespace vrek::bench
