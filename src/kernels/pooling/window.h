// Where the windows of a pooling lie in its input. Whatever part of a window falls outside is left out.
#pragma once

#include <algorithm>
#include <cstddef>

namespace kivra {

struct WindowSpan {
  ptrdiff_t first;
  ptrdiff_t last;  // one past the end

  constexpr ptrdiff_t size() const { return last - first; }
};

struct WindowAxis {
  ptrdiff_t size = 1;
  ptrdiff_t stride = 1;
  ptrdiff_t origin = 0;  // where the first window starts; negative in the padding

  // What the window of output `index` covers of an input of that extent.
  constexpr WindowSpan span(ptrdiff_t index, ptrdiff_t extent) const {
    const ptrdiff_t start = origin + index * stride;
    return {std::clamp<ptrdiff_t>(start, 0, extent), std::clamp<ptrdiff_t>(start + size, 0, extent)};
  }

  // The least that any of the first `count` windows covers.
  constexpr ptrdiff_t shortest(ptrdiff_t count, ptrdiff_t extent) const {
    return std::min(span(0, extent).size(), span(count - 1, extent).size());
  }
};

struct PoolWindow {
  WindowAxis rows;
  WindowAxis columns;

  static constexpr PoolWindow square(ptrdiff_t size, ptrdiff_t stride) { return {{size, stride}, {size, stride}}; }

  constexpr bool is_square(ptrdiff_t size, ptrdiff_t stride) const {
    return rows.size == size && columns.size == size && rows.stride == stride && columns.stride == stride;
  }
};

}  // namespace kivra
