/*
 * Gives the fixed build id and swaps load results atomically between calls.
 */
#include "backend/provider/build_id.h"

#include <atomic>

const char* getBuildId() { return "v2.51.0"; }

bool verifySharedObjectLoadStatus(int status) {
  static std::atomic<bool> loaded = false;
  return loaded.exchange(status == 1);
}
