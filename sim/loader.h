// The dynamic loader: the system's own, and loading from a buffer.
#pragma once

#include <dlfcn.h>

#include <cstddef>

// As dlopen, for the image of a library. The buffer is not needed afterwards.
extern "C" void* dlopenbuf(const char* name, const void* buffer, size_t length, int flags);
