// Loads shared libraries: op packages for the graph runtime, and whatever the API layer asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct dl_phdr_info;

namespace kivra {

// Both bind at once and make the symbols global. A failure is logged and answers null.
void* loadDynamicLibrary(const char* path);
void* loadDynamicLibraryFromBuffer(const char* name, const void* buffer, size_t length);
// A file that a descriptor has open, and the absolute path that it was found at.
struct OpenFile {
  int fd;
  std::string path;
};
// The first of the files, whose "$ORIGIN" is the folder of its path: where its search paths, or those of the libraries
// that it needs, lead the loader to one of the others' paths, the loader finds that file, whatever the path now names.
void* loadDynamicLibraryFromFiles(const std::vector<OpenFile>& files);
// The folder that an image loaded from a buffer finds as its "$ORIGIN".
const char* loadedImageFolder();
// Calls `visit` for each object that the loader has loaded, in its order, while no library is opened or closed.
void forEachLoadedObject(const std::function<void(const dl_phdr_info&)>& visit);

void* os_dlsym(void* handle, const char* symbol);
int os_dlclose(void* handle);

// Records which package's initialization is about to run, for whoever inspects a process that fails in it.
void setCurrentOpPackageName(const std::string& name);

}  // namespace kivra

namespace vrek {

constexpr uint32_t kDlNow = 1;
constexpr uint32_t kDlLocal = 2;
constexpr uint32_t kDlGlobal = 4;
constexpr uint32_t kDlNoLoad = 8;  // Refused.

// The handle that stands for the default namespace.
inline void* const kDlDefault = reinterpret_cast<void*>(4);

void* osDlopen(const char* path, uint32_t flags);
void* osDlsym(void* handle, const char* name);
// The start of the symbol that holds the address, or null.
void* osDladdrSymbol(const void* address);
int osDlclose(void* handle);
const char* osDlerror();

}  // namespace vrek
