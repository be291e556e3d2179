// What all of the skel, the library's service to a host, has in common.
//
// Its locks are few, and only these nest, outermost first:
//   an AsyncGraphState, or a LoadedGraph's `mutex`;  then the LoadedGraph's abort lock;  then any table;  then the
//   host's mappings.
// No table stays locked while a graph runs, or while a thread is waited for that may need that table.
#pragma once

#include <velkor/skel.h>

#include <exception>
#include <new>

#include "backend/status.h"
#include "formats/bytes.h"
#include "platform/api_log.h"
#include "sim/memory.h"

namespace vrek::daxel::skel {

inline constexpr Status kTransportFailure = ZEMBA_STATUS_FAILED;

// A status as the host gets it, and as the log prints it.
constexpr int32_t lowWord(Status status) { return static_cast<int32_t>(status); }

// Stands at every door, so that the host gets an answer whatever happens.
Status withoutExceptions(auto&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "Out of memory on skel\n");
  } catch (const std::exception& failure) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Exception on skel: %s\n", failure.what());
  } catch (...) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Unknown exception on skel\n");
  }
}

// Before reading what the host wrote, and after writing what it will read. Both answer the platform's result.
inline int invalidateDataCache(Bytes bytes) {
  return tuvro_mem_cache_clean(bytes.data(), bytes.size(), TUVRO_CACHE_INVALIDATE, TUVRO_DATA_CACHE);
}
inline int cleanDataCache(Bytes bytes) {
  return tuvro_mem_cache_clean(bytes.data(), bytes.size(), TUVRO_CACHE_CLEAN_INVALIDATE, TUVRO_DATA_CACHE);
}

inline void invalidateOrWarn(Bytes bytes, const char* name) {
  if (!bytes.data()) return;
  if (const int error = invalidateDataCache(bytes)) {
    API_WARNING("Cache flush invalidate for %s failed with err %d.\n", name, error);
  }
}

template <typename T>
Bytes bytesOf(const T& value) {
  return asBytes(&value, sizeof value);
}

template <typename T>
MutableBytes writableBytesOf(T& value) {
  return {reinterpret_cast<uint8_t*>(&value), sizeof value};
}

}  // namespace vrek::daxel::skel
