// Copies and fills of regions in any layouts. They move bits, so only the size of the elements matters, and they write
// the destination's elements and nothing else. Regions that do not fit each other throw before anything is written.
#pragma once

#include <cstdint>
#include <cstring>

#include "ops_framework/foundation/region.h"

namespace kivra {

// Axes of size 1 in the source are broadcast. The regions must not overlap, unless they are the very same elements.
void copy(const Region& dst, const Region& src);

// Copies in row-major order between regions of equal volume and any sizes.
void copy_reshaped(const Region& dst, const Region& src);

// Moves the `count` elements from row-major index `first` on to or from plain memory.
void read_elements(void* dst, const Region& src, size_t first, size_t count);
void write_elements(const Region& dst, size_t first, size_t count, const void* src);

// The bits of one element of any type.
struct ElementBits {
  template <typename T>
  ElementBits(T element) {
    static_assert(sizeof(T) <= sizeof(bits));
    std::memcpy(&bits, &element, sizeof(T));
  }

  // The element of `tensor` that stands for a real value.
  static ElementBits of(const Tensor& tensor, float value);
  // The first element of `tensor`, as it is stored. Throws if there is none.
  static ElementBits first_of(const Tensor& tensor);

  uint64_t bits = 0;
};

// Every element receives the low bytes of `value`.
void fill(const Region& dst, ElementBits value);

// The same for every element outside the box at `corner`: the margins of a padded copy.
void fill_around(const Region& dst, const IndexN& corner, const IndexN& sizes, ElementBits value);

// Margins that are not all alike: every element outside the box receives its counterpart in `backdrop`.
void fill_around(const Region& dst, const IndexN& corner, const IndexN& sizes, const AddressMap& backdrop);

}  // namespace kivra
