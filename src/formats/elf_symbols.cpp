/*
 * Looks up a symbol by name in the tables of ELF libraries and tells whether what it finds is
 * thread-local data. One reader of dynamic sections serves libraries in this process's memory and
 * library files alike, since it reaches both through a function that turns a linked address into
 * bytes. The process scope lists the loaded objects at its first lookup and keeps that list, while
 * the search for needed libraries fills a second list of opened files. Lookups in needed libraries
 * see only that second list, so they find nothing until the search has run. The last scope chains
 * the three places: loaded objects, the image's file, then the needed files.
 */
#include "formats/elf_symbols.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <cstring>
#include <deque>
#include <unordered_set>

#include "formats/file_bytes.h"
#include "platform/dynamic_library.h"

namespace vrek {
namespace {

// Each byte counts as unsigned, since a signed char would give names with bytes above 127 another
// hash than the table's. "a" gives 5381 * 33 + 97 = 177670, and overflow wraps at 32 bits.
constexpr uint32_t gnuHash(std::string_view name) {
  uint32_t hash = 5381;
  for (const char c : name) hash = hash * 33 + static_cast<uint8_t>(c);
  return hash;
}

constexpr uint32_t sysvHash(std::string_view name) {
  uint32_t hash = 0;
  for (const char c : name) {
    hash = (hash << 4) + static_cast<uint8_t>(c);
    // Folds the top four bits back into bits 4 to 7. They need no clearing here: the next shift
    // pushes them out, and the mask at the end drops those of the last round. "ab" gives 0x61,
    // then 0x610 + 0x62 = 0x672.
    hash ^= (hash >> 24) & 0xf0;
  }
  return hash & 0x0fffffff;
}

// The addresses of a library that its loadable segments give, with the bytes behind them: of a loaded library its
// memory, of a file what the file fills.
struct Segments {
  const uint8_t* bytes;  // the loaded library's base, or the file's first byte
  uint64_t length;       // of the file; none of a loaded library
  bool inFile;
  std::vector<Elf64_Phdr> loads;
};

// The `library` pointer must point at a Segments. The range has to lie in one segment whole; one
// that runs across two is refused. With a segment at address 0x2000 held at file offset 0x1000,
// address 0x2100 is read at offset 0x1100 of a file, but at base + 0x2100 of a loaded library.
std::optional<Bytes> segmentBytes(const void* library, uint64_t address, uint64_t size) {
  const auto& segments = *static_cast<const Segments*>(library);
  for (const Elf64_Phdr& load : segments.loads) {
    // The memory past `p_filesz` exists only once the library is loaded, so a file has no bytes to
    // show for it.
    const uint64_t filled = segments.inFile ? load.p_filesz : load.p_memsz;
    if (address < load.p_vaddr || !kivra::range_fits(address - load.p_vaddr, size, filled)) continue;
    const uint64_t at = (segments.inFile ? load.p_offset : load.p_vaddr) + (address - load.p_vaddr);
    // A file's program headers may point past its end, so the translated range is held against the
    // file's length too.
    if (segments.inFile && !kivra::range_fits(at, size, segments.length)) return std::nullopt;
    return Bytes(segments.bytes + at, size);
  }
  return std::nullopt;
}

// "/usr/lib/libm.so.6" gives "libm.so.6", and a path without a slash is returned whole. The result
// views the path's own characters, so it lives no longer than they do.
std::string_view fileNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The result keeps `library` and views of its bytes, so both must outlive it. With `relocatedBy`
// 0x7f0000000000, an entry of 0x7f0000003000 becomes 0x3000, while one that was left at 0x3000
// stays as it is; a file passes 0, which changes nothing.
std::optional<DynamicSymbols> DynamicSymbols::read(Memory memory, const void* library, uint64_t dynamicAddress,
                                                   uint64_t dynamicSize, bool threadLocal, uint64_t relocatedBy) {
  const std::optional<Bytes> entries = memory(library, dynamicAddress, dynamicSize);
  if (!entries) return std::nullopt;
  DynamicSymbols symbols;
  symbols.memory_ = memory;
  symbols.library_ = library;
  symbols.threadLocal_ = threadLocal;
  // The loader rebases the addresses of the dynamic section in place, where it can write to it.
  const auto address = [&](uint64_t value) { return value >= relocatedBy ? value - relocatedBy : value; };
  uint64_t strings = 0, stringsSize = 0;
  // Names are kept as offsets until the loop ends, because the entries come in no fixed order and
  // the string table may be named after them.
  std::vector<uint64_t> needed;
  std::optional<uint64_t> soname, runpath, rpath;
  for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= entries->size(); at += sizeof(Elf64_Dyn)) {
    const auto entry = *loadAt<Elf64_Dyn>(*entries, at);
    const uint64_t value = entry.d_un.d_val;
    if (entry.d_tag == DT_NULL) break;
    switch (entry.d_tag) {
      case DT_STRTAB:
        strings = address(value);
        break;
      case DT_STRSZ:
        stringsSize = value;
        break;
      case DT_SYMTAB:
        symbols.symbols_ = address(value);
        break;
      case DT_GNU_HASH:
        symbols.gnuHash_ = address(value);
        break;
      case DT_HASH:
        symbols.hash_ = address(value);
        break;
      case DT_NEEDED:
        needed.push_back(value);
        break;
      case DT_SONAME:
        soname = value;
        break;
      case DT_RUNPATH:
        runpath = value;
        break;
      case DT_RPATH:
        rpath = value;
        break;
      default:
        break;
    }
  }
  const std::optional<Bytes> stringBytes = memory(library, strings, stringsSize);
  // Address 0 stands for an entry that was absent. Without strings, symbols and at least one hash
  // table no lookup could work.
  if (!stringBytes || symbols.symbols_ == 0 || (symbols.gnuHash_ == 0 && symbols.hash_ == 0)) return std::nullopt;
  symbols.strings_ = *stringBytes;
  for (const uint64_t offset : needed) {
    if (const auto name = symbols.string(offset)) symbols.needed_.push_back(*name);
  }
  if (soname) symbols.soname_ = symbols.string(*soname);
  if (runpath) symbols.runpath_ = symbols.string(*runpath);
  if (rpath) symbols.rpath_ = symbols.string(*rpath);
  return symbols;
}

// Only a name whose terminating zero lies inside the table is returned, so a reader of the view
// cannot run past the strings.
std::optional<std::string_view> DynamicSymbols::string(uint64_t offset) const {
  if (offset >= strings_.size()) return std::nullopt;
  const void* end = std::memchr(strings_.data() + offset, 0, strings_.size() - offset);
  if (!end) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(strings_.data() + offset),
                          static_cast<const uint8_t*>(end) - strings_.data() - offset);
}

