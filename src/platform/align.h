// Rounding of sizes and addresses, and range checks that cannot wrap around.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kivra {

// For values that are not negative, and any positive step.
template <std::integral T>
constexpr T ceil_div(T value, std::type_identity_t<T> step) {
  return value / step + (value % step != 0);
}

template <std::integral T>
constexpr T round_up(T value, std::type_identity_t<T> step) {
  return ceil_div(value, step) * step;
}

template <std::integral T>
constexpr T round_down(T value, std::type_identity_t<T> step) {
  return value / step * step;
}

inline bool is_aligned(const void* pointer, size_t alignment) {
  return reinterpret_cast<uintptr_t>(pointer) % alignment == 0;
}

template <typename T>
T* align_up(T* pointer, size_t alignment) {
  return reinterpret_cast<T*>(round_up(reinterpret_cast<uintptr_t>(pointer), alignment));
}

// Whether `length` bytes at `offset` lie inside `size` bytes.
constexpr bool range_fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace kivra
