#include "formats/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "platform/files.h"

namespace vrek {
namespace {

// Whether `size` bytes at `address` lie inside the `length` bytes at `base`, with no sum that could wrap.
constexpr bool holds(uint64_t base, uint64_t length, uint64_t address, uint64_t size) {
  return address >= base && kivra::range_fits(address - base, size, length);
}

constexpr bool isPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint64_t pageSize() {
  static const uint64_t size = vrek::osPageSize();
  return size;
}

uint64_t pageDown(uint64_t address) { return address - address % pageSize(); }

// The program header table, of either class, if the image holds it; its segments' bytes must lie in the image too.
template <typename Header, typename ProgramHeader>
const char* readSegments(Bytes image, Header& header, std::vector<ProgramHeader>& segments) {
  const std::optional<Header> read = loadAt<Header>(image, 0);
  if (!read) return "its ELF header is cut short";
  header = *read;
  if (header.e_phnum == 0 || header.e_phentsize != sizeof(ProgramHeader)) return nullptr;
  const uint64_t tableSize = uint64_t{header.e_phnum} * sizeof(ProgramHeader);
  if (!sliceAt(image, header.e_phoff, tableSize)) return "its program headers run past its end";
  for (uint64_t i = 0; i < header.e_phnum; ++i) {
    segments.push_back(*loadAt<ProgramHeader>(image, header.e_phoff + i * sizeof(ProgramHeader)));
    if (!sliceAt(image, segments.back().p_offset, segments.back().p_filesz)) return "a segment runs past its end";
  }
  return nullptr;
}

// The names that dynamic entries give as offsets into the strings.
constexpr int64_t kNameTags[] = {DT_NEEDED,    DT_SONAME, DT_RPATH, DT_RUNPATH,
                                 DT_AUXILIARY, DT_FILTER, DT_AUDIT, DT_DEPAUDIT};

// A 64-bit image laid out as the loader will lay it out, checked for what the loader reads, writes, protects and calls.
class LoadedImage {
 public:
  LoadedImage(Bytes image, const Elf64_Ehdr& header, std::vector<Elf64_Phdr> segments)
      : image_(image), header_(header), segments_(std::move(segments)) {}

  const char* damage() {
    if (const char* problem = checkLoads()) return problem;
    const Elf64_Phdr* dynamic = nullptr;
    for (const Elf64_Phdr& segment : segments_) {
      if (segment.p_type == PT_DYNAMIC) dynamic = &segment;  // the loader takes the last
      if (const char* problem = checkSegment(segment)) return problem;
    }
    // The loader refuses an image without one itself.
    return dynamic ? checkDynamic(*dynamic) : nullptr;
  }

 private:
  // Loadable segments in order and apart, so that the loader maps each inside the span that it reserves for them all.
  const char* checkLoads() {
    for (const Elf64_Phdr& segment : segments_) {
      if (segment.p_type == PT_LOAD) loads_.push_back(segment);
    }
    if (loads_.empty()) return "it has no loadable segment";
    uint64_t end = 0;
    for (const Elf64_Phdr& load : loads_) {
      if (load.p_memsz == 0) return "a loadable segment is empty";
      if (load.p_memsz < load.p_filesz) return "a loadable segment has less memory than it takes from the file";
      if (!holds(0, UINT64_MAX - pageSize(), load.p_vaddr, load.p_memsz)) return "a loadable segment's addresses wrap";
      if (&load != &loads_.front() && pageDown(load.p_vaddr) < end) {
        return "its loadable segments overlap or are out of order";
      }
      end = kivra::round_up(load.p_vaddr + load.p_memsz, pageSize());
    }
    return nullptr;
  }

