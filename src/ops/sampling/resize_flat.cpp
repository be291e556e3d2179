// Flat 8-bit resize slices: the fixed two- and four-fold kernels, and the resize by the host's row and column tables.
#include "kernels/resize/resize_kernels.h"
#include "ops/sampling/bilinear_slice.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Scales are signed 32.32 numbers of input steps per output step, so one half is a two-fold
// enlargement and one quarter a four-fold one.
constexpr int64_t kHalf = int64_t{1} << 31, kQuarter = int64_t{1} << 30;

GraphStatus resize_bilinear_slice_flat(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in, const Tensor& height,
                                       const Tensor& width) {
  const ResizeRecords records{AxisRecord::built_in(), AxisRecord::of(height), AxisRecord::of(width)};
  // The output's own batch count is passed back in, so this check leaves batches open. Counts that
  // differ are kept from the kernels further down and go to bilinear_slice.
  if (!has_resized_dims(out, in, records, out.dim(kBatch))) return GraphStatus::ShapeMismatch;
  const Requantization requantization = Requantization::between(out, in);
  const AxisRecord &h = records.height, &w = records.width;
  using Kernel = void(uint8_t*, const uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
  Kernel* kernel = nullptr;
  // The two-fold kernel covers positions 0.5 * i - 0.25, which are half-pixel centres: outputs 0,
  // 1 and 2 lie at -0.25, 0.25 and 0.75. Only the low word of the row offset is compared, because
  // a slice may start at any whole input row and the kernel gets that row as offset_high(). The
  // fraction 0xC0000000 is 0.75, and -0.25 is -1 + 0.75. The column offset must match in full,
  // since no column start is passed on.
  if (h.scale == kHalf && w.scale == kHalf && h.offset_low() == 0xC0000000 && w.offset == -(int64_t{1} << 30)) {
    kernel = resizebilin_b_hpc_x2_flat;
  } else if (h.scale == kQuarter && w.scale == kQuarter && h.offset_low() == 0 && w.offset == 0) {
    kernel = resizebilin_b_x4_flat;
  }
  // This comes before the kernel is used, since a ratio that the packed words can't hold rules out
  // the integer requantization that would follow it.
  if (!requantization.fits) return resize_bilinear_general(out, in, records);
  if (kernel == nullptr || out.dim(kBatch) != in.dim(kBatch)) {
    return bilinear_slice<uint8_t>(View<uint8_t>(out), out, in, records, requantization);
  }
  const auto dim = [](const Tensor& t, size_t axis) { return static_cast<int32_t>(t.dim(axis)); };
  kernel(out.data(), in.data(), dim(in, kBatch), dim(out, kHeight), dim(out, kWidth), dim(in, kHeight), dim(in, kWidth),
         dim(in, kDepth), h.offset_high());
  // The kernels know nothing of quantization and leave codes in the input's scale, so the output
  // is converted in place afterwards. On the other route bilinear_slice is handed the rule itself.
  if (requantization.needed) requantize_flat_codes(out.data(), out.element_count(), requantization);
  return GraphStatus::Ok;
}

GraphStatus resize_bilinear_general_slice_flat_impl(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in,
                                                    const Tensor& height, const Tensor& width, const Tensor&,
                                                    const Tensor&) {
  // The two table operands are accepted and left unread: this form works from the records alone,
  // so its rounding is that of the plain slice and not that of blend_flat.
  return resize_bilinear_slice_flat(out, in, height, width);
}

// The tables: row 0 the weights (0 to 32768), row 1 the sources, as 16-bit entries of rows of the tensor's depth.
struct TableRows {
  std::span<const uint16_t> weights, sources;

  static std::optional<TableRows> of(const Tensor& table) {
    // Each 32-bit element of the table holds two entries. A depth of 8 gives 16 entries a row, so
    // 32 are asked for: 0 to 15 are the weights and 16 to 31 the sources. Both spans thus have the
    // same, even length.
    const size_t entries = 2 * size_t{table.dim(kDepth)};
    const std::optional<std::span<const uint16_t>> all = try_parameter_span<uint16_t>(table, 2 * entries);
    if (!all) return std::nullopt;
    return TableRows{all->first(entries), all->subspan(entries, entries)};
  }
};

// Fixed-point blend of upper left a, lower left b, upper right c and lower right d, columns first.
// The vertical step keeps 64 times the code: 10 over 20 with wy 8192 (a quarter) gives 800, which
// is 12.5 * 64. The horizontal step drops that factor and rounds half up, so 800 on both sides
// gives 13. With weights up to 32768 the caps are not reached, as 255 gives 16320. Rounding twice
// is part of the result, so the steps can't be merged without changing codes.
uint8_t blend_flat(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t wy, uint32_t wx) {
  const auto vertical = [&](uint32_t upper, uint32_t lower) {
    return std::min<uint32_t>((128 * upper * (32768 - wy) + 128 * lower * wy + 32768) >> 16, INT16_MAX);
  };
  const uint64_t left = vertical(a, b), right = vertical(c, d);
  const uint64_t y = ((((left * (32768 - wx) + right * wx) >> 5) + 32768) >> 16);
  return static_cast<uint8_t>(std::min<uint64_t>(y, INT16_MAX));
}

// Every row, column and right sample that a weight reads lies in the input, else ShapeMismatch before anything is
// written.
GraphStatus general_flat_bilinear(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in, const AxisRecord& height,
                                  const Tensor& row_table, const Tensor& column_table) {
  const std::optional<TableRows> rows = TableRows::of(row_table), columns = TableRows::of(column_table);
  // Words 7 to 9 of the height record place the slice within the tables, so a record of seven
  // words can't be used here.
  if (!rows || !columns || !height.has_extra) return GraphStatus::ShapeMismatch;
  const uint32_t batches = in.dim(kBatch), in_h = in.dim(kHeight), in_w = in.dim(kWidth), depth = in.dim(kDepth);
  const uint32_t out_h = out.dim(kHeight), out_w = out.dim(kWidth);
  const size_t in_row = size_t{in_w} * depth, out_row = size_t{out_w} * depth;
  const auto first_row = static_cast<uint32_t>(height.extra[1]);
  // A negative word 8 turns into a huge unsigned row and fails here, and the sum is taken in
  // size_t so that it doesn't wrap back into range.
  if (size_t{first_row} + out_h > rows->weights.size()) return GraphStatus::ShapeMismatch;
  // With depth 4 the column table has one entry per output pixel, shared by its four bytes. At
  // other depths it has one entry per output byte.
  const bool pixels = depth == 4;
  const size_t column_entries = pixels ? out_w : out_row;
  if (columns->weights.size() < column_entries || columns->sources.size() < column_entries) {
    return GraphStatus::ShapeMismatch;
  }
  // The row pair of output row k, relative to the input.
  const auto row_pair = [&](uint32_t k) -> std::optional<std::pair<int64_t, int64_t>> {
    // Only differences between table rows count, so the table may number rows of a larger image.
    // Sources 10, 10, 11 with a record offset of 2 give input rows 2, 2, 3.
    const int64_t t = int64_t{rows->sources[first_row + k]} - rows->sources[first_row] + height.offset_high();
    // At the row that the record marks as the last, the lower row repeats the upper one. With
    // extra[0] 4 and extra[2] 7 that is row 3 of this input.
    const bool last = t + height.extra[0] == height.extra[2];
    const int64_t lower = last ? t : t + 1;
    // A lower row beyond the input is accepted where its weight is 0, as it adds nothing to the
    // blend.
    if (t < 0 || t >= in_h || (rows->weights[first_row + k] != 0 && lower >= in_h)) return std::nullopt;
    return std::pair{t, std::min<int64_t>(lower, in_h - 1)};
  };
  // The byte offsets of the left and the right sample of output byte i of a row.
  const auto samples = [&](size_t i) -> std::optional<std::pair<size_t, size_t>> {
    size_t left = 0, right = 0;
    if (pixels) {
      // The entry is a pixel index: entry 5 and byte 2 give offset 22, and the right sample is the
      // same channel of the next pixel, 26.
      left = 4 * size_t{columns->sources[i / 4]} + i % 4;
      right = left + 4;
    } else {
      // Here entries are byte offsets, in pairs: the even one is the left sample and the odd one
      // the right, shared by two output bytes. For i = 7, entries 6 and 7 holding 12 and 15 give
      // 13 and 16. An odd row length still finds the second entry of its last pair, because the
      // table row's length is even.
      left = size_t{columns->sources[i / 2 * 2]} + i % 2;
      right = size_t{columns->sources[i / 2 * 2 + 1]} + i % 2;
    }
    const uint16_t weight = columns->weights[pixels ? i / 4 : i];
    if (left >= in_row || (weight != 0 && right >= in_row)) return std::nullopt;
    // A zero weight points the right sample at the left one, so the caller can read both without a
    // test.
    return std::pair{left, weight != 0 ? right : left};
  };
  // Rows and columns are checked apart, which covers each pairing of them. The write loop
  // dereferences both optionals without looking, so it depends on these two loops.
  for (uint32_t k = 0; k < out_h; ++k) {
    if (!row_pair(k)) return GraphStatus::ShapeMismatch;
  }
  for (size_t i = 0; i < out_row; ++i) {
    if (!samples(i)) return GraphStatus::ShapeMismatch;
  }
  for (uint32_t b = 0; b < out.dim(kBatch); ++b) {
    const uint8_t* image = in.data() + std::min(b, batches - 1) * in_h * in_row;
    for (uint32_t k = 0; k < out_h; ++k) {
      const auto [upper, lower] = *row_pair(k);
      const uint32_t wy = rows->weights[first_row + k];
      const uint8_t* row_a = image + upper * in_row;
      const uint8_t* row_b = wy != 0 ? image + lower * in_row : row_a;
      uint8_t* to = out.data() + (size_t{b} * out_h + k) * out_row;
      for (size_t i = 0; i < out_row; ++i) {
        const auto [left, right] = *samples(i);
        const uint32_t wx = columns->weights[pixels ? i / 4 : i];
        to[i] = blend_flat(row_a[left], row_b[left], row_a[right], row_b[right], wy, wx);
      }
    }
  }
  return GraphStatus::Ok;
}

GraphStatus resize_bilinear_general_slice_flat(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in,
                                               const Tensor& height, const Tensor& width, const Tensor& rows,
                                               const Tensor& columns) {
  const ResizeRecords records{AxisRecord::built_in(), AxisRecord::of(height), AxisRecord::of(width)};
  // Unlike the plain slice, this one demands equal batch counts.
  if (!has_resized_dims(out, in, records, in.dim(kBatch))) return GraphStatus::ShapeMismatch;
  if (const GraphStatus status = general_flat_bilinear(out, in, records.height, rows, columns);
      status != GraphStatus::Ok) {
    return status;
  }
  const Requantization requantization = Requantization::between(out, in);
  // The tables blend codes in the input's scale, so conversion comes last. The whole rule is
  // handed over, ratio included, and its fits flag is not consulted here.
  if (requantization.needed) requantize_flat_codes(out.data(), out.element_count(), requantization);
  return GraphStatus::Ok;
}

GraphStatus resize_bilinear_general_slice_flat_scratch(FlatTensor<uint8_t>& out, Tensor&, const FlatTensor<uint8_t>& in,
                                                       const Tensor& height, const Tensor& width, const Tensor& rows,
                                                       const Tensor& columns) {
  return resize_bilinear_general_slice_flat(out, in, height, width, rows, columns);
}

// Binds each function to the names it is found under. The functions differ in their operand lists,
// so an entry's names and its function have to change together.
constexpr OpVariant kVariants[] = {
    {op<resize_bilinear_slice_flat>,
     {"ResizeBilinear_slice_flat@fB*2.fi*2", "ResizeBilinear_slice_flat@FB*2.fi*2"},
     op_flags::kVector},
    {op<resize_bilinear_general_slice_flat>,
     {"ResizeBilinear_general_slice_flat@fB*2.fi*4", "ResizeBilinear_general_slice_flat@FB*2.fi*4"},
     op_flags::kVector},
    {op<resize_bilinear_general_slice_flat_scratch>,
     {"ResizeBilinear_general_slice_flat_scratch@FB*3.fi*4"},
     op_flags::kVector},
    {op<resize_bilinear_general_slice_flat_impl>,
     {"ResizeBilinear_general_slice_flat.non.tcm@fB*2.fi*4", "ResizeBilinear_general_slice_flat.non.tcm@FB*2.fi*4"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
