// The dynamic loader: the system's own, and loading from a buffer or from an open file. The two of this platform can
// fail as a loader that runs out of memory does, with null and nothing loaded.
#pragma once

#include <dlfcn.h>

#include <cstddef>

// As dlopen, for the image of a library. The buffer is not needed afterwards.
extern "C" void* dlopenbuf(const char* name, const void* buffer, size_t length, int flags);

// A file that a descriptor has open, and the path that it was found at.
struct dlfile {
  int fd;
  const char* path;
};

// As dlopen, for the file that the first descriptor has open, whatever its path now names, and with each of the others
// where the loader finds it by its path: the library that the loader opens where an image's search paths lead it by
// "$ORIGIN" is the file that the descriptor has open, found by the name that the image gives it. Paths are absolute;
// none of the descriptors is needed afterwards.
extern "C" void* dlopenfiles(const struct dlfile* files, size_t count, int flags);

namespace sim {

// The folder of the path that the loader is given for an image from a buffer, which a library's "$ORIGIN" names.
inline constexpr const char* kLoadedImageFolder = "/proc/self/fd";

}  // namespace sim
