#include "formats/library_search.h"

#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "formats/bytes.h"
#include "formats/elf_symbols.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"

namespace vrek {
namespace {

// The folders that the system's loader searches last, and what its "$LIB" names.
constexpr std::string_view kSystemFolders[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib",
                                               "/usr/lib"};
constexpr std::string_view kLibraryFolder = "lib/x86_64-linux-gnu";
constexpr const char* kCacheFile = "/etc/ld.so.cache";

bool isFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A folder of a search path with the loader's names replaced; none where it names what the loader does not know, as
// it then leaves the folder out.
std::optional<std::string> expanded(std::string_view folder, const std::string& origin) {
  std::string out;
  for (size_t at = 0; at < folder.size();) {
    if (folder[at] != '$') {
      out += folder[at++];
      continue;
    }
    const std::string_view rest = folder.substr(at + 1);
    // "$NAME" where no letter, digit or '_' follows, or "${NAME}".
    const auto take = [&](std::string_view name) {
      const auto wordGoesOn = [&] {
        const char next = rest[name.size()];
        return std::isalnum(static_cast<unsigned char>(next)) || next == '_';
      };
      if (rest.starts_with(name) && (rest.size() == name.size() || !wordGoesOn())) {
        at += 1 + name.size();
        return true;
      }
      if (rest.starts_with("{") && rest.substr(1).starts_with(name) && rest.substr(1 + name.size()).starts_with("}")) {
        at += 3 + name.size();
        return true;
      }
      return false;
    };
    if (take("ORIGIN")) {
      out += origin;
    } else if (take("LIB")) {
      out += kLibraryFolder;
    } else if (take("PLATFORM")) {
      const char* platform = reinterpret_cast<const char*>(getauxval(AT_PLATFORM));
      if (!platform) return std::nullopt;
      out += platform;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The folders of a search path in order; an empty one is the current folder.
void addFolders(std::vector<std::string>& folders, std::optional<std::string_view> path, const std::string& origin) {
  if (!path) return;
  for (size_t start = 0; start <= path->size();) {
    const size_t end = std::min(path->find(':', start), path->size());
    const std::string_view folder = path->substr(start, end - start);
    if (const auto expansion = expanded(folder.empty() ? "." : folder, origin)) folders.push_back(*expansion);
    start = end + 1;
  }
}

// The system's cache of libraries: a header, entries of flags, the offsets of a name and a path, and the strings.
std::optional<std::string> fromCache(std::string_view name) {
  constexpr std::string_view kMagic = "glibc-ld.so.cache1.1";
  constexpr uint64_t kHeaderSize = 48, kEntrySize = 24;
  constexpr int32_t kThisMachine = 0x0303;  // a library of the C library's kind, for x86-64
  static const std::vector<uint8_t> cache = [] {
    std::vector<uint8_t> bytes;
    if (FILE* file = std::fopen(kCacheFile, "rb")) {
      uint8_t block[1 << 16];
      for (size_t got; (got = osFread(block, sizeof block, file)) > 0;) bytes.insert(bytes.end(), block, block + got);
      std::fclose(file);
    }
    return bytes;
  }();
  const Bytes bytes(cache);
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  const uint32_t count = *loadAt<uint32_t>(bytes, kMagic.size());
  const auto text = [&](uint32_t offset) -> std::optional<std::string_view> {
    if (offset >= bytes.size()) return std::nullopt;
    const void* end = std::memchr(bytes.data() + offset, 0, bytes.size() - offset);
    if (!end) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data() + offset),
                            static_cast<const uint8_t*>(end) - bytes.data() - offset);
  };
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = kHeaderSize + i * kEntrySize;
    const auto flags = loadAt<int32_t>(bytes, at);
    const auto key = loadAt<uint32_t>(bytes, at + 4), value = loadAt<uint32_t>(bytes, at + 8);
    const auto hardware = loadAt<uint64_t>(bytes, at + 16);
    if (!flags || !key || !value || !hardware) break;
    if ((*flags & 0xffff) != kThisMachine || *hardware != 0 || text(*key) != name) continue;
    if (const auto path = text(*value)) return std::string(*path);
  }
  return std::nullopt;
}

// The loader takes the folders of the environment as the process started, whatever it has set since.
const std::optional<std::string>& startingLibraryPath() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    constexpr std::string_view kVariable = "LD_LIBRARY_PATH=";
    std::ifstream environment("/proc/self/environ", std::ios::binary);
    for (std::string entry; std::getline(environment, entry, '\0');) {
      if (entry.starts_with(kVariable)) return entry.substr(kVariable.size());
    }
    return std::nullopt;
  }();
  return path;
}

}  // namespace

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> findLibraryFile(std::string_view name, const SearchPaths& asker) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  // A library that is loaded already, under its own name or the one that it was found by, is the one taken.
  for (const LoadedObject& object : loadedObjects()) {
    const std::string_view file = std::string_view(object.path).substr(object.path.rfind('/') + 1);
    const bool named = file == name || (object.symbols && object.symbols->soname() == name);
    if (named && !object.path.empty() && isFile(object.path)) return object.path;
  }
  std::vector<std::string> folders;
  if (!asker.runpath) {
    addFolders(folders, asker.rpath, asker.origin);
    // And the program's own, where it has no other kind.
    const std::vector<LoadedObject> objects = loadedObjects();
    if (!objects.empty() && objects.front().symbols && !objects.front().symbols->runpath()) {
      addFolders(folders, objects.front().symbols->rpath(), asker.origin);
    }
  }
  if (const std::optional<std::string>& environment = startingLibraryPath(); environment && getauxval(AT_SECURE) == 0) {
    addFolders(folders, std::string_view(*environment), asker.origin);
  }
  addFolders(folders, asker.runpath, asker.origin);
  for (const std::string& folder : folders) {
    if (std::string path = folder + "/" + std::string(name); isFile(path)) return path;
  }
  if (std::optional<std::string> cached = fromCache(name); cached && isFile(*cached)) return cached;
  for (const std::string_view folder : kSystemFolders) {
    if (std::string path = std::string(folder) + "/" + std::string(name); isFile(path)) return path;
  }
  return std::nullopt;
}

SearchPaths searchPathsOfObjectAt(const void* address) {
  std::optional<std::string> holder;
  kivra::forEachLoadedObject([&](const dl_phdr_info& info) {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
      const ElfW(Phdr)& segment = info.dlpi_phdr[i];
      const uint64_t start = info.dlpi_addr + segment.p_vaddr;
      if (segment.p_type == PT_LOAD && reinterpret_cast<uint64_t>(address) - start < segment.p_memsz) {
        holder = info.dlpi_name ? info.dlpi_name : "";
      }
    }
  });
  if (!holder || holder->empty()) return {};  // the program's own are searched for every asker without others
  for (const LoadedObject& object : loadedObjects()) {
    if (object.path != *holder || !object.symbols) continue;
    // The object stays loaded, and its strings with it.
    return {object.symbols->runpath(), object.symbols->rpath(), folderOf(object.path)};
  }
  return {};
}

}  // namespace vrek
