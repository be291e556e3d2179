// The vocabulary of sparse convolution: site keys, the open-addressed tables that hold them, and the bloom filter in
// front of a table.
//
// A site (z, y, x) of a grid of extents (Z, Y, X) is one 32-bit key, x in the low bits, then y, then z, each field as
// wide as its extent's own bit length (an extent of 8 takes 4 bits). The key -1 means "no site" everywhere.
//
// A table is an Int32 tensor of S slots, S a power of two, each holding a key or -1. A key's home slot is the top
// log2 S bits of key * 0x9E3779B1, and it probes on by an odd step, home | 1, so that it visits every slot. Whoever
// builds a table also writes its max probe count, which bounds every later search: a table and its count belong
// together.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kernels/arithmetic.h"
#include "tensors/tensor.h"

namespace kivra::sparse {

inline constexpr int32_t kNoSite = -1;

// The widths of the three fields of a key, from the extents of its grid; a 2-D grid has z = 0.
struct KeyFields {
  uint32_t x_bits = 0, y_bits = 0, z_bits = 0;

  static KeyFields of(uint64_t z_extent, uint64_t y_extent, uint64_t x_extent) {
    return {bit_length(x_extent), bit_length(y_extent), bit_length(z_extent)};
  }

  // Whether every field lies within the key's 32 bits.
  bool fit() const { return x_bits + y_bits + z_bits <= 32; }

  // The key of a site, each field cut to its width (bits beyond the 32 of a key are lost).
  int32_t pack(int64_t z, int64_t y, int64_t x) const {
    const uint64_t key =
        shift_left(field(z, z_bits), x_bits + y_bits) | shift_left(field(y, y_bits), x_bits) | field(x, x_bits);
    return static_cast<int32_t>(static_cast<uint32_t>(key));
  }

  // z, y and x of a key, unchecked against any extent; fields that start beyond its 32 bits are 0.
  std::array<int64_t, 3> unpack(int32_t key) const {
    const uint64_t bits = static_cast<uint32_t>(key);
    return {static_cast<int64_t>(shift_right(bits, x_bits + y_bits) & mask(z_bits)),
            static_cast<int64_t>(shift_right(bits, x_bits) & mask(y_bits)), static_cast<int64_t>(bits & mask(x_bits))};
  }

  static uint32_t bit_length(uint64_t extent) { return static_cast<uint32_t>(std::bit_width(extent & 0xFFFFFFFFu)); }
  static uint64_t mask(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }
  static uint64_t field(int64_t value, uint32_t bits) { return static_cast<uint64_t>(value) & mask(bits); }
};

// The hash that both the tables and the filter start from.
constexpr uint32_t golden_product(int32_t key) { return static_cast<uint32_t>(key) * 0x9E3779B1u; }

// The top `bits` bits of a 32-bit word, or 0 for none.
constexpr uint32_t top_bits(uint32_t word, uint32_t bits) {
  return bits == 0 ? 0 : static_cast<uint32_t>(uint64_t{word} >> (32 - std::min(bits, 32u)));
}

// The slots of a table as it lies in its tensor, with the probe rule.
class SiteTable {
 public:
  // Nothing unless the tensor's fourth dimension, its slot count, is a power of two held by its storage.
  static std::optional<SiteTable> of(const Tensor& table);

  size_t size() const { return slots_.size(); }
  int32_t operator[](size_t slot) const { return slots_[slot]; }
  int32_t& operator[](size_t slot) { return slots_[slot]; }

  size_t home(int32_t key) const { return top_bits(golden_product(key), std::countr_zero(slots_.size())); }
  size_t step(size_t home) const { return home | 1; }
  size_t next(size_t slot, size_t step) const { return (slot + step) & (slots_.size() - 1); }

  // The slot that holds `key`, or -1: the search ends at an empty slot, or after max_probe + 2 slots. A sequence
  // revisits its slots after size() steps, so it never looks at more than that.
  ptrdiff_t find(int32_t key, uint64_t max_probe) const;

  // Where a point of `key` belongs: its slot, or the first empty slot of its sequence if the key is absent, looking
  // at no more than max_probe slots (at least one). Nothing if none of those suits.
  std::optional<size_t> place_of(int32_t key, uint64_t max_probe) const;

 private:
  explicit SiteTable(std::span<int32_t> slots) : slots_(slots) {}
  std::span<int32_t> slots_;
};

// A bloom filter over keys: word 0 says whether any key was added, and the upper half of the tensor's words is an
// array of 16 bits for each of its words, in which every key sets two bits.
class SiteFilter {
 public:
  // Nothing unless the tensor's storage holds a power of two of at least two words.
  static std::optional<SiteFilter> of(const Tensor& filter);

  void add(int32_t key);
  // False when the key is certainly absent.
  bool may_hold(int32_t key) const;

 private:
  explicit SiteFilter(std::span<int32_t> words) : words_(words), bits_(std::countr_zero(words.size()) + 4) {}
  std::array<uint32_t, 2> bits_of(int32_t key) const;
  bool test(uint32_t bit) const;

  std::span<int32_t> words_;
  uint32_t bits_;  // log2 of the bit array's length
};

// One axis of a sparse convolution: the extents of the input grid, the output grid and the kernel, and how the
// kernel walks (stride, leading pad, dilation).
struct ConvAxis {
  int64_t in = 1, out = 1, kernel = 1, stride = 1, pad = 0, dilation = 1;
};

// The geometry of a 3-D convolution, or of a 2-D one as a 3-D one with a single plane and no z field in its keys.
struct ConvGeometry {
  std::array<ConvAxis, 3> axes;  // z, y, x
  KeyFields in_fields, out_fields;

  // Extents come from the dimensions of the shape and kernel operands, strides, pads and dilations from their
  // values. Nothing if a stride is below 1 or a grid's keys need more than 32 bits.
  static std::optional<ConvGeometry> read(size_t spatial_axes, const Tensor& in_shape, const Tensor& kernel,
                                          const Tensor& strides, const Tensor& pads, const Tensor& dilations,
                                          const Tensor& out_shape);

  size_t kernel_offsets() const { return static_cast<size_t>(axes[0].kernel * axes[1].kernel * axes[2].kernel); }
};

// The value of a count operand, cut toward zero; nothing if it is negative.
std::optional<uint64_t> count_value(const Tensor& count);

// The value that a geometry operand holds at (0, 0, w, d), read as a real and cut toward zero. Throws if it has none.
int64_t geometry_value(const Tensor& tensor, size_t w, size_t d);

// A dimension counted from the end of a tensor's dimensions (`from_end` 1 is the last); 1 if it has none.
size_t dim_from_end(const Tensor& tensor, size_t from_end);

// The bytes of a flat tensor, all of its storage.
std::span<std::byte> bytes_of(Tensor& tensor);
std::span<const std::byte> bytes_of(const Tensor& tensor);

// The words of a flat Int32 tensor, all of its storage.
std::span<int32_t> words_of(Tensor& tensor);
std::span<const int32_t> words_of(const Tensor& tensor);

}  // namespace kivra::sparse