  const char* checkSegment(const Elf64_Phdr& segment) const {
    switch (segment.p_type) {
      case PT_DYNAMIC: {
        const Elf64_Phdr* load = loadHolding(segment.p_vaddr, segment.p_memsz);
        if (!load || !fileBytes(segment.p_vaddr, segment.p_filesz)) return "its dynamic segment is not loaded";
        if ((segment.p_flags & PF_W) && !(load->p_flags & PF_W)) return "its dynamic segment is writable only by name";
        return nullptr;
      }
      case PT_PHDR:
        return programHeadersLoaded(segment.p_vaddr) ? nullptr : "its program header segment is not its loaded table";
      case PT_NOTE:
      case PT_GNU_PROPERTY:
      case PT_GNU_EH_FRAME:
        return fileBytes(segment.p_vaddr, segment.p_memsz) ? nullptr : "a note or unwinding segment is not loaded";
      case PT_TLS:
        if (segment.p_memsz == 0) return nullptr;
        if (segment.p_filesz > segment.p_memsz || !fileBytes(segment.p_vaddr, segment.p_filesz) ||
            (segment.p_align != 0 && !isPowerOfTwo(segment.p_align))) {
          return "its thread-local segment is not loaded";
        }
        return nullptr;
      case PT_GNU_RELRO:
        return protectable(segment) ? nullptr
                                    : "its range made read-only after relocation is not in a writable segment";
      default:
        return nullptr;
    }
  }

  // The loader reads its program headers back from memory where this segment places them.
  bool programHeadersLoaded(uint64_t address) const {
    const uint64_t size = uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr);
    return std::ranges::any_of(loads_, [&](const Elf64_Phdr& load) {
      return holds(load.p_vaddr, load.p_filesz, address, size) &&
             load.p_offset + (address - load.p_vaddr) == header_.e_phoff;
    });
  }

  // The loader protects the whole pages of the range, and those must be one writable segment's own.
  bool protectable(const Elf64_Phdr& relro) const {
    if (!holds(0, UINT64_MAX - pageSize(), relro.p_vaddr, relro.p_memsz)) return false;
    const uint64_t start = pageDown(relro.p_vaddr), end = pageDown(relro.p_vaddr + relro.p_memsz);
    if (start == end) return true;
    return std::ranges::any_of(loads_, [&](const Elf64_Phdr& load) {
      return (load.p_flags & PF_W) && pageDown(load.p_vaddr) <= start &&
             end <= kivra::round_up(load.p_vaddr + load.p_memsz, pageSize());
    });
  }

  const Elf64_Phdr* loadHolding(uint64_t address, uint64_t size) const {
    for (const Elf64_Phdr& load : loads_) {
      if (holds(load.p_vaddr, load.p_memsz, address, size)) return &load;
    }
    return nullptr;
  }

  // What the file puts in memory at the range, if one segment fills all of it from the file.
  std::optional<Bytes> fileBytes(uint64_t address, uint64_t size) const {
    for (const Elf64_Phdr& load : loads_) {
      if (holds(load.p_vaddr, load.p_filesz, address, size)) {
        return sliceAt(image_, load.p_offset + (address - load.p_vaddr), size);
      }
    }
    return std::nullopt;
  }

  template <typename T>
  std::optional<T> loaded(uint64_t address) const {
    const std::optional<Bytes> bytes = fileBytes(address, sizeof(T));
    if (!bytes) return std::nullopt;
    return loadAt<T>(*bytes, 0);
  }

  std::optional<uint64_t> tag(int64_t name) const {
    const auto found = tags_.find(name);
    return found != tags_.end() ? std::optional(found->second) : std::nullopt;
  }

  bool named(uint64_t offset) const { return offset < strings_.size(); }

  const char* checkDynamic(const Elf64_Phdr& dynamic) {
    const Bytes entries = *fileBytes(dynamic.p_vaddr, dynamic.p_filesz);
    std::vector<uint64_t> names;
    bool ended = false;
    for (uint64_t at = 0; !ended && at + sizeof(Elf64_Dyn) <= entries.size(); at += sizeof(Elf64_Dyn)) {
      const auto entry = *loadAt<Elf64_Dyn>(entries, at);
      ended = entry.d_tag == DT_NULL;
      if (std::ranges::find(kNameTags, entry.d_tag) != std::end(kNameTags)) names.push_back(entry.d_un.d_val);
      tags_[entry.d_tag] = entry.d_un.d_val;  // the loader keeps the last of each
    }
    if (!ended) return "its dynamic section does not end inside its segment";

    if (const char* problem = checkStrings()) return problem;
    if (!std::ranges::all_of(names, [&](uint64_t name) { return named(name); })) {
      return "a library, a search path or its own name lies past its strings";
    }
    if (const char* problem = checkSymbols()) return problem;
    if (const char* problem = checkRelocations()) return problem;
    if (const char* problem = checkVersions()) return problem;
    return checkFunctions();
  }