std::optional<uint32_t> DynamicSymbols::word(uint64_t address) const {
  const std::optional<Bytes> bytes = memory_(library_, address, sizeof(uint32_t));
  return bytes ? loadAt<uint32_t>(*bytes, 0) : std::nullopt;
}

// The loader passes over undefined symbols, local ones, those of kinds that it does not look up, and those without a
// value, thread-local data apart.
Definition DynamicSymbols::defines(uint64_t index, std::string_view name) const {
  const std::optional<Bytes> bytes =
      memory_(library_, saturatingAdd(symbols_, index * sizeof(Elf64_Sym)), sizeof(Elf64_Sym));
  if (!bytes) return Definition::kNone;
  const auto symbol = *loadAt<Elf64_Sym>(*bytes, 0);
  const unsigned type = ELF64_ST_TYPE(symbol.st_info), binding = ELF64_ST_BIND(symbol.st_info);
  // One bit for each type: STT_TLS is 6, so its bit 64 is in the mask, while a section's symbol
  // has type 3 and its bit 8 is not.
  constexpr unsigned kLookedUp =
      1u << STT_NOTYPE | 1u << STT_OBJECT | 1u << STT_FUNC | 1u << STT_COMMON | 1u << STT_TLS | 1u << STT_GNU_IFUNC;
  // A thread-local symbol's value is an offset in its block, where 0 is a proper place, and so it
  // is exempt from the test for 0. The name is compared last; one that cannot be read equals no
  // name.
  if (symbol.st_shndx == SHN_UNDEF || (symbol.st_value == 0 && symbol.st_shndx != SHN_ABS && type != STT_TLS) ||
      type > 31 || ((1u << type) & kLookedUp) == 0 ||
      (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) || string(symbol.st_name) != name) {
    return Definition::kNone;
  }
  return type == STT_TLS && threadLocal_ ? Definition::kThreadLocalData : Definition::kOther;
}

