#include "formats/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "formats/elf_relocations.h"
#include "formats/elf_symbols.h"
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
// The entries that name a library for the loader to open, and the search paths that it looks for them in.
constexpr int64_t kLibraryTags[] = {DT_NEEDED, DT_AUXILIARY, DT_FILTER};
constexpr int64_t kSearchPathTags[] = {DT_RPATH, DT_RUNPATH};

// The loader compares every folder of a search path with every other, so a long one costs it quadratic time. It
// builds the path of each file that it tries on its stack, so a name or a folder longer than any file system takes
// would overrun it.
constexpr int64_t kMostSearchFolders = 256;
constexpr uint64_t kLongestFileName = 255;
constexpr uint64_t kLongestFolder = 4096;

// Thread-local data that the loader allocates for each thread on its first access, and ends the process where it
// cannot. A package's own needs lie far below these.
constexpr uint64_t kMostThreadLocalBytes = uint64_t{256} << 20;
constexpr uint64_t kMostThreadLocalAlignment = uint64_t{1} << 20;

template <typename T, size_t N>
constexpr bool isOneOf(const T (&list)[N], T value) {
  return std::ranges::find(list, value) != std::end(list);
}

// A needed library's name is a file name of the loader's folders, as "libm.so.6". One with a folder in it, or without
// ".so", names some other file of the system: a device or a descriptor that the loader would read and wait on.
bool isLibraryName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find(".so") != std::string_view::npos;
}

// What a slot of the init, fini and preinit arrays holds once the loader has relocated the image, so far as the check
// can tell: the word of the file, an address in the image, a function of another library that the loader finds or
// fails the load for, the function that one of the image's own functions chose (its code's affair, as the function
// that chose lies in code), or anything.
struct Slot {
  enum class Kind : uint8_t { kFileWord, kImageAddress, kFoundSymbol, kChosenFunction, kUnknown };
  Kind kind = Kind::kFileWord;
  uint64_t value = 0;  // the file's word, the address in the image, or the offset of the found symbol's name
};

// The arrays of functions that the loader calls, slot by slot, as the relocations set them.
class FunctionArrays {
 public:
  void add(uint64_t start, std::vector<Slot> slots) {
    if (!slots.empty()) arrays_.push_back({start, std::move(slots)});
  }

  // A relocation that sets `size` bytes at `address` to `value`; one that covers a slot in part leaves it unknown.
  void set(uint64_t address, uint64_t size, Slot value) {
    for (Array& array : arrays_) {
      const uint64_t end = array.start + array.slots.size() * sizeof(uint64_t);
      if (address >= end || saturatingAdd(address, size) <= array.start) continue;
      const bool whole = size == sizeof(uint64_t) && address >= array.start && (address - array.start) % 8 == 0;
      if (whole) {
        array.slots[(address - array.start) / 8] = value;
        continue;
      }
      const uint64_t first = address > array.start ? (address - array.start) / 8 : 0;
      const uint64_t last =
          std::min<uint64_t>((saturatingAdd(address, size) - 1 - array.start) / 8, array.slots.size() - 1);
      for (uint64_t i = first; i <= last; ++i) array.slots[i] = {Slot::Kind::kUnknown};
    }
  }

  // A packed relative relocation adds the load's base to the slot's word.
  void rebase(uint64_t address) {
    for (Array& array : arrays_) {
      if (address < array.start || (address - array.start) % 8 != 0) continue;
      const uint64_t i = (address - array.start) / 8;
      if (i >= array.slots.size()) continue;
      Slot& slot = array.slots[i];
      slot =
          slot.kind == Slot::Kind::kFileWord ? Slot{Slot::Kind::kImageAddress, slot.value} : Slot{Slot::Kind::kUnknown};
    }
  }

  template <typename Predicate>
  bool allSlots(Predicate predicate) const {
    return std::ranges::all_of(arrays_,
                               [&](const Array& array) { return std::ranges::all_of(array.slots, predicate); });
  }

 private:
  struct Array {
    uint64_t start;
    std::vector<Slot> slots;
  };
  std::vector<Array> arrays_;
};

// A 64-bit image laid out as the loader will lay it out, checked for what the loader reads, writes, protects and calls.
class LoadedImage {
 public:
  LoadedImage(Bytes image, const Elf64_Ehdr& header, std::vector<Elf64_Phdr> segments, SymbolScope& scope)
      : image_(image), header_(header), segments_(std::move(segments)), scope_(scope) {}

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

