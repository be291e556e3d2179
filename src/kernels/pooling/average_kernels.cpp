/*
 * Binds the named average-pooling entries to fixed window shapes, or to windows that the caller
 * gives. An entry builds a PoolWindow, which says where windows lie, and an AverageScale, which
 * says how their sums are scaled and rounded, and passes both to average_pool or
 * average_pool_in_blocks_of. Fixed shapes carry their own base count, while the other entries
 * derive it from the input and the first window. The window and the base count must agree with the
 * division already included in the caller's scale.
 */
#include "kernels/pooling/average_kernels.h"

#include "kernels/pooling/average_pool.h"

namespace kivra {
namespace {

using enum AverageRounding;

// The compile-time part of an entry. `base_count` is the number of pixels whose division the scale
// already includes; it has no default, and a shape that left it out would get 0.
struct AverageShape {
  ptrdiff_t size;
  ptrdiff_t stride;
  ptrdiff_t top = 0;  // of padding
  ptrdiff_t left = 0;
  ptrdiff_t base_count;
  AverageRounding rounding = kNearest;

  // Padding becomes a negative start. With `top` 1, a start row of 0 puts the first window at row
  // -1, while 6 puts it at row 6 exactly: a nonzero start is taken as given, with no padding
  // subtracted. The columns start in the left padding either way.
  PoolWindow window(ptrdiff_t start_row = 0) const {
    return {{size, stride, start_row != 0 ? start_row : -top}, {size, stride, -left}};
  }
  AverageScale average(ZeroPair zeros, PackedScale scale) const {
    return {PoolScale::of(scale, zeros), base_count, rounding};
  }
};

constexpr AverageShape k2x2{.size = 2, .stride = 2, .base_count = 4};
// A corner window loses one row and one column to the padding, leaving 2 x 2 pixels, hence 4.
constexpr AverageShape k3x3Padded{.size = 3, .stride = 1, .top = 1, .left = 1, .base_count = 4};
constexpr AverageShape k3x3Halving{.size = 3, .stride = 2, .base_count = 4};

template <typename Code>
void pool(const crouton_desc& out, const crouton_desc& in, const PoolWindow& window, const AverageScale& average) {
  average_pool<Code>(ImageOf<Code>(out), ImageOf<Code>(in), window, average);
}

// For windows that all have the size of the first.
AverageScale over_equal_windows(const crouton_desc& in, const PoolWindow& window, ZeroPair zeros, PackedScale scale,
                                AverageRounding rounding = kNearest) {
  // Measures window 0 against the input's extent and applies that count to all windows, which is
  // why they must have equal sizes. A 10 x 4 request on a 6 x 4 input counts 24 pixels, not 40.
  const ptrdiff_t pixels = window.rows.span(0, in.height).size() * window.columns.span(0, in.width).size();
  return {PoolScale::of(scale, zeros), pixels, rounding};
}

}  // namespace

// The trailing arguments initialize the shape, so they may be a named shape to copy or a list of
// designated fields. Being constexpr, the shape is fixed when the entry is compiled.
#define AVERAGE_KERNEL(name, Code, ...)                                                           \
  void name(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale) { \
    constexpr AverageShape kShape{__VA_ARGS__};                                                   \
    pool<Code>(out, in, kShape.window(), kShape.average(zeros, scale));                           \
  }

// The 16-bit 3 x 3 entry repeats the size, stride and count of k3x3Halving but rounds by
// kTruncatedProduct, so putting the shared shape in its place would change its rounding.
AVERAGE_KERNEL(avgpoolb2x2t_stride2_00, uint8_t, k2x2)
AVERAGE_KERNEL(avgpoolb3x3t_stride2x2_00, uint8_t, k3x3Halving)
AVERAGE_KERNEL(avgpoolb8x8t_stride1_00, uint8_t, .size = 8, .stride = 1, .base_count = 64)
AVERAGE_KERNEL(avgpoolh2x2t_stride2_00, uint16_t, k2x2)
AVERAGE_KERNEL(avgpoolh3x3t_stride2x2_00, uint16_t, .size = 3, .stride = 2, .base_count = 4,
               .rounding = kTruncatedProduct)

#define BAND_AVERAGE_KERNEL(name, Code, ...)                                                                          \
  void name(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale, uint32_t start_row) { \
    constexpr AverageShape kShape{__VA_ARGS__};                                                                       \
    pool<Code>(out, in, kShape.window(start_row), kShape.average(zeros, scale));                                      \
  }

BAND_AVERAGE_KERNEL(avgpoolb3x3t_slice_stride1x1_11, uint8_t, k3x3Padded)
BAND_AVERAGE_KERNEL(avgpoolb3x3t_stride2_01, uint8_t, .size = 3, .stride = 2, .left = 1, .base_count = 6)
BAND_AVERAGE_KERNEL(avgpoolb3x3t_stride2_11, uint8_t, .size = 3, .stride = 2, .top = 1, .left = 1, .base_count = 4)
BAND_AVERAGE_KERNEL(avgpoolb5x5t_stride1_22, uint8_t, .size = 5, .stride = 1, .top = 2, .left = 2, .base_count = 9)
BAND_AVERAGE_KERNEL(avgpoolb5x5t_stride2_11, uint8_t, .size = 5, .stride = 2, .top = 1, .left = 1, .base_count = 9)
BAND_AVERAGE_KERNEL(avgpoolb5x5t_stride2_22, uint8_t, .size = 5, .stride = 2, .top = 2, .left = 2, .base_count = 9)
BAND_AVERAGE_KERNEL(avgpoolh3x3t_slice_stride1x1_11, uint16_t, k3x3Padded)

void avgpoolb3x3wt_slice_stride1_11(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                                    uint32_t start_row, uint32_t block_rows) {
  // Uses the same shape as the 3 x 3 slice entries, so window placement and base count stay in
  // step with theirs; only the block shape is chosen at run time.
  average_pool_in_blocks_of(block_rows, out, in, k3x3Padded.window(start_row), k3x3Padded.average(zeros, scale));
}

void avgpoolb3x3wt_stride2_00(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                              uint32_t block_rows) {
  // Has no start row, so the first window begins at row 0, as k3x3Halving has no padding.
  average_pool_in_blocks_of(block_rows, out, in, k3x3Halving.window(), k3x3Halving.average(zeros, scale));
}

void blockAvgb(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
               const PoolWindow& window) {
  // The caller's windows must lie wholly inside the input: a clipped one would hold fewer pixels
  // than the count taken from the first.
  pool<uint8_t>(out, in, window, over_equal_windows(in, window, zeros, scale));
}

void blockAvgh(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
               const PoolWindow& window) {
  pool<uint16_t>(out, in, window, over_equal_windows(in, window, zeros, scale));
}

void avgpoolb_NxMto1x1(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                       uint32_t rows, uint32_t columns, uint32_t block_rows) {
  // Only the sizes are set; stride and start keep the defaults of PoolWindow.
  const PoolWindow window{{.size = rows}, {.size = columns}};
  average_pool_in_blocks_of(block_rows, out, in, window, over_equal_windows(in, window, zeros, scale));
}

void avgpoolh_NxMto1x1(const crouton_desc& out, const crouton_desc& in, ZeroPair zeros, PackedScale scale,
                       uint32_t rows, uint32_t columns) {
  const PoolWindow window{{.size = rows}, {.size = columns}};
  // Rounds by kLongShiftTwice, unlike blockAvgh, which keeps kNearest; the two are not
  // interchangeable even for the same window.
  pool<uint16_t>(out, in, window, over_equal_windows(in, window, zeros, scale, kLongShiftTwice));
}

}  // namespace kivra
