// Loads and stores of stored fields, which are little-endian and may lie at any address.
#pragma once

#include <bit>
#include <cstring>
#include <type_traits>

namespace kivra {

static_assert(std::endian::native == std::endian::little);

template <typename T>
requires std::is_trivially_copyable_v<T> T load_unaligned(const void* from) {
  T value;
  std::memcpy(static_cast<void*>(&value), from, sizeof value);
  return value;
}

template <typename T>
requires std::is_trivially_copyable_v<T>
void store_unaligned(void* to, const T& value) { std::memcpy(to, &value, sizeof value); }

}  // namespace kivra