  const char* checkStrings() {
    const std::optional<uint64_t> address = tag(DT_STRTAB), size = tag(DT_STRSZ);
    if (!address && !size) return nullptr;
    const std::optional<Bytes> strings = address && size ? fileBytes(*address, *size) : std::nullopt;
    if (!strings || strings->empty() || strings->back() != 0) return "its strings are not loaded, or not ended";
    strings_ = *strings;
    return nullptr;
  }

  // The loader finds symbols through a hash table, which also tells how many there are.
  const char* checkSymbols() {
    const std::optional<uint64_t> address = tag(DT_SYMTAB), gnuHash = tag(DT_GNU_HASH), hash = tag(DT_HASH);
    if (!address && !gnuHash && !hash) return nullptr;
    if (!address || strings_.empty() || (!gnuHash && !hash)) {
      return "its symbols come without their strings or a hash table";
    }
    if (tag(DT_SYMENT).value_or(sizeof(Elf64_Sym)) != sizeof(Elf64_Sym)) return "its symbols have an unknown size";
    std::optional<uint64_t> count = 0;
    if (gnuHash) count = symbolsOfGnuHash(*gnuHash);
    if (count && hash) count = std::max(*count, symbolsOfHash(*hash).value_or(UINT64_MAX));
    if (!count || *count == UINT64_MAX) return "its hash table is not loaded, or names what it does not hold";
    const std::optional<Bytes> symbols = fileBytes(*address, *count * sizeof(Elf64_Sym));
    if (!symbols) return "its symbols are not loaded";
    for (uint64_t at = 0; at < symbols->size(); at += sizeof(Elf64_Sym)) {
      if (!named(loadAt<Elf64_Sym>(*symbols, at)->st_name)) return "a symbol's name lies past its strings";
    }
    symbolCount_ = *count;
    return nullptr;
  }

  // A bucket leads to a chain that runs up to a word with its lowest bit set; every chain ends by the last one's end.
  std::optional<uint64_t> symbolsOfGnuHash(uint64_t address) const {
    const auto head = loaded<std::array<uint32_t, 4>>(address);
    if (!head) return std::nullopt;
    const auto [bucketCount, firstSymbol, bloomWords, bloomShift] = *head;
    if (!isPowerOfTwo(bloomWords)) return std::nullopt;
    const uint64_t bucketsAt = saturatingAdd(address, 16 + uint64_t{bloomWords} * sizeof(uint64_t));
    const std::optional<Bytes> buckets = fileBytes(bucketsAt, uint64_t{bucketCount} * sizeof(uint32_t));
    if (!buckets) return std::nullopt;
    uint32_t last = 0;
    for (uint64_t at = 0; at < buckets->size(); at += sizeof(uint32_t)) {
      const uint32_t bucket = *loadAt<uint32_t>(*buckets, at);
      if (bucket != 0 && bucket < firstSymbol) return std::nullopt;
      last = std::max(last, bucket);
    }
    if (last == 0) return firstSymbol;
    const uint64_t chainAt = bucketsAt + buckets->size();
    for (uint64_t symbol = last;; ++symbol) {
      const auto word = loaded<uint32_t>(saturatingAdd(chainAt, (symbol - firstSymbol) * sizeof(uint32_t)));
      if (!word) return std::nullopt;
      if (*word & 1) return symbol + 1;
    }
  }

  std::optional<uint64_t> symbolsOfHash(uint64_t address) const {
    const auto head = loaded<std::array<uint32_t, 2>>(address);
    if (!head) return std::nullopt;
    const auto [bucketCount, chainCount] = *head;
    const std::optional<Bytes> words = fileBytes(address + 8, (uint64_t{bucketCount} + chainCount) * sizeof(uint32_t));
    if (!words) return std::nullopt;
    for (uint64_t at = 0; at < words->size(); at += sizeof(uint32_t)) {
      if (*loadAt<uint32_t>(*words, at) >= chainCount) return std::nullopt;
    }
    return chainCount;
  }

