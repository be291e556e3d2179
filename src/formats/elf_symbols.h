// The dynamic symbols of libraries, loaded or on disk, looked up by name as the system's loader looks them up when it
// relocates an image: through each library's hash table, taking the first definition that it would take.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/bytes.h"
#include "formats/file_bytes.h"
#include "formats/library_search.h"

namespace vrek {

// What a library defines under a name, as the loader would find it there.
enum class Definition : uint8_t { kNone, kThreadLocalData, kOther };

// A library's dynamic section and the tables that it names, read through a view of the library's addresses.
class DynamicSymbols {
 public:
  // Of the library whose loaded memory, from address 0 on, the function gives; none where the tables do not lie in it.
  // `threadLocal` tells whether the library has thread-local data; `relocatedBy`, the base that the loader has added
  // in place to the addresses of a loaded library's dynamic section (0 for a file).
  using Memory = std::optional<Bytes> (*)(const void* library, uint64_t address, uint64_t size);
  static std::optional<DynamicSymbols> read(Memory memory, const void* library, uint64_t dynamicAddress,
                                            uint64_t dynamicSize, bool threadLocal, uint64_t relocatedBy);

  Definition find(std::string_view name) const;
  const std::vector<std::string_view>& needed() const { return needed_; }
  std::optional<std::string_view> soname() const { return soname_; }
  std::optional<std::string_view> runpath() const { return runpath_; }
  std::optional<std::string_view> rpath() const { return rpath_; }

 private:
  std::optional<std::string_view> string(uint64_t offset) const;
  std::optional<uint32_t> word(uint64_t address) const;
  Definition defines(uint64_t symbol, std::string_view name) const;

  Memory memory_ = nullptr;
  const void* library_ = nullptr;
  Bytes strings_;
  uint64_t symbols_ = 0, gnuHash_ = 0, hash_ = 0;
  bool threadLocal_ = false;
  std::vector<std::string_view> needed_;
  std::optional<std::string_view> soname_, runpath_, rpath_;
};

// A library's file, mapped, and the dynamic symbols that its loadable segments put in memory.
class LibraryFile {
 public:
  // None for what is no 64-bit library with dynamic symbols.
  static std::unique_ptr<LibraryFile> open(const std::string& path);
  static std::unique_ptr<LibraryFile> read(std::string path, std::shared_ptr<const MappedFile> file);
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;
  ~LibraryFile();

  const std::string& path() const { return path_; }
  const MappedFile& file() const { return *file_; }
  const DynamicSymbols& symbols() const { return symbols_; }
  // Its search paths, with the folder of its path as its "$ORIGIN".
  SearchPaths ownSearchPaths() const;

 private:
  struct Layout;
  LibraryFile(std::string path, std::shared_ptr<const MappedFile> file, std::unique_ptr<Layout> layout,
              DynamicSymbols symbols);

  std::string path_;
  std::shared_ptr<const MappedFile> file_;
  std::unique_ptr<Layout> layout_;
  DynamicSymbols symbols_;
};

// A program or library that the loader has loaded into this process.
struct LoadedObject {
  std::string path;                    // empty for the program
  std::shared_ptr<const void> memory;  // what the symbols read through
  std::optional<DynamicSymbols> symbols;
  bool loader = false;  // the dynamic loader itself
};

// Every object that the process has loaded, in the loader's order: the program, its libraries, those opened since.
std::vector<LoadedObject> loadedObjects();

// The libraries that the loader searches for a symbol that an image names and does not bind to itself: before the
// image's own definitions, those already loaded; after them, those that the image needs and that are not loaded yet.
class SymbolScope {
 public:
  virtual ~SymbolScope() = default;
  // Finds the libraries that the image needs, in the loader's order: why the loader could not open one without waiting
  // or failing, or null. `paths` are the image's own, with the folder that its "$ORIGIN" names left for the scope to
  // give.
  virtual const char* findNeeded(const std::vector<std::string_view>& needed, const SearchPaths& paths) = 0;
  virtual Definition findLoaded(std::string_view name) = 0;
  // In the libraries that `findNeeded` found.
  virtual Definition findInNeeded(std::string_view name) = 0;
  // Whether the definition that the loader finds first among the libraries loaded already is its own.
  virtual bool foundInLoader(std::string_view name) = 0;
};

// A library that an image needs, as the loader will open it.
struct NeededLibrary {
  std::unique_ptr<LibraryFile> file;
  // Whether the loader finds it by the "$ORIGIN" of the image, or of a library that it finds so: where that names no
  // folder, it would find another file, or none.
  bool beside;
};

// The scope of this process. The libraries that an image needs are found as the loader finds them, from the image's
// search paths and the folder that the image's "$ORIGIN" names, and read from their files, breadth first: each is
// opened once, and what it says is what the loader, given the same paths, will find there.
class ProcessScope final : public SymbolScope {
 public:
  // `origin` is the folder of the path that the loader is given for the image, if it names one.
  explicit ProcessScope(std::optional<std::string> origin);
  ~ProcessScope() override;
  const char* findNeeded(const std::vector<std::string_view>& needed, const SearchPaths& paths) override;
  Definition findLoaded(std::string_view name) override;
  Definition findInNeeded(std::string_view name) override;
  bool foundInLoader(std::string_view name) override;

  // Those that `findNeeded` found, in the loader's order.
  const std::vector<NeededLibrary>& needed() const { return needed_; }

 private:
  std::optional<std::string> origin_;
  std::optional<std::vector<LoadedObject>> loaded_;
  std::vector<NeededLibrary> needed_;
};

// The scope of a library that the loader loads for an image, as one of those that the image needs: the libraries loaded
// already, then the image, then all that the image needs, in the loader's order, this library among them.
class NeededScope final : public SymbolScope {
 public:
  NeededScope(ProcessScope& image, const LibraryFile& imageFile) : image_(image), imageFile_(imageFile) {}
  // The image's scope has found them all.
  const char* findNeeded(const std::vector<std::string_view>&, const SearchPaths&) override { return nullptr; }
  Definition findLoaded(std::string_view name) override;
  Definition findInNeeded(std::string_view) override { return Definition::kNone; }
  bool foundInLoader(std::string_view name) override { return image_.foundInLoader(name); }

 private:
  ProcessScope& image_;
  const LibraryFile& imageFile_;
};

}  // namespace vrek
