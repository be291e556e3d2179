/*
 * Copies and fills regions without interpreting their elements, by one memmove where both sides
 * are dense and box by box through address maps otherwise. Ranges of row-major indexes are cut
 * into boxes, each paired with its stretch of plain memory; reading and writing elements rest on
 * that. Reshaping between two regions that are not dense chains the two through a buffer on the
 * stack.
 */
#include "ops_framework/foundation/transfer.h"

#include <algorithm>
#include <stdexcept>

#include "kernels/box_copy.h"
#include "platform/align.h"

namespace kivra {
namespace {

constexpr size_t kStagingBytes = 16384;

// Cuts a range of row-major indexes into at most 2r - 1 boxes, r the rank, and calls visit(part of the region, same
// part of `plain`).
template <typename Visitor>
void for_each_box_of_range(const Region& region, size_t first, size_t count, const void* plain, Visitor visit) {
  const IndexN& sizes = region.sizes();
  const size_t rank = sizes.rank();
  if (!range_fits(first, count, sizes.volume())) throw std::out_of_range("range reaches outside its tensor");
  if (rank == 0) {
    if (count != 0) visit(region, Region::dense(plain, region.element_bytes(), sizes));
    return;
  }
  IndexN strides = sizes;
  ptrdiff_t stride = 1;
  for (size_t axis = rank; axis-- > 0; stride *= sizes[axis]) strides[axis] = stride;

  // Each pass takes the largest box that starts at the current index. In sizes {2, 3, 4} with
  // strides {12, 4, 1}, the 14 indexes from 5 on become boxes of 3, 4, 4 and 3 elements, starting
  // at 5, 8, 12 and 16.
  for (size_t done = 0; done < count;) {
    const ptrdiff_t index = first + done;
    const ptrdiff_t left = count - done;
    IndexN corner = sizes;
    for (size_t axis = 0; axis < rank; ++axis) corner[axis] = index / strides[axis] % sizes[axis];

    // The box is whole along the axes inside the outermost one on which a full step can be taken.
    IndexN box = sizes;
    size_t axis = 0;
    // This ends at the last axis at the latest: its stride is 1 and at least one element is left.
    for (; index % strides[axis] != 0 || left < strides[axis]; ++axis) box[axis] = 1;
    box[axis] = std::min(sizes[axis] - corner[axis], left / strides[axis]);

    const void* part = static_cast<const std::byte*>(plain) + done * region.element_bytes();
    visit(Region(region.map().from(corner), box), Region::dense(part, region.element_bytes(), box));
    done += box.volume();
  }
}

}  // namespace

void copy(const Region& dst, const Region& src) {
  if (dst.element_bytes() != src.element_bytes()) throw std::invalid_argument("element sizes differ");
  const Region source = src.broadcast_to(dst.sizes());
  if (dst.sizes().empty()) return;
  if (dst.is_dense() && source.is_dense()) {
    const IndexN origin = IndexN::filled(dst.rank(), 0);
    std::memmove(dst.map().at(origin), source.map().at(origin), dst.sizes().volume() * dst.element_bytes());
  } else {
    copy_box(dst.map(), source.map(), dst.sizes());
  }
}

void copy_reshaped(const Region& dst, const Region& src) {
  if (dst.sizes() == src.sizes()) return copy(dst, src);
  // Viewing the dense side in the other's sizes keeps the row-major order and needs no staging.
  if (dst.is_dense()) return copy(dst.reshaped(src.sizes()), src);
  if (src.is_dense()) return copy(dst, src.reshaped(dst.sizes()));

  const size_t volume = dst.sizes().volume();
  if (volume != src.sizes().volume() || dst.element_bytes() != src.element_bytes()) {
    throw std::out_of_range("regions hold different amounts");
  }
  alignas(64) std::byte staged[kStagingBytes];
  // Whole elements only: 4-byte ones go 4096 at a time, so 10000 of them take passes of 4096, 4096
  // and 1808.
  const size_t capacity = kStagingBytes / dst.element_bytes();
  for (size_t first = 0; first < volume; first += capacity) {
    const size_t count = std::min(capacity, volume - first);
    read_elements(staged, src, first, count);
    write_elements(dst, first, count, staged);
  }
}

void read_elements(void* dst, const Region& src, size_t first, size_t count) {
  // The visitor gets the region's part first, so reading swaps the two, while writing can pass
  // copy as it is.
  for_each_box_of_range(src, first, count, dst, [](const Region& part, const Region& plain) { copy(plain, part); });
}

void write_elements(const Region& dst, size_t first, size_t count, const void* src) {
  for_each_box_of_range(dst, first, count, src, copy);
}

ElementBits ElementBits::of(const Tensor& tensor, float value) {
  ElementBits element(0);
  tensor.interface().write(&element.bits, value);
  return element;
}

ElementBits ElementBits::first_of(const Tensor& tensor) {
  ElementBits element(0);
  // An empty tensor throws here, as the range of one element does not fit it.
  read_elements(&element.bits, tensor, 0, 1);
  return element;
}

void fill(const Region& dst, ElementBits value) { fill_box(dst.map(), dst.sizes(), value.bits); }

void fill_around(const Region& dst, const IndexN& corner, const IndexN& sizes, ElementBits value) {
  // Without strides, every index of the backdrop leads to the one value, which lives until the
  // call returns.
  fill_around(dst, corner, sizes, AddressMap::strided(&value.bits, dst.element_bytes(), {}));
}

void fill_around(const Region& dst, const IndexN& corner, const IndexN& sizes, const AddressMap& backdrop) {
  if (sizes.empty()) return copy_box(dst.map(), backdrop, dst.sizes());
  if (!dst.contains(corner, sizes)) throw std::out_of_range("box reaches outside its tensor");

  // Each axis in turn loses its two margins, until only the box is left.
  IndexN start = IndexN::filled(dst.rank(), 0);
  IndexN rest = dst.sizes();
  // For a 3x4 box at (1, 2) in 6x8, axis 0 fills row 0 and rows 4 to 5 in full width, then axis 1
  // fills columns 0 to 1 and 6 to 7 of rows 1 to 3. That is 24 + 12 elements, none written twice.
  for (size_t axis = 0; axis < dst.rank(); ++axis) {
    const auto fill_margin = [&](ptrdiff_t first, ptrdiff_t end) {
      const IndexN margin = start.with(axis, first);
      if (first != end) copy_box(dst.map().from(margin), backdrop.from(margin), rest.with(axis, end - first));
    };
    fill_margin(0, corner[axis]);
    fill_margin(corner[axis] + sizes[axis], rest[axis]);
    // Narrow the axis only after both margins: the second one still needs the full extent in
    // `rest` as its end.
    start[axis] = corner[axis];
    rest[axis] = sizes[axis];
  }
}

}  // namespace kivra