  // Version records chain forward by offsets until one of 0.
  const char* checkVersions() const {
    if (const auto versions = tag(DT_VERSYM); versions && !fileBytes(*versions, symbolCount_ * sizeof(uint16_t))) {
      return "its symbols' versions are not loaded";
    }
    if (const auto needed = tag(DT_VERNEED); needed && !neededVersionsLoaded(*needed)) {
      return "its needed versions are not loaded, or their names lie past its strings";
    }
    if (const auto defined = tag(DT_VERDEF); defined && !definedVersionsLoaded(*defined)) {
      return "its defined versions are not loaded, or their names lie past its strings";
    }
    return nullptr;
  }

  bool neededVersionsLoaded(uint64_t at) const {
    for (;;) {
      const auto needed = loaded<Elf64_Verneed>(at);
      if (!needed || !named(needed->vn_file)) return false;
      for (uint64_t auxAt = saturatingAdd(at, needed->vn_aux);;) {
        const auto aux = loaded<Elf64_Vernaux>(auxAt);
        if (!aux || !named(aux->vna_name)) return false;
        if (aux->vna_next == 0) break;
        auxAt = saturatingAdd(auxAt, aux->vna_next);
      }
      if (needed->vn_next == 0) return true;
      at = saturatingAdd(at, needed->vn_next);
    }
  }

  bool definedVersionsLoaded(uint64_t at) const {
    for (;;) {
      const auto defined = loaded<Elf64_Verdef>(at);
      if (!defined) return false;
      for (uint64_t auxAt = saturatingAdd(at, defined->vd_aux), left = std::max<uint64_t>(defined->vd_cnt, 1); left > 0;
           --left) {
        const auto aux = loaded<Elf64_Verdaux>(auxAt);
        if (!aux || !named(aux->vda_name)) return false;
        auxAt = saturatingAdd(auxAt, aux->vda_next);
      }
      if (defined->vd_next == 0) return true;
      at = saturatingAdd(at, defined->vd_next);
    }
  }

  // A relocation may name a symbol that no hash table leads to, so each is checked as it is named.
  bool symbolLoaded(uint64_t index) {
    if (index < symbolCount_) return true;
    const auto symbol = loaded<Elf64_Sym>(saturatingAdd(tag(DT_SYMTAB).value_or(0), index * sizeof(Elf64_Sym)));
    if (!tag(DT_SYMTAB) || !symbol || !named(symbol->st_name)) return false;
    symbolCount_ = index + 1;
    return true;
  }

  const char* checkRelocations() {
    if (const auto address = tag(DT_RELA)) {
      const auto size = tag(DT_RELASZ);
      if (!size || tag(DT_RELAENT) != sizeof(Elf64_Rela) || *size % sizeof(Elf64_Rela) != 0) {
        return "its relocations have no size, or entries of an unknown size";
      }
      if (const char* problem = checkRelocationsAt(*address, *size)) return problem;
    }
    const auto plt = tag(DT_JMPREL), pltSize = tag(DT_PLTRELSZ), pltKind = tag(DT_PLTREL);
    if (plt || pltSize || pltKind) {
      if (!plt || !pltSize || pltKind != DT_RELA || *pltSize % sizeof(Elf64_Rela) != 0) {
        return "its PLT relocations have no address or size, or an unknown kind";
      }
      if (const char* problem = checkRelocationsAt(*plt, *pltSize)) return problem;
    }
    if (const auto address = tag(DT_RELR)) {
      const auto size = tag(DT_RELRSZ);
      if (!size || tag(DT_RELRENT) != sizeof(Elf64_Relr) || *size % sizeof(Elf64_Relr) != 0) {
        return "its relative relocations have no size, or entries of an unknown size";
      }
      return checkRelativeRelocationsAt(*address, *size);
    }
    return nullptr;
  }

  bool writable(uint64_t address, uint64_t size = sizeof(uint64_t)) const {
    const Elf64_Phdr* load = loadHolding(address, size);
    const bool textRelocations = tag(DT_TEXTREL) || (tag(DT_FLAGS).value_or(0) & DF_TEXTREL);
    return load && ((load->p_flags & PF_W) || textRelocations);
  }

  // A copy writes at most as many bytes as its own symbol holds.
  uint64_t writtenBytes(uint64_t type, uint64_t symbol) const {
    constexpr uint64_t kWords[] = {R_X86_64_PC32, R_X86_64_32, R_X86_64_32S, R_X86_64_DTPOFF32, R_X86_64_TPOFF32};
    if (type == R_X86_64_COPY) {
      return symbol ? loaded<Elf64_Sym>(*tag(DT_SYMTAB) + symbol * sizeof(Elf64_Sym))->st_size : 0;
    }
    return std::ranges::find(kWords, type) != std::end(kWords) ? sizeof(uint32_t) : sizeof(uint64_t);
  }

