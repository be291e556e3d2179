// A layout fixes where each element of a tensor lies in memory.
//
// Flat layouts are row-major in one buffer. Chunked ("crouton") layouts cut a rank-4 tensor into blocks that lie
// anywhere and are found through a block table. Weight layouts cut it into blocks too, but keep them in one buffer.
//
// Every kind of block is built the same way. It holds slabs of up to 32 channels, one after the other. A slab holds
// groups of neighbouring pixels in row-major order, and a group holds its pixels interleaved: first channel 0 of each
// pixel, then channel 1 of each, and so on. With groups of one pixel, a slab is simply row-major.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tensors/shape.h"

namespace kivra {

inline constexpr size_t kCroutonBytes = 2048;
inline constexpr uint32_t kCroutonDepth = 32;

// The number in a name is the width of an element in bits.
enum class Ldefs : uint8_t {
  Flat_8,
  Flat_16,
  Flat_32,
  Flat_64,
  Flat5D_8,
  Flat5D_16,
  Flat5D_32,
  Flat6D_32,
  Crouton_8,
  Crouton_16,
  Crouton_32,
  Crouton4x1_8,
  Crouton2x2_8,
  WideCrouton_8,
  WideCrouton_32,
  WideCrouton2x2_8,
  H1WideCrouton_16,
  Crouton_16_DeepAR4,
  Crouton_16_DeepAR8,
  R4Singular_8,
  R4Singular_16,
  Weights_8,
  packedWeights_8,
  shuffledWeights_8,
  deepWeights_8,
  dwconvWeights_8,
  Weights_F16,
  packedWeights_F16,
  None,  // shape tensors, scalars and fake tensors
};

enum class LayoutKind : uint8_t {
  Flat,
  Singular,  // one element, whatever the coordinates
  Weights,
  Crouton,
  DeepCrouton,  // a block spans the whole depth, so its size depends on the shape
  ShapeOnly,    // sizes without elements
  Scalar,       // one value, held by the tensor itself
  Fake,         // see fake_tensor.h
};

// Where an element lies: the entry of the block table (0 without one), and the bytes from that block's start.
struct ElementPlace {
  size_t block;
  size_t offset;

  bool operator==(const ElementPlace&) const = default;
};

struct Layout {
  Ldefs id;
  const char* name;
  LayoutKind kind;
  uint8_t rank;
  uint8_t element_bytes;
  const char* generic_code = nullptr;  // names any tensor of this layout in an op's signature; not all have one
  Dims4 block = {1, 1, 1, 1};          // powers of two; for deep croutons, the shape of one slab
  uint8_t group_height = 1;
  uint8_t group_width = 1;
  std::array<uint8_t, 4> block_order = {0, 1, 2, 3};  // the dimensions in the order of their blocks, outermost first

  constexpr bool is_flat() const { return kind == LayoutKind::Flat; }
  constexpr bool is_singular() const { return kind == LayoutKind::Singular; }
  constexpr bool is_fake() const { return kind == LayoutKind::Fake; }
  constexpr bool is_variable_block() const { return kind == LayoutKind::DeepCrouton; }
  // Stored in blocks that are reached through a table.
  constexpr bool is_indirect() const { return kind == LayoutKind::Crouton || kind == LayoutKind::DeepCrouton; }
  // Stored in one buffer.
  constexpr bool is_contiguous() const { return is_flat() || is_singular() || kind == LayoutKind::Weights; }
  constexpr bool has_storage() const { return is_contiguous() || is_indirect(); }
  // Cut into blocks, wherever they lie. Only these layouts apply a shape's padding.
  constexpr bool is_chunked() const { return is_indirect() || kind == LayoutKind::Weights; }

  // The smallest shape that holds `sizes` behind `pad` (which may be empty) in whole blocks.
  constexpr Shape shape_for(std::span<const uint32_t> sizes, std::span<const uint32_t> pad = {}) const {
    Shape shape = Shape::dense(sizes);
    for (size_t i = 0; i < sizes.size(); ++i) {
      const uint32_t unit = is_chunked() ? block[i] : 1;
      shape.pad[i] = i < pad.size() ? pad[i] : 0;
      shape.max_dims[i] = (sizes[i] + shape.pad[i] + unit - 1) / unit * unit;
    }
    // A shape tensor of rank 1 has its one size in every dimension.
    if (kind == LayoutKind::ShapeOnly && rank == 1) shape.dims.fill(sizes[0]);
    return shape;
  }

  // Throws unless every element of `shape` lies inside storage of whole blocks that is smaller than 4 GiB.
  void check(const Shape& shape) const;

  // The number of blocks along each dimension of a chunked layout; slabs, along the depth of a deep one.
  constexpr Dims4 block_counts(const Shape& shape) const {
    const auto& extent = shape.max_dims;
    return {extent[0], blocks_in(extent[1], 1), blocks_in(extent[2], 2), blocks_in(extent[3], 3)};
  }

