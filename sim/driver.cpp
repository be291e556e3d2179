/*
 * Answers -1 to every open, close and invoke, whatever the arguments, and writes no output.
 */
#include "sim/driver.h"

namespace {

constexpr int kNoSuchDevice = -1;

}  // namespace

int u2g_client_open(const char*, uint32_t, uint32_t) { return kNoSuchDevice; }
int u2g_client_close(int) { return kNoSuchDevice; }
int u2g_client_invoke(int, uint32_t, const void*, size_t, void*, size_t) { return kNoSuchDevice; }
