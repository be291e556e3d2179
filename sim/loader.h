// The dynamic loader: the system's own, and loading from a buffer or from an open file.
#pragma once

#include <dlfcn.h>

#include <cstddef>

// As dlopen, for the image of a library. The buffer is not needed afterwards.
extern "C" void* dlopenbuf(const char* name, const void* buffer, size_t length, int flags);

// As dlopen, for the file that the descriptor has open, whatever its path now names. The descriptor is not needed
// afterwards.
extern "C" void* dlopenfd(int fd, int flags);

namespace sim {

// The folder of the path that the loader is given for an image from a buffer or a descriptor, which a library's
// "$ORIGIN" names.
inline constexpr const char* kLoadedImageFolder = "/proc/self/fd";

}  // namespace sim