  // The same along one dimension of a weight layout, which counts only the blocks that its elements reach.
  constexpr size_t weight_blocks(const Shape& shape, size_t dimension) const {
    return blocks_in(size_t{shape.pad[dimension]} + shape.dims[dimension] + block[dimension] - 1, dimension);
  }

  // What a step of one block along each dimension adds to the index of a crouton's block; of a slab, in a deep one.
  constexpr Dims4 tile_strides(const Shape& shape) const {
    const Dims4 counts = block_counts(shape);
    return {counts[1] * counts[2] * counts[3], counts[2] * counts[3], counts[3], 1};
  }

  // The length of the block table. One buffer counts as one block.
  constexpr size_t block_count(const Shape& shape) const {
    if (!is_indirect()) return has_storage() ? 1 : 0;
    const Dims4 counts = block_counts(shape);
    return size_t{counts[0]} * counts[1] * counts[2] * (is_variable_block() ? 1 : counts[3]);
  }

  constexpr size_t block_bytes(const Shape& shape) const {
    if (kind == LayoutKind::Crouton) return kCroutonBytes;
    if (is_variable_block()) return size_t{block[kWidth]} * shape.max_dims[kDepth] * element_bytes;
    return has_storage() ? shape.storage_elements() * element_bytes : 0;
  }

  // The position in its block, in elements, of the element at coordinates that already include the padding.
  constexpr size_t offset_in_block(size_t h, size_t w, size_t d) const {
    const size_t row = h & (block[kHeight] - 1);
    const size_t column = w & (block[kWidth] - 1);
    const size_t channel = is_variable_block() ? d : d & (block[kDepth] - 1);
    const size_t row_in_group = row & (group_height - 1);
    const size_t column_in_group = column & (group_width - 1);
    const size_t slab_depth = std::min(block[kDepth], kCroutonDepth);

    const size_t slab_start = channel / kCroutonDepth * block[kHeight] * block[kWidth] * kCroutonDepth;
    const size_t earlier_pixels = (row - row_in_group) * block[kWidth] + (column - column_in_group) * group_height;
    const size_t in_group = (channel % kCroutonDepth * group_height + row_in_group) * group_width + column_in_group;
    return slab_start + earlier_pixels * slab_depth + in_group;
  }

  // Finds an element. In a flat tensor of higher rank the coordinates are the last four, the others being 0.
  constexpr ElementPlace locate(const Shape& shape, Coord b, Coord h, Coord w, Coord d) const {
    if (is_flat()) {
      const uint32_t* sizes = shape.dims.data() + (rank - 4);
      return {0, static_cast<size_t>(((b * sizes[1] + h) * sizes[2] + w) * sizes[3] + d) * element_bytes};
    }
    if (!is_chunked()) return {0, 0};
    const std::array<size_t, 4> padded = {static_cast<size_t>(b + shape.pad[0]), static_cast<size_t>(h + shape.pad[1]),
                                          static_cast<size_t>(w + shape.pad[2]), static_cast<size_t>(d + shape.pad[3])};
    const size_t inside = offset_in_block(padded[1], padded[2], padded[3]);
    if (is_indirect()) return {crouton_index(shape, padded), inside * element_bytes};
    return {0, (weight_block_index(shape, padded) * block[1] * block[2] * block[3] + inside) * element_bytes};
  }

  // Finds the element that is number `index` in row-major order of the sizes, at any rank.
  constexpr ElementPlace locate(const Shape& shape, size_t index) const {
    if (!is_chunked()) return {0, is_flat() ? index * element_bytes : 0};
    const auto coords = shape.coordinates_of(index);
    return locate(shape, coords[0], coords[1], coords[2], coords[3]);
  }

 private:
  template <typename Size>
  constexpr Size blocks_in(Size size, size_t dimension) const {
    return size >> std::countr_zero(block[dimension]);
  }

  constexpr size_t crouton_index(const Shape& shape, const std::array<size_t, 4>& padded) const {
    const Dims4 counts = block_counts(shape);
    const size_t column = (padded[0] * counts[1] + blocks_in(padded[1], 1)) * counts[2] + blocks_in(padded[2], 2);
    return is_variable_block() ? column : column * counts[3] + blocks_in(padded[3], 3);
  }

