// The two kinds of list that the API layer meets everywhere: those that clients end with a null pointer, and its own
// short vectors of handles and keys.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

namespace vrek {

// The entries before the null pointer. A null list has none.
template <typename T>
std::span<T* const> entriesOf(T* const* list) {
  size_t count = 0;
  while (list && list[count]) ++count;
  return {list, count};
}

template <typename T>
void appendIfAbsent(std::vector<T>& list, const T& value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

// Tells whether there was one.
template <typename T>
bool eraseFirst(std::vector<T>& list, const T& value) {
  const auto found = std::ranges::find(list, value);
  if (found == list.end()) return false;
  list.erase(found);
  return true;
}

}  // namespace vrek