// A GNU table, where there is one, decides alone: the SysV table is read only in its absence. Any
// word that lies outside the library's memory ends the search as not found.
Definition DynamicSymbols::find(std::string_view name) const {
  if (gnuHash_ != 0) {
    const auto buckets = word(gnuHash_), first = word(gnuHash_ + 4), bloomWords = word(gnuHash_ + 8);
    if (!buckets || !first || !bloomWords || *buckets == 0) return Definition::kNone;
    const uint32_t hash = gnuHash(name);
    // The header takes 16 bytes, each bloom word 8 and each bucket 4. With 2 bloom words and 3
    // buckets, the buckets start at 16 + 16 = 32 and the chains at 32 + 12 = 44. The filter itself
    // is only stepped over.
    const uint64_t bucketsAt = gnuHash_ + 16 + uint64_t{*bloomWords} * 8, chainAt = bucketsAt + uint64_t{*buckets} * 4;
    const std::optional<uint32_t> start = word(bucketsAt + uint64_t{hash % *buckets} * 4);
    // An empty bucket holds 0. The test also keeps `symbol - *first` below from wrapping, as the
    // chains have no entries for symbols before the first hashed one.
    if (!start || *start < *first) return Definition::kNone;
    for (uint64_t symbol = *start;; ++symbol) {
      const std::optional<uint32_t> chained = word(chainAt + (symbol - *first) * 4);
      if (!chained) return Definition::kNone;
      // The lowest bit of a chained hash marks the end of the chain, so only the upper 31 bits are
      // compared: 0x1234 and 0x1235 match. Equal hashes may still belong to different names, hence
      // the check by `defines`.
      if (((*chained ^ hash) >> 1) == 0) {
        if (const Definition found = defines(symbol, name); found != Definition::kNone) return found;
      }
      if (*chained & 1) return Definition::kNone;
    }
  }
  const auto buckets = word(hash_), chains = word(hash_ + 4);
  if (!buckets || !chains || *buckets == 0) return Definition::kNone;
  // Two counts of 4 bytes come before the buckets, so with 3 buckets the chains start at 8 + 12 =
  // 20.
  const uint64_t chainAt = hash_ + 8 + uint64_t{*buckets} * 4;
  std::optional<uint32_t> symbol = word(hash_ + 8 + uint64_t{sysvHash(name) % *buckets} * 4);
  // Symbol 0 ends a chain. A chain without a repeat has no more steps than there are chain
  // entries, so the count stops one that loops back on itself.
  for (uint32_t steps = 0; symbol && *symbol != 0 && steps < *chains; ++steps) {
    if (const Definition found = defines(*symbol, name); found != Definition::kNone) return found;
    symbol = word(chainAt + uint64_t{*symbol} * 4);
  }
  return Definition::kNone;
}

