// What tells one matrix-unit convolution kernel from another. The parts of a kernel's name spell the same things.
#pragma once

#include <cstdint>

namespace kivra::matrix {

enum class Generation : uint8_t {
  Gen1,  // one plain conversion of the sums
  Gen3,  // stages of conversion, under control words
};

// Activations, weights and outputs: b is 8 bits, h 16, n 4 and c 2.
enum class Elements : uint8_t { bbb, bnb, bcb, bnh, bbh, hbh, hnh, hch, hhh };

enum class Window : uint8_t {
  Pointwise,
  Depthwise,  // pointwise and grouped
  LowPower,   // pointwise, for an input of one tile
  Blocks32,   // pointwise, with a scale for every so many input channels
  Blocks64,
  Blocks128,
  General,
  FiveWide,
  Wide,
  Dilated,
  Stride2,        // over an input that is folded into four phases
  RowStride2,     // a filter of one row, over two phases of columns
  ColumnStride2,  // a filter of one column, over two phases of rows
};

enum class WeightFormat : uint8_t {
  Int8,
  Int16,       // two columns for each output channel: a signed low byte and a high byte
  Int4Pairs,   // a byte holds the weights of two groups; they count 16 times
  Int4Blocks,  // a byte holds the weights of two rows
  Int2Blocks,  // a byte holds the weights of four rows
};

struct KernelKind {
  Generation generation;
  Elements elements;
  Window window;

  bool operator==(const KernelKind&) const = default;

  constexpr bool has_16_bit_input() const { return elements >= Elements::hbh; }
  // 16-bit results of 8-bit activations are written as two 8-bit images.
  constexpr bool writes_planes() const { return elements == Elements::bnh || elements == Elements::bbh; }
  constexpr bool folds_rows() const { return window == Window::Stride2 || window == Window::ColumnStride2; }
  constexpr bool folds_columns() const { return window == Window::Stride2 || window == Window::RowStride2; }

  constexpr WeightFormat weight_format() const {
    switch (elements) {
      case Elements::bnb:
      case Elements::bnh:
        return WeightFormat::Int4Pairs;
      case Elements::hnh:
        return WeightFormat::Int4Blocks;
      case Elements::bcb:
      case Elements::hch:
        return WeightFormat::Int2Blocks;
      case Elements::hhh:
        return WeightFormat::Int16;
      default:
        return WeightFormat::Int8;
    }
  }

  // The chunks of input channels that share a scale; 0 if all do.
  constexpr uint32_t chunks_per_scale() const {
    if (window == Window::Blocks32) return 1;
    if (window == Window::Blocks64) return 2;
    return window == Window::Blocks128 ? 4 : 0;
  }
};

}  // namespace kivra::matrix