  const char* checkSegment(const Elf64_Phdr& segment) {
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
      case PT_GNU_PROPERTY: {
        const std::optional<Bytes> notes = fileBytes(segment.p_vaddr, segment.p_memsz);
        if (!notes) return "a note or unwinding segment is not loaded";
        return notesFit(*notes, segment) ? nullptr : "a note's sizes run past its segment";
      }
      case PT_GNU_EH_FRAME:
        return fileBytes(segment.p_vaddr, segment.p_memsz) ? nullptr : "a note or unwinding segment is not loaded";
      case PT_TLS:
        return checkThreadLocal(segment);
      case PT_GNU_RELRO:
        return protectable(segment) ? nullptr
                                    : "its range made read-only after relocation is not in a writable segment";
      default:
        return nullptr;
    }
  }

  // The loader walks the notes of a segment aligned to 8 bytes by the sizes that their headers state, up to the first
  // note of properties, whose name and descriptor it reads. It reads a header wherever one starts inside a property
  // segment, and where a whole one fits inside a note segment.
  static bool notesFit(Bytes notes, const Elf64_Phdr& segment) {
    constexpr uint32_t kPropertiesName = 4;  // "GNU"
    if (segment.p_align != 8) return true;   // the loader passes over others
    const uint64_t headerEnd = segment.p_type == PT_GNU_PROPERTY ? 1 : sizeof(Elf64_Nhdr) + 1;
    for (uint64_t at = 0; saturatingAdd(at, headerEnd) <= notes.size();) {
      const std::optional<Elf64_Nhdr> note = loadAt<Elf64_Nhdr>(notes, at);
      if (!note) return false;
      const uint64_t descriptor = saturatingRoundUp(at + sizeof(Elf64_Nhdr) + note->n_namesz, 8);
      const uint64_t end = saturatingAdd(descriptor, note->n_descsz);
      if (note->n_namesz == kPropertiesName && note->n_type == NT_GNU_PROPERTY_TYPE_0) return end <= notes.size();
      at = saturatingRoundUp(end, 8);
    }
    return true;
  }

  // The loader copies the segment's file bytes into each thread's block and zeroes the rest. A block with no file bytes
  // may lie anywhere, as some linkers place it in the gap before the writable data.
  const char* checkThreadLocal(const Elf64_Phdr& segment) {
    if (segment.p_memsz == 0) return nullptr;  // the loader passes over an empty one
    if (segment.p_filesz > segment.p_memsz ||
        (segment.p_filesz != 0 && !fileBytes(segment.p_vaddr, segment.p_filesz))) {
      return "its thread-local segment is not loaded";
    }
    if (!isPowerOfTwo(segment.p_align) || segment.p_align > kMostThreadLocalAlignment ||
        segment.p_memsz > kMostThreadLocalBytes) {
      return "its thread-local segment is too large or too aligned for the loader to allocate";
    }
    threadLocal_ = true;
    return nullptr;
  }

  // The loader reads its program headers back from memory where this segment places them.
  bool programHeadersLoaded(uint64_t address) const {
    const uint64_t size = uint64_t{header_.e_phnum} * sizeof(Elf64_Phdr);
    const Elf64_Phdr* load = loadHolding(address, size);
    return load && holds(load->p_vaddr, load->p_filesz, address, size) &&
           load->p_offset + (address - load->p_vaddr) == header_.e_phoff;
  }

  // The loader protects the whole pages of the range, and those must be one writable segment's own, or lie between it
  // and the segment before it, where the loader keeps the pages that it reserved inaccessible.
  bool protectable(const Elf64_Phdr& relro) const {
    if (!holds(0, UINT64_MAX - pageSize(), relro.p_vaddr, relro.p_memsz)) return false;
    const uint64_t start = pageDown(relro.p_vaddr), end = pageDown(relro.p_vaddr + relro.p_memsz);
    if (start == end) return true;
    // Pages before the segment's that no segment holds hold nothing that a protection could harm.
    const Elf64_Phdr* load = lastLoadFrom(end - 1);
    if (!load || !(load->p_flags & PF_W) || end > kivra::round_up(load->p_vaddr + load->p_memsz, pageSize())) {
      return false;
    }
    return load == &loads_.front() ? pageDown(load->p_vaddr) <= start
                                   : kivra::round_up((load - 1)->p_vaddr + (load - 1)->p_memsz, pageSize()) <= start;
  }

  // The last loadable segment that starts at or below the address. Loads are in order and apart, so only it can hold
  // the address, and a search keeps the check linear in what it reads however many loads there are.
  const Elf64_Phdr* lastLoadFrom(uint64_t address) const {
    const auto after = std::ranges::upper_bound(loads_, address, {}, &Elf64_Phdr::p_vaddr);
    return after == loads_.begin() ? nullptr : &*(after - 1);
  }

  const Elf64_Phdr* loadHolding(uint64_t address, uint64_t size) const {
    const Elf64_Phdr* load = lastLoadFrom(address);
    return load && holds(load->p_vaddr, load->p_memsz, address, size) ? load : nullptr;
  }

  // What the file puts in memory at the range, if one readable segment fills all of it from the file. The loader reads
  // its tables through the protections that the segments ask for.
  std::optional<Bytes> fileBytes(uint64_t address, uint64_t size) const {
    const Elf64_Phdr* load = lastLoadFrom(address);
    if (!load || !(load->p_flags & PF_R) || !holds(load->p_vaddr, load->p_filesz, address, size)) return std::nullopt;
    return sliceAt(image_, load->p_offset + (address - load->p_vaddr), size);
  }

  // Whether the loader may call the address: the file fills it, in an executable segment.
  bool inCode(uint64_t address) const {
    const Elf64_Phdr* load = lastLoadFrom(address);
    return load && (load->p_flags & PF_X) && holds(load->p_vaddr, load->p_filesz, address, 1);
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

  std::string_view name(uint64_t offset) const {
    return reinterpret_cast<const char*>(strings_.data() + offset);  // the strings end with a 0
  }

  // The name at the offset, unless it is longer than `longest`.
  std::optional<std::string_view> nameUpTo(uint64_t offset, uint64_t longest) const {
    const uint64_t searched = std::min<uint64_t>(strings_.size() - offset, longest + 1);
    const void* end = std::memchr(strings_.data() + offset, 0, searched);
    if (!end) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(strings_.data() + offset),
                            static_cast<const uint8_t*>(end) - strings_.data() - offset);
  }

  const char* checkDynamic(const Elf64_Phdr& dynamic) {
    const Bytes entries = *fileBytes(dynamic.p_vaddr, dynamic.p_filesz);
    std::vector<std::pair<int64_t, uint64_t>> names;
    bool ended = false;
    for (uint64_t at = 0; !ended && at + sizeof(Elf64_Dyn) <= entries.size(); at += sizeof(Elf64_Dyn)) {
      const auto entry = *loadAt<Elf64_Dyn>(entries, at);
      ended = entry.d_tag == DT_NULL;
      if (isOneOf(kNameTags, entry.d_tag)) names.emplace_back(entry.d_tag, entry.d_un.d_val);
      tags_[entry.d_tag] = entry.d_un.d_val;  // the loader keeps the last of each
    }
    if (!ended) return "its dynamic section does not end inside its segment";

    if (const char* problem = checkStrings()) return problem;
    if (const char* problem = checkNames(names)) return problem;
    if (const char* problem = findNeeded()) return problem;
    if (const char* problem = checkSymbols()) return problem;
    if (const char* problem = collectFunctionArrays()) return problem;
    collectRelocatedTables(dynamic);
    if (const char* problem = checkRelocations()) return problem;
    if (const char* problem = checkVersions()) return problem;
    return checkFunctions();
  }

  const char* checkStrings() {
    // The loader looks for strings, symbols and a hash table in every library, whatever its other entries.
    const std::optional<uint64_t> address = tag(DT_STRTAB), size = tag(DT_STRSZ);
    const std::optional<Bytes> strings = address && size ? fileBytes(*address, *size) : std::nullopt;
    if (!strings || strings->empty() || strings->back() != 0) return "its strings are not loaded, or not ended";
    strings_ = *strings;
    readWhileRelocating_.push_back({*address, *size});
    return nullptr;
  }

  // Each name is read no further than its limit, so that many entries that name one long string cost little.
  const char* checkNames(const std::vector<std::pair<int64_t, uint64_t>>& names) {
    for (const auto& [entry, offset] : names) {
      if (!named(offset)) return "a library, a search path or its own name lies past its strings";
      if (!isOneOf(kLibraryTags, entry)) continue;
      const std::optional<std::string_view> library = nameUpTo(offset, kLongestFileName);
      if (!library) return "a library that it needs has a name longer than a file's";
      if (!isLibraryName(*library)) return "a library that it needs is named by a path, or not as a library";
      if (entry == DT_NEEDED && needed_.insert(*library).second) neededInOrder_.push_back(*library);
    }
    // The loader searches the last search path of each kind.
    for (const int64_t entry : kSearchPathTags) {
      if (const auto offset = tag(entry); offset && !searchPathFits(name(*offset))) {
        return "a search path for its libraries has too many folders, or one longer than a path";
      }
    }
    return nullptr;
  }

  static bool searchPathFits(std::string_view path) {
    for (int64_t folders = 1, start = 0;; ++folders) {
      const size_t end = std::min(path.find(':', start), path.size());
      if (folders > kMostSearchFolders || end - start > kLongestFolder) return false;
      if (end == path.size()) return true;
      start = static_cast<int64_t>(end) + 1;
    }
  }

  // The loader finds symbols through a hash table, which also tells how many there are.
  const char* checkSymbols() {
    const std::optional<uint64_t> address = tag(DT_SYMTAB), gnuHash = tag(DT_GNU_HASH), hash = tag(DT_HASH);
    if (!address || (!gnuHash && !hash)) {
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
      if (const char* problem = checkSymbol(*loadAt<Elf64_Sym>(*symbols, at))) return problem;
    }
    symbolCount_ = hashedSymbols_ = *count;
    readWhileRelocating_.push_back({*address, symbols->size()});
    return nullptr;
  }

  // The loader calls a function that selects an implementation wherever such a symbol is looked up or relocated.
  const char* checkSymbol(const Elf64_Sym& symbol) const {
    if (!named(symbol.st_name)) return "a symbol's name lies past its strings";
    // The loader hands out the value of any symbol that has one, an undefined one too, as an address in the library.
    const bool addressed =
        symbol.st_value != 0 && symbol.st_shndx != SHN_ABS && ELF64_ST_TYPE(symbol.st_info) != STT_TLS;
    if (addressed && !loadHolding(symbol.st_value, 0)) return "a symbol lies outside its loaded memory";
    if (ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC && symbol.st_shndx != SHN_UNDEF && !inCode(symbol.st_value)) {
      return "a symbol's implementation is chosen by a function outside its code";
    }
    return nullptr;
  }

  // A bucket leads to a chain that runs up to a word with its lowest bit set; every chain ends by the last one's end.
  std::optional<uint64_t> symbolsOfGnuHash(uint64_t address) {
    const auto head = loaded<std::array<uint32_t, 4>>(address);
    if (!head) return std::nullopt;
    const auto [bucketCount, firstSymbol, bloomWords, bloomShift] = *head;
    // The loader reads the filter word that a name's hash picks, the buckets and the chains, which it walks from a
    // bucket's first symbol to a word with its lowest bit set: all of them must lie where the file fills the memory.
    if (!isPowerOfTwo(bloomWords) || !fileBytes(address + 16, uint64_t{bloomWords} * sizeof(uint64_t))) {
      return std::nullopt;
    }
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
      if (*word & 1) {
        const uint64_t chainSize = (symbol + 1 - firstSymbol) * sizeof(uint32_t);
        if (!fileBytes(chainAt, chainSize)) return std::nullopt;
        readWhileRelocating_.push_back({address, chainAt + chainSize - address});
        return symbol + 1;
      }
    }
  }

  // The buckets and the chains hold symbol numbers; the loader follows a chain until it meets symbol 0.
  std::optional<uint64_t> symbolsOfHash(uint64_t address) {
    const auto head = loaded<std::array<uint32_t, 2>>(address);
    if (!head) return std::nullopt;
    const auto [bucketCount, chainCount] = *head;
    const std::optional<Bytes> words = fileBytes(address + 8, (uint64_t{bucketCount} + chainCount) * sizeof(uint32_t));
    if (!words) return std::nullopt;
    for (uint64_t at = 0; at < words->size(); at += sizeof(uint32_t)) {
      if (*loadAt<uint32_t>(*words, at) >= chainCount) return std::nullopt;
    }
    const auto word = [&](uint64_t index) { return *loadAt<uint32_t>(*words, index * sizeof(uint32_t)); };
    if (!chainsEnd(bucketCount, chainCount, word)) return std::nullopt;
    readWhileRelocating_.push_back({address, 8 + words->size()});
    return chainCount;
  }

  // Whether every chain reaches symbol 0, rather than coming round to a symbol that it has passed. Each symbol is
  // walked once: a chain stops at a symbol whose chain is known to end.
  template <typename Word>
  static bool chainsEnd(uint32_t bucketCount, uint32_t chainCount, const Word& word) {
    enum : uint8_t { kUnseen, kOnThisChain, kEnds };
    std::vector<uint8_t> seen(chainCount, kUnseen);
    for (uint32_t bucket = 0; bucket < bucketCount; ++bucket) {
      const uint32_t first = word(bucket);
      uint32_t symbol = first;
      for (; symbol != 0 && seen[symbol] == kUnseen; symbol = word(uint64_t{bucketCount} + symbol)) {
        seen[symbol] = kOnThisChain;
      }
      if (symbol != 0 && seen[symbol] == kOnThisChain) return false;
      for (symbol = first; symbol != 0 && seen[symbol] == kOnThisChain; symbol = word(uint64_t{bucketCount} + symbol)) {
        seen[symbol] = kEnds;
      }
    }
    return true;
  }

  // The loader sizes its table of versions by the highest index that a record gives, and looks up every symbol's
  // version in it by the symbol's index, so no symbol's index may pass the highest. It also finds the library of each
  // needed version among those that the image needs, and stops at an assertion where it finds none.
  const char* checkVersions() const {
    uint16_t highest = 0;
    if (const auto needed = tag(DT_VERNEED); needed && !neededVersionsLoaded(*needed, highest)) {
      return "its needed versions are not loaded, or name what it does not hold or need";
    }
    if (const auto defined = tag(DT_VERDEF); defined && !definedVersionsLoaded(*defined, highest)) {
      return "its defined versions are not loaded, or their names lie past its strings";
    }
    const auto versions = tag(DT_VERSYM);
    if (!versions) return highest == 0 ? nullptr : "it has version records but no versions of its symbols";
    const std::optional<Bytes> indices = fileBytes(*versions, symbolCount_ * sizeof(uint16_t));
    if (!indices) return "its symbols' versions are not loaded";
    for (uint64_t at = 0; at < indices->size(); at += sizeof(uint16_t)) {
      if (highest == 0 || (*loadAt<uint16_t>(*indices, at) & kVersionIndex) > highest) {
        return "a symbol's version is not among its version records";
      }
    }
    return nullptr;
  }

  static constexpr uint16_t kVersionIndex = 0x7fff;  // the rest marks a hidden version

  // Records of versions chain by offsets, and several may lead into one chain. Those of a library never share one, so
  // they number no more than the image's size allows, and a walk that takes more steps goes round what it has read.
  bool tookStep() const { return ++versionSteps_ <= image_.size() / sizeof(Elf64_Verdaux); }

  bool neededVersionsLoaded(uint64_t at, uint16_t& highest) const {
    for (;;) {
      const auto needed = loaded<Elf64_Verneed>(at);
      if (!needed || !named(needed->vn_file) ||
          !needed_.contains(nameUpTo(needed->vn_file, kLongestFileName).value_or("")) || !tookStep()) {
        return false;
      }
      for (uint64_t auxAt = saturatingAdd(at, needed->vn_aux);;) {
        const auto aux = loaded<Elf64_Vernaux>(auxAt);
        if (!aux || !named(aux->vna_name) || !tookStep()) return false;
        highest = std::max<uint16_t>(highest, aux->vna_other & kVersionIndex);
        if (aux->vna_next == 0) break;
        auxAt = saturatingAdd(auxAt, aux->vna_next);
      }
      if (needed->vn_next == 0) return true;
      at = saturatingAdd(at, needed->vn_next);
    }
  }

  bool definedVersionsLoaded(uint64_t at, uint16_t& highest) const {
    for (;;) {
      const auto defined = loaded<Elf64_Verdef>(at);
      if (!defined || !tookStep()) return false;
      highest = std::max<uint16_t>(highest, defined->vd_ndx & kVersionIndex);
      for (uint64_t auxAt = saturatingAdd(at, defined->vd_aux), left = std::max<uint64_t>(defined->vd_cnt, 1); left > 0;
           --left) {
        const auto aux = loaded<Elf64_Verdaux>(auxAt);
        if (!aux || !named(aux->vda_name) || !tookStep()) return false;
        auxAt = saturatingAdd(auxAt, aux->vda_next);
      }
      if (defined->vd_next == 0) return true;
      at = saturatingAdd(at, defined->vd_next);
    }
  }

  // A relocation may name a symbol that no hash table leads to, so each is checked as it is named.
  std::optional<Elf64_Sym> symbolAt(uint64_t index) {
    if (!tag(DT_SYMTAB)) return index == 0 ? std::optional(Elf64_Sym{}) : std::nullopt;
    const auto symbol = loaded<Elf64_Sym>(saturatingAdd(*tag(DT_SYMTAB), index * sizeof(Elf64_Sym)));
    if (!symbol) return std::nullopt;
    if (index >= hashedSymbols_ && !checkedPastHash_.contains(index)) {
      if (checkSymbol(*symbol)) return std::nullopt;
      checkedPastHash_.insert(index);
    }
    symbolCount_ = std::max(symbolCount_, index + 1);
    return symbol;
  }

  // The arrays of functions that the loader calls, each slot of which must hold an address of code once relocated.
  const char* collectFunctionArrays() {
    const std::pair<int64_t, int64_t> arrays[] = {
        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, {DT_FINI_ARRAY, DT_FINI_ARRAYSZ}, {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ}};
    for (const auto& [array, arraySize] : arrays) {
      const auto address = tag(array), size = tag(arraySize);
      if (!address) continue;
      const std::optional<Bytes> words =
          size && *size % sizeof(uint64_t) == 0 ? fileBytes(*address, *size) : std::nullopt;
      if (!words) return "its init or fini functions are listed outside its loaded memory";
      std::vector<Slot> slots(words->size() / sizeof(uint64_t));
      for (uint64_t i = 0; i < slots.size(); ++i) slots[i].value = *loadAt<uint64_t>(*words, i * sizeof(uint64_t));
      functionArrays_.add(*address, std::move(slots));
    }
    return nullptr;
  }

  // In the loader's order: packed relative relocations, then those with addends, the PLT's last.
  const char* checkRelocations() {
    if (const auto address = tag(DT_RELR)) {
      const auto size = tag(DT_RELRSZ);
      if (!size || tag(DT_RELRENT) != sizeof(Elf64_Relr) || *size % sizeof(Elf64_Relr) != 0) {
        return "its relative relocations have no size, or entries of an unknown size";
      }
      if (const char* problem = checkRelativeRelocationsAt(*address, *size)) return problem;
    }
    if (const auto address = tag(DT_RELA)) {
      const auto size = tag(DT_RELASZ);
      if (!size || tag(DT_RELAENT) != sizeof(Elf64_Rela) || *size % sizeof(Elf64_Rela) != 0) {
        return "its relocations have no size, or entries of an unknown size";
      }
      if (const char* problem = checkRelocationsAt(*address, *size, tag(DT_RELACOUNT).value_or(0))) return problem;
    }
    const auto plt = tag(DT_JMPREL), pltSize = tag(DT_PLTRELSZ), pltKind = tag(DT_PLTREL);
    if (plt || pltSize || pltKind) {
      if (!plt || !pltSize || pltKind != DT_RELA || *pltSize % sizeof(Elf64_Rela) != 0) {
        return "its PLT relocations have no address or size, or an unknown kind";
      }
      return checkRelocationsAt(*plt, *pltSize, 0);
    }
    return nullptr;
  }

  // The loader reads the dynamic section and the tables that it names while it relocates, so a relocation may not
  // change them under it.
  void collectRelocatedTables(const Elf64_Phdr& dynamic) {
    readWhileRelocating_.push_back({dynamic.p_vaddr, dynamic.p_memsz});
    const std::pair<int64_t, uint64_t> tables[] = {{DT_RELA, tag(DT_RELASZ).value_or(0)},
                                                   {DT_JMPREL, tag(DT_PLTRELSZ).value_or(0)},
                                                   {DT_RELR, tag(DT_RELRSZ).value_or(0)},
                                                   {DT_VERSYM, symbolCount_ * sizeof(uint16_t)}};
    for (const auto& [table, size] : tables) {
      if (const auto address = tag(table)) readWhileRelocating_.push_back({*address, size});
    }
  }

  const char* checkWrite(uint64_t address, uint64_t size) const {
    if (!writable(address, size)) return "a relocation writes outside its writable segments";
    const uint64_t end = saturatingAdd(address, size);
    for (const auto& [start, length] : readWhileRelocating_) {
      if (address < saturatingAdd(start, length) && start < end) {
        return "a relocation writes over a table that the loader reads";
      }
    }
    return nullptr;
  }

  bool writable(uint64_t address, uint64_t size = sizeof(uint64_t)) const {
    const Elf64_Phdr* load = loadHolding(address, size);
    const bool textRelocations = tag(DT_TEXTREL) || (tag(DT_FLAGS).value_or(0) & DF_TEXTREL);
    return load && ((load->p_flags & PF_W) || textRelocations);
  }

  // A copy writes at most as many bytes as its own symbol holds, symbol 0 too.
  static uint64_t writtenBytes(const RelocationKind& kind, const Elf64_Sym& symbol) {
    return kind.source == RelocationSource::kSymbolBytes ? symbol.st_size : kind.writes;
  }

  // The loader applies the first `relativeCount` relocations as relative ones without looking, and asserts that they
  // are.
  const char* checkRelocationsAt(uint64_t address, uint64_t size, uint64_t relativeCount) {
    const std::optional<Bytes> relocations = fileBytes(address, size);
    if (!relocations) return "its relocations are not loaded";
    if (relativeCount > relocations->size() / sizeof(Elf64_Rela)) {
      return "it counts more relative relocations than it has";
    }
    for (uint64_t at = 0; at < relocations->size(); at += sizeof(Elf64_Rela)) {
      const auto relocation = *loadAt<Elf64_Rela>(*relocations, at);
      const uint64_t type = ELF64_R_TYPE(relocation.r_info);
      if (at / sizeof(Elf64_Rela) < relativeCount && type != R_X86_64_RELATIVE && type != R_X86_64_RELATIVE64) {
        return "it counts more relative relocations than lead its table";
      }
      if (const char* problem = checkRelocation(relocation)) return problem;
    }
    return nullptr;
  }

  // Each relocation by the row of its kind: the bytes that it writes, and what its symbol or addend may point at.
  const char* checkRelocation(const Elf64_Rela& relocation) {
    const uint64_t type = ELF64_R_TYPE(relocation.r_info), index = ELF64_R_SYM(relocation.r_info);
    // The loader looks up the version of every relocation's symbol, whatever its kind.
    const std::optional<Elf64_Sym> symbol = symbolAt(index);
    if (!symbol) return "a relocation names a symbol that is not loaded, or whose name lies past its strings";
    const std::optional<RelocationKind> kind = loaderRelocation(type);
    if (!kind) return "a relocation is of a kind that the loader does not apply";
    if (kind->source == RelocationSource::kNothing) return nullptr;
    const uint64_t written = writtenBytes(*kind, *symbol);
    if (const char* problem = checkWrite(relocation.r_offset, written)) return problem;
    if (const char* problem = checkSource(kind->source, index, *symbol, relocation)) return problem;
    functionArrays_.set(relocation.r_offset, written, slotValue(*kind, index, *symbol, relocation));
    return nullptr;
  }

  const char* checkSource(RelocationSource source, uint64_t index, const Elf64_Sym& symbol,
                          const Elf64_Rela& relocation) {
    switch (source) {
      case RelocationSource::kSymbolBytes: {
        // Symbol 0 and those that the image defines resolve to the image itself.
        const bool own = index == 0 || symbol.st_shndx != SHN_UNDEF;
        return own && !loadHolding(symbol.st_value, symbol.st_size)
                   ? "a relocation copies from outside its loaded memory"
                   : nullptr;
      }
      case RelocationSource::kSymbolSize:
        // The loader reads the size of the symbol that it finds, and a weak one may find none.
        return symbol.st_shndx == SHN_UNDEF && ELF64_ST_BIND(symbol.st_info) == STB_WEAK
                   ? "a relocation takes the size of a symbol that may not be found"
                   : nullptr;
      case RelocationSource::kChosenFunction:
        return inCode(relocation.r_addend) ? nullptr : "a relocation calls a function outside its code";
      case RelocationSource::kThreadLocal:
        return checkThreadLocalDefinition(index, symbol);
      default:
        return nullptr;
    }
  }

  // The loader finds the thread-local block of the library that defines the symbol, and divides by its alignment, which
  // is 0 in a library without thread-local data. Symbol 0, a local symbol (as of a section of thread-local data) and a
  // hidden one are the image's own; any other is looked up, in the libraries loaded before the image first.
  const char* checkThreadLocalDefinition(uint64_t index, const Elf64_Sym& symbol) {
    const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
    if (index == 0 || ELF64_ST_BIND(symbol.st_info) == STB_LOCAL || visibility == STV_HIDDEN ||
        visibility == STV_INTERNAL) {
      return threadLocal_ ? nullptr : "a relocation reaches thread-local data that it does not have";
    }
    auto [found, added] = threadLocalDefinitions_.try_emplace(symbol.st_name, Definition::kNone);
    if (added) found->second = definitionOf(name(symbol.st_name));
    return found->second == Definition::kOther ? "a relocation of thread-local data finds a definition of another kind"
                                               : nullptr;
  }

  // Where the loader would find the name: in a library loaded before the image, in the image or in one that it needs.
  // None is found where the loader fails the load, or leaves a weak symbol unset.
  Definition definitionOf(std::string_view symbolName) {
    if (const Definition found = scope_.findLoaded(symbolName); found != Definition::kNone) return found;
    if (!ownSymbols_) {
      const std::optional<Elf64_Phdr> dynamic = dynamicSegment();
      ownSymbols_ = DynamicSymbols::read(imageBytes, this, dynamic->p_vaddr, dynamic->p_filesz, threadLocal_, 0);
    }
    if (ownSymbols_) {
      if (const Definition found = ownSymbols_->find(symbolName); found != Definition::kNone) return found;
    }
    return scope_.findInNeeded(symbolName);
  }

  // The loader opens each library that the image needs, and those that they need, wherever its search leads it.
  const char* findNeeded() {
    const auto path = [&](int64_t entry) { return tag(entry) ? std::optional(name(*tag(entry))) : std::nullopt; };
    return scope_.findNeeded(neededInOrder_, {path(DT_RUNPATH), path(DT_RPATH), std::nullopt});
  }

  static std::optional<Bytes> imageBytes(const void* image, uint64_t address, uint64_t size) {
    return static_cast<const LoadedImage*>(image)->fileBytes(address, size);
  }

  std::optional<Elf64_Phdr> dynamicSegment() const {
    std::optional<Elf64_Phdr> dynamic;
    for (const Elf64_Phdr& segment : segments_) {
      if (segment.p_type == PT_DYNAMIC) dynamic = segment;
    }
    return dynamic;
  }

  // What a relocation leaves in an 8-byte slot: an address in the image where the check can tell which. A symbol that
  // chooses its implementation leaves what its function in code answers.
  static Slot slotValue(const RelocationKind& kind, uint64_t index, const Elf64_Sym& symbol,
                        const Elf64_Rela& relocation) {
    const uint64_t addend = kind.addsAddend ? static_cast<uint64_t>(relocation.r_addend) : 0;
    if (kind.source == RelocationSource::kImageAddress) return {Slot::Kind::kImageAddress, addend};
    if (kind.source == RelocationSource::kChosenFunction) return {Slot::Kind::kChosenFunction};
    if (kind.source != RelocationSource::kSymbolAddress) return {Slot::Kind::kUnknown};
    const bool defined = index != 0 && symbol.st_shndx != SHN_UNDEF && symbol.st_shndx != SHN_ABS;
    const bool chosen = ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC;
    if (defined && !chosen) return {Slot::Kind::kImageAddress, symbol.st_value + addend};
    if (defined && addend == 0) return {Slot::Kind::kChosenFunction};
    // A weak symbol that no library defines would leave its addend.
    const bool found = index != 0 && symbol.st_shndx == SHN_UNDEF && ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL;
    return found && addend == 0 ? Slot{Slot::Kind::kFoundSymbol, symbol.st_name} : Slot{Slot::Kind::kUnknown};
  }

  // An even word is an address to relocate; an odd one a bitmap of the 63 words after the last address.
  const char* checkRelativeRelocationsAt(uint64_t address, uint64_t size) {
    const std::optional<Bytes> relocations = fileBytes(address, size);
    if (!relocations) return "its relative relocations are not loaded";
    std::optional<uint64_t> next;
    const auto relocate = [&](uint64_t target) {
      const char* problem = checkWrite(target, sizeof(uint64_t));
      if (!problem) functionArrays_.rebase(target);
      return problem;
    };
    for (uint64_t at = 0; at < relocations->size(); at += sizeof(Elf64_Relr)) {
      uint64_t word = *loadAt<Elf64_Relr>(*relocations, at);
      if ((word & 1) == 0) {
        if (const char* problem = relocate(word)) return problem;
        next = saturatingAdd(word, sizeof(uint64_t));
        continue;
      }
      if (!next) return "its relative relocations begin with no address";
      for (uint64_t i = 0; (word >>= 1) != 0; ++i) {
        if (word & 1) {
          if (const char* problem = relocate(saturatingAdd(*next, i * sizeof(uint64_t)))) return problem;
        }
      }
      next = saturatingAdd(*next, 63 * sizeof(uint64_t));
    }
    return nullptr;
  }

  // A function of another library is its own affair, except where it is the loader's, which would end the process
  // inside the loader as it takes the arguments of an init function for its own.
  const char* checkFunctions() const {
    if (!functionArrays_.allSlots([&](const Slot& slot) {
          return (slot.kind == Slot::Kind::kFoundSymbol && !scope_.foundInLoader(name(slot.value))) ||
                 slot.kind == Slot::Kind::kChosenFunction ||
                 (slot.kind == Slot::Kind::kImageAddress && inCode(slot.value));
        })) {
      return "its init or fini functions, once relocated, are not all in its code";
    }
    for (const int64_t function : {DT_INIT, DT_FINI}) {
      if (const auto address = tag(function); address && !inCode(*address)) {
        return "its init or fini function is not in its code";
      }
    }
    if (const auto table = tag(DT_PLTGOT); table && !loadHolding(*table, 3 * sizeof(uint64_t))) {
      return "its global offset table is not loaded";
    }
    return nullptr;
  }

  const Bytes image_;
  const Elf64_Ehdr header_;
  const std::vector<Elf64_Phdr> segments_;
  SymbolScope& scope_;
  std::vector<std::string_view> neededInOrder_;
  std::optional<DynamicSymbols> ownSymbols_;
  std::unordered_map<uint64_t, Definition> threadLocalDefinitions_;  // by the offset of the symbol's name
  std::vector<Elf64_Phdr> loads_;
  std::map<int64_t, uint64_t> tags_;
  Bytes strings_;
  std::unordered_set<std::string_view> needed_;
  mutable uint64_t versionSteps_ = 0;
  uint64_t symbolCount_ = 0;    // those whose versions the loader reads
  uint64_t hashedSymbols_ = 0;  // those that the hash tables count, each checked with the table
  std::unordered_set<uint64_t> checkedPastHash_;
  bool threadLocal_ = false;
  FunctionArrays functionArrays_;
  std::vector<std::pair<uint64_t, uint64_t>> readWhileRelocating_;  // addresses and sizes
};

}  // namespace

const char* findImageDamage(Bytes image) {
  ProcessScope scope(std::nullopt);
  return findImageDamage(image, scope);
}

const char* findImageDamage(Bytes image, SymbolScope& scope) {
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
  return LoadedImage(image, header, std::move(segments), scope).damage();
}

}  // namespace vrek