  constexpr size_t weight_block_index(const Shape& shape, const std::array<size_t, 4>& padded) const {
    size_t index = 0;
    for (const size_t i : block_order) index = index * weight_blocks(shape, i) + blocks_in(padded[i], i);
    return index;
  }
};

#define KIVRA_LAYOUT(name, kind, ...) \
  { Ldefs::name, #name, LayoutKind::kind, __VA_ARGS__ }

// clang-format off
inline constexpr std::array<Layout, static_cast<size_t>(Ldefs::None)> kLayouts = {{
    //                                       rank bytes  code    block           group  block order
    KIVRA_LAYOUT(Flat_8,             Flat,        4, 1, "yfB"),
    KIVRA_LAYOUT(Flat_16,            Flat,        4, 2, "yfH"),
    KIVRA_LAYOUT(Flat_32,            Flat,        4, 4, "yfI"),
    KIVRA_LAYOUT(Flat_64,            Flat,        4, 8, "yfL"),
    KIVRA_LAYOUT(Flat5D_8,           Flat,        5, 1, "yf5B"),
    KIVRA_LAYOUT(Flat5D_16,          Flat,        5, 2, "yf5H"),
    KIVRA_LAYOUT(Flat5D_32,          Flat,        5, 4, "yf5I"),
    KIVRA_LAYOUT(Flat6D_32,          Flat,        6, 4, "yf6I"),
    KIVRA_LAYOUT(Crouton_8,          Crouton,     4, 1, "ycB",   {1, 8, 8, 32},  1, 1),
    KIVRA_LAYOUT(Crouton_16,         Crouton,     4, 2, "ycH",   {1, 8, 4, 32},  1, 2),
    KIVRA_LAYOUT(Crouton_32,         Crouton,     4, 4, "ycI",   {1, 8, 2, 32},  1, 1),
    KIVRA_LAYOUT(Crouton4x1_8,       Crouton,     4, 1, nullptr, {1, 8, 8, 32},  1, 4),
    KIVRA_LAYOUT(Crouton2x2_8,       Crouton,     4, 1, nullptr, {1, 8, 8, 32},  2, 2),
    KIVRA_LAYOUT(WideCrouton_8,      Crouton,     4, 1, nullptr, {1, 2, 32, 32}, 1, 1),
    KIVRA_LAYOUT(WideCrouton_32,     Crouton,     4, 4, nullptr, {1, 2, 8, 32},  1, 1),
    KIVRA_LAYOUT(WideCrouton2x2_8,   Crouton,     4, 1, nullptr, {1, 2, 32, 32}, 2, 2),
    KIVRA_LAYOUT(H1WideCrouton_16,   Crouton,     4, 2, "yw1H",  {1, 1, 32, 32}, 1, 2),
    KIVRA_LAYOUT(Crouton_16_DeepAR4, DeepCrouton, 4, 2, "ya;4H", {1, 1, 4, 32},  1, 2),
    KIVRA_LAYOUT(Crouton_16_DeepAR8, DeepCrouton, 4, 2, "ya;8H", {1, 1, 8, 32},  1, 2),
    KIVRA_LAYOUT(R4Singular_8,       Singular,    4, 1),
    KIVRA_LAYOUT(R4Singular_16,      Singular,    4, 2),
    KIVRA_LAYOUT(Weights_8,          Weights,     4, 1, nullptr, {1, 1, 32, 32}, 1, 4,  {3, 2, 0, 1}),
    KIVRA_LAYOUT(packedWeights_8,    Weights,     4, 1, nullptr, {1, 1, 4, 32},  1, 4,  {3, 0, 1, 2}),
    KIVRA_LAYOUT(shuffledWeights_8,  Weights,     4, 1, nullptr, {1, 1, 32, 32}, 1, 4,  {2, 3, 0, 1}),
    KIVRA_LAYOUT(deepWeights_8,      Weights,     4, 1, nullptr, {1, 1, 32, 64}, 1, 4,  {3, 0, 1, 2}),
    KIVRA_LAYOUT(dwconvWeights_8,    Weights,     4, 1, nullptr, {1, 4, 32, 1},  4, 1,  {3, 2, 0, 1}),
    KIVRA_LAYOUT(Weights_F16,        Weights,     4, 2, nullptr, {1, 1, 32, 32}, 1, 2,  {3, 2, 0, 1}),
    KIVRA_LAYOUT(packedWeights_F16,  Weights,     4, 2, nullptr, {1, 1, 2, 32},  1, 2,  {3, 0, 1, 2}),
}};
// clang-format on

#undef KIVRA_LAYOUT

constexpr const Layout& layout_of(Ldefs id) { return kLayouts[static_cast<size_t>(id)]; }

static_assert(std::all_of(kLayouts.begin(), kLayouts.end(),
                          [](const Layout& row) { return &layout_of(row.id) == &row; }));

// The rank-4 flat layout and the ordinary crouton layout for elements of a size.
constexpr Ldefs flat_layout(size_t element_bytes) {
  constexpr std::array kBySize = {Ldefs::Flat_8, Ldefs::Flat_16, Ldefs::Flat_32, Ldefs::Flat_64};
  return kBySize[std::countr_zero(element_bytes)];
}

constexpr Ldefs crouton_layout(size_t element_bytes) {
  constexpr std::array kBySize = {Ldefs::Crouton_8, Ldefs::Crouton_16, Ldefs::Crouton_32};
  return kBySize[std::countr_zero(element_bytes)];
}

}  // namespace kivra