// Each object shares ownership of its segments, because its symbols hold a bare pointer to them.
std::vector<LoadedObject> loadedObjects() {
  std::vector<LoadedObject> objects;
  kivra::forEachLoadedObject([&](const dl_phdr_info& info) {
    auto segments =
        std::make_shared<Segments>(Segments{reinterpret_cast<const uint8_t*>(info.dlpi_addr), 0, false, {}});
    const ElfW(Phdr)* dynamic = nullptr;
    bool threadLocal = false;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
      const ElfW(Phdr)& segment = info.dlpi_phdr[i];
      if (segment.p_type == PT_LOAD) segments->loads.push_back(segment);
      if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
      if (segment.p_type == PT_TLS && segment.p_memsz != 0) threadLocal = true;
    }
    // AT_BASE is the address at which the kernel placed the program's interpreter, which is the
    // dynamic loader.
    LoadedObject object{info.dlpi_name ? info.dlpi_name : "", segments, std::nullopt,
                        info.dlpi_addr == getauxval(AT_BASE)};
    if (dynamic) {
      object.symbols = DynamicSymbols::read(segmentBytes, segments.get(), dynamic->p_vaddr, dynamic->p_memsz,
                                            threadLocal, info.dlpi_addr);
    }
    objects.push_back(std::move(object));
  });
  return objects;
}

struct LibraryFile::Layout : Segments {};

std::unique_ptr<LibraryFile> LibraryFile::open(const std::string& path) { return read(path, MappedFile::open(path)); }

std::unique_ptr<LibraryFile> LibraryFile::read(std::string path, std::shared_ptr<const MappedFile> file) {
  if (!file) return nullptr;
  const Bytes bytes = file->bytes();
  auto layout = std::make_unique<Layout>(Segments{bytes.data(), bytes.size(), true, {}});
  const auto header = loadAt<Elf64_Ehdr>(bytes, 0);
  // The loop below steps by the size of Elf64_Phdr, so a table with entries of another size would
  // be misread.
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_phentsize != sizeof(Elf64_Phdr)) {
    return nullptr;
  }
  std::optional<Elf64_Phdr> dynamic;
  bool threadLocal = false;
  for (uint64_t i = 0; i < header->e_phnum; ++i) {
    // The sum stops at the largest value instead of wrapping, so a huge offset cannot lead back to
    // the file's start.
    const auto segment = loadAt<Elf64_Phdr>(bytes, saturatingAdd(header->e_phoff, i * sizeof(Elf64_Phdr)));
    if (!segment) break;
    if (segment->p_type == PT_LOAD) layout->loads.push_back(*segment);
    if (segment->p_type == PT_DYNAMIC) dynamic = segment;
    if (segment->p_type == PT_TLS && segment->p_memsz != 0) threadLocal = true;
  }
  if (!dynamic) return nullptr;
  // The pointer is cast to Segments before it becomes a `const void*`, since `segmentBytes` casts
  // it back to exactly that type. The file holds `p_filesz` bytes of the dynamic segment and its
  // addresses are as linked, hence the 0.
  std::optional<DynamicSymbols> symbols = DynamicSymbols::read(segmentBytes, static_cast<const Segments*>(layout.get()),
                                                               dynamic->p_vaddr, dynamic->p_filesz, threadLocal, 0);
  if (!symbols) return nullptr;
  // Moving the owners leaves the layout and the mapping where they are, so the pointers inside the
  // symbols stay valid.
  return std::unique_ptr<LibraryFile>(new LibraryFile(std::move(path), std::move(file), std::move(layout), *symbols));
}

LibraryFile::LibraryFile(std::string path, std::shared_ptr<const MappedFile> file, std::unique_ptr<Layout> layout,
                         DynamicSymbols symbols)
    : path_(std::move(path)), file_(std::move(file)), layout_(std::move(layout)), symbols_(std::move(symbols)) {}
// Defined here, where Layout is complete, as its owning pointer needs the full type to delete it.
LibraryFile::~LibraryFile() = default;

SearchPaths LibraryFile::ownSearchPaths() const { return {symbols_.runpath(), symbols_.rpath(), folderOf(path_)}; }

ProcessScope::ProcessScope(std::optional<std::string> origin) : origin_(std::move(origin)) {}
ProcessScope::~ProcessScope() = default;