  const char* checkRelocationsAt(uint64_t address, uint64_t size) {
    const std::optional<Bytes> relocations = fileBytes(address, size);
    if (!relocations) return "its relocations are not loaded";
    for (uint64_t at = 0; at < relocations->size(); at += sizeof(Elf64_Rela)) {
      const auto relocation = *loadAt<Elf64_Rela>(*relocations, at);
      const uint64_t type = ELF64_R_TYPE(relocation.r_info), symbol = ELF64_R_SYM(relocation.r_info);
      if (type == R_X86_64_NONE) continue;
      if (symbol != 0 && !symbolLoaded(symbol)) {
        return "a relocation names a symbol that is not loaded, or whose name lies past its strings";
      }
      if (!writable(relocation.r_offset, writtenBytes(type, symbol))) {
        return "a relocation writes outside its writable segments";
      }
    }
    return nullptr;
  }

  // An even word is an address to relocate; an odd one a bitmap of the 63 words after the last address.
  const char* checkRelativeRelocationsAt(uint64_t address, uint64_t size) const {
    const std::optional<Bytes> relocations = fileBytes(address, size);
    if (!relocations) return "its relative relocations are not loaded";
    std::optional<uint64_t> next;
    for (uint64_t at = 0; at < relocations->size(); at += sizeof(Elf64_Relr)) {
      uint64_t word = *loadAt<Elf64_Relr>(*relocations, at);
      if ((word & 1) == 0) {
        if (!writable(word)) return "a relocation writes outside its writable segments";
        next = saturatingAdd(word, sizeof(uint64_t));
        continue;
      }
      if (!next) return "its relative relocations begin with no address";
      for (uint64_t i = 0; (word >>= 1) != 0; ++i) {
        if ((word & 1) && !writable(saturatingAdd(*next, i * sizeof(uint64_t)))) {
          return "a relocation writes outside its writable segments";
        }
      }
      next = saturatingAdd(*next, 63 * sizeof(uint64_t));
    }
    return nullptr;
  }

  const char* checkFunctions() const {
    const std::pair<int64_t, int64_t> arrays[] = {
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, {DT_FINI_ARRAY, DT_FINI_ARRAYSZ}, {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ}};
    for (const auto& [array, arraySize] : arrays) {
      const auto address = tag(array), size = tag(arraySize);
      if (address && (!size || *size % sizeof(uint64_t) != 0 || !loadHolding(*address, *size))) {
        return "its init or fini functions are listed outside its loaded memory";
      }
    }
    for (const int64_t function : {DT_INIT, DT_FINI}) {
      const auto address = tag(function);
      const Elf64_Phdr* load = address ? loadHolding(*address, 1) : nullptr;
      if (address && (!load || !(load->p_flags & PF_X))) return "its init or fini function is not in its code";
    }
    if (const auto table = tag(DT_PLTGOT); table && !loadHolding(*table, 3 * sizeof(uint64_t))) {
      return "its global offset table is not loaded";
    }
    return nullptr;
  }

  const Bytes image_;
  const Elf64_Ehdr header_;
  const std::vector<Elf64_Phdr> segments_;
  std::vector<Elf64_Phdr> loads_;
  std::map<int64_t, uint64_t> tags_;
  Bytes strings_;
  uint64_t symbolCount_ = 0;
};

}  // namespace

const char* findImageDamage(Bytes image) {
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 || image[EI_DATA] != ELFDATA2LSB) {
    return nullptr;
  }
  if (image[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr header;
    std::vector<Elf32_Phdr> segments;
    return readSegments(image, header, segments);
  }
  if (image[EI_CLASS] != ELFCLASS64) return nullptr;
  Elf64_Ehdr header;
  std::vector<Elf64_Phdr> segments;
  if (const char* problem = readSegments(image, header, segments)) return problem;
  // Relocations are this machine's, and the loader refuses an image for another.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_machine != EM_X86_64 || header.e_type != ET_DYN) {
    return nullptr;
  }
  return LoadedImage(image, header, std::move(segments)).damage();
}

}  // namespace vrek
