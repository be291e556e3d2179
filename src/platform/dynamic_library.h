// Loads shared libraries: op packages for the graph runtime, and whatever the API layer asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct dl_phdr_info;

namespace kivra {

// Both bind at once and make the symbols global. A failure is logged and answers null.
void* loadDynamicLibrary(const char* path);
void* loadDynamicLibraryFromBuffer(const char* name, const void* buffer, size_t length);
// The file that the descriptor has open, which `path` named when it was opened.
void* loadDynamicLibraryFromFile(const char* path, int fd);
// The folder that an image loaded by either of the two above finds as its "$ORIGIN".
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