// The first object that defines the name decides, even when its definition is not thread-local and
// a later object's is.
Definition ProcessScope::findLoaded(std::string_view name) {
  if (!loaded_) loaded_ = loadedObjects();
  for (const LoadedObject& object : *loaded_) {
    if (!object.symbols) continue;
    if (const Definition found = object.symbols->find(name); found != Definition::kNone) return found;
  }
  return Definition::kNone;
}

// Answers for the first definition only: a name that the loader defines too, but an earlier object
// defines first, gives false.
bool ProcessScope::foundInLoader(std::string_view name) {
  if (!loaded_) loaded_ = loadedObjects();
  for (const LoadedObject& object : *loaded_) {
    if (object.symbols && object.symbols->find(name) != Definition::kNone) return object.loader;
  }
  return false;
}

Definition ProcessScope::findInNeeded(std::string_view name) {
  for (const NeededLibrary& library : needed_) {
    if (const Definition found = library.file->symbols().find(name); found != Definition::kNone) return found;
  }
  return Definition::kNone;
}

// Breadth first, as the loader orders an image's dependencies, each from the folders of the library that names it. A
// library that is loaded already was searched before the image, and the loader finds it by its name.
const char* ProcessScope::findNeeded(const std::vector<std::string_view>& needed, const SearchPaths& paths) {
  if (!loaded_) loaded_ = loadedObjects();
  needed_.clear();
  // Holds views into the loaded objects, the caller's names and the strings of opened files;
  // `needed_` keeps those files mapped while the search runs.
  std::unordered_set<std::string_view> seen;
  for (const LoadedObject& object : *loaded_) {
    // A library may be asked for by its file's name or by its soname, and the two can differ.
    seen.insert(fileNameOf(object.path));
    if (object.symbols && object.symbols->soname()) seen.insert(*object.symbols->soname());
  }
  // Each name with the search paths of the library that names it, and whether that is the image or one beside it,
  // whose "$ORIGIN" is the image's folder or one that the image's leads to.
  struct Asked {
    std::string_view name;
    SearchPaths asker;
    bool askerBeside;
  };
  std::deque<Asked> queue;
  for (const std::string_view name : needed) queue.push_back({name, {paths.runpath, paths.rpath, origin_}, true});
  while (!queue.empty()) {
    // Copied out, since the pop destroys the queue's entry.
    const auto [name, asker, askerBeside] = queue.front();
    queue.pop_front();
    // A name is searched for once, with the paths of whoever asked first. This also ends the walk
    // when two libraries need each other.
    if (!seen.insert(name).second) continue;
    const std::optional<std::string> path = findLibraryFile(name, asker);
    if (!path) continue;  // the loader fails the load itself
    // Checked before the open, because opening a pipe, for one, can wait for a writer that never
    // comes.
    if (!isRegularFile(*path)) return "a library that it needs is found as what is no regular file";
    std::unique_ptr<LibraryFile> file = LibraryFile::open(*path);
    if (!file) continue;  // the loader tells what it makes of it
    // Searches again without the origin. If that finds nothing or another path, only "$ORIGIN" led
    // here, and the library counts as beside the image; if it finds the same path, it does not,
    // nor does what it needs in turn.
    const bool beside = askerBeside && findLibraryFile(name, {asker.runpath, asker.rpath, std::nullopt}) != path;
    for (const std::string_view next : file->symbols().needed())
      queue.push_back({next, file->ownSearchPaths(), beside});
    needed_.push_back({std::move(file), beside});
  }
  return nullptr;
}

// The image's own definition hides one of the same name in the needed libraries, so the order of
// these steps decides the answer. The last step relies on `findNeeded` having run on `image_`.
Definition NeededScope::findLoaded(std::string_view name) {
  if (const Definition found = image_.findLoaded(name); found != Definition::kNone) return found;
  if (const Definition found = imageFile_.symbols().find(name); found != Definition::kNone) return found;
  return image_.findInNeeded(name);
}

}  // namespace vrek
