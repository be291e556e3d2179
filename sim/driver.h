// Device drivers. The platform has none, the compression engine's included: data that needs one fails to load, and
// is never taken for plain data.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A negative handle is a failure.
int u2g_client_open(const char* device, uint32_t mode, uint32_t flags);
int u2g_client_close(int handle);
int u2g_client_invoke(int handle, uint32_t method, const void* input, size_t input_size, void* output,
                      size_t output_size);
}
