// Glimpses: a window of fixed size from each image of a batch, at a place given for each. Where the window reaches
// beyond the image, the missing elements are noise drawn from the image's own statistics, or zeros. The elements of
// the image are requantized where the output's encoding differs from the input's.
//
// The noise follows the 48-bit linear congruential generator that seeding with 0 starts, restarted for every image
// that needs it, so that every such image draws the same sequence.

#include <cmath>

#include "kernels/float16.h"

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Two entry points, one working on real values of several encodings and one on float16, follow the
// same path. They read the parameters, require the output to have exactly the glimpse's shape, and
// then handle the images one by one: the window's origin is computed and truncated, a window that
// leaves the image gets its noise, and the overlap is copied last. A noise source is built per
// image and measures that image before the first draw. Its generator then advances with each draw,
// so the order and size of the boxes drawn decide which value lands where.
constexpr const char* kSource = "extract_glimpse";

// Packs the four indices into one Index4, so that a visitor can add the position to a corner or
// hand it to Reals as it is.
template <typename Visit>
void for_each_place(const Index4& sizes, Visit&& visit) {
  for_each_index(sizes, [&](ptrdiff_t b, ptrdiff_t h, ptrdiff_t w, ptrdiff_t d) { visit(Index4(b, h, w, d)); });
}

// The numbers are those of the op's noise parameter, which is cast to this type after a range
// check. The two zero kinds differ in encoding: kZeroCodes clears the stored bits, while
// kZeroValues writes the real value 0 through Reals.
enum class Noise { kUniform = 0, kGaussian = 1, kZeroCodes = 2, kZeroValues = 3 };

class Generator48 {
 public:
  static constexpr uint64_t kSeededWithZero = 0x330E;

  Generator48() = default;
  explicit Generator48(uint64_t state) : state_(state) {}

  // One step; the top 31 of the 48 bits.
  uint32_t next() {
    // The product may wrap at 64 bits without harm, since only its low 48 bits are kept. From the
    // default state the first step returns 366850414, which times 2^-31 is about 0.1708.
    state_ = (0x5DEECE66DULL * state_ + 11) & ((uint64_t{1} << 48) - 1);
    return static_cast<uint32_t>(state_ >> 17);
  }

 private:
  uint64_t state_ = kSeededWithZero;
};

// What the noise of one image draws from.
class NoiseSource {
 public:
  NoiseSource(Noise kind, const Reals& image) : kind_(kind) {
    const Index4 sizes(image.sizes());
    if (kind == Noise::kUniform) {
      // Bounds start inside out, so that they never lie within [0, 255].
      int32_t lowest = 255, highest = 0;
      for_each_place(sizes, [&](const Index4& at) {
        // Uniform noise works on whole numbers: an image from 10.7 to 200.2 gives a lowest of 10
        // and a range of 190.
        const int32_t value = truncated_int32(image.read(at));
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
      });
      lowest_ = static_cast<float>(lowest);
      // The difference is taken in 64 bits because that of two int32 values may not fit in 32.
      range_ = static_cast<float>(int64_t{highest} - lowest);
    } else if (kind == Noise::kGaussian) {
      // The mean must be complete before the second pass can sum the squared differences. The
      // deviation divides by the full count, not by one less.
      const float count = static_cast<float>(sizes.volume());
      float sum = 0;
      for_each_place(sizes, [&](const Index4& at) { sum += image.read(at); });
      mean_ = sum / count;
      float squares = 0;
      for_each_place(sizes, [&](const Index4& at) {
        const float difference = image.read(at) - mean_;
        squares += difference * difference;
      });
      deviation_ = std::sqrt(squares / count);
    }
  }

  float draw() {
    switch (kind_) {
      case Noise::kUniform:
        return lowest_ + static_cast<float>(generator_.next()) * 0x1p-31f * range_;
      case Noise::kGaussian: {
        // Twelve uniform draws on [0, 1] have a sum with mean 6 and variance 1, so subtracting 6
        // gives a nearly normal value that stays within six deviations of the mean. The sum needs
        // 64 bits, as twelve 31-bit numbers overflow 32. Each gaussian element advances the
        // generator by twelve steps, a uniform one by a single step.
        int64_t sum = 0;
        for (int i = 0; i < 12; ++i) sum += generator_.next();
        return (static_cast<float>(sum) * 0x1p-31f - 6.0f) * deviation_ + mean_;
      }
      default:
        // Zero kinds leave the generator alone, and the constructor gathers no statistics for
        // them.
        return 0;
    }
  }

 private:
  Noise kind_;
  Generator48 generator_;
  float lowest_ = 0, range_ = 0, mean_ = 0, deviation_ = 0;
};

// Every element of a box of the glimpse receives a draw, in row, column and channel order.
void draw_into(const Reals& glimpse, NoiseSource& noise, const Index4& corner, const Index4& sizes) {
  // The source comes by reference, so that the next box continues the sequence where this one
  // ended.
  if (sizes.empty()) return;
  for_each_place(sizes, [&](const Index4& at) { glimpse.write(corner + at, noise.draw()); });
}

// The top row of the window, or with the width's numbers its left column.
float window_start(float offset, bool centred, bool normalized, float extent, float glimpse) {
  // With an extent of 100, a glimpse of 20 and an offset of 0.5, normalized gives 50 from the
  // edge, and centred and normalized gives 50 + 25 - 10 = 65. The glimpse's length enters only in
  // that last case. Halves survive here and are cut by the caller's truncation.
  if (!centred) return normalized ? offset * extent : offset;
  return normalized ? extent / 2 + offset * extent / 2 - glimpse / 2 : extent / 2 + offset;
}

GraphStatus ExtractGlimpseFull_impl(Tensor& out, const Tensor& in, const Tensor& size, const Tensor& offsets,
                                    const Tensor& centred_flag, const Tensor& normalized_flag,
                                    const Tensor& noise_kind) {
  const auto glimpse_size = parameter_span<int32_t>(size, 2);
  // A negative size counts as 0, and the output must then have that axis empty.
  const ptrdiff_t gh = std::max(truncated_int32(float(glimpse_size[0])), 0);
  const ptrdiff_t gw = std::max(truncated_int32(float(glimpse_size[1])), 0);
  // Flags are truncated before the test, so 0.5 reads as false.
  const bool centred = truncated_int32(scalar<float>(centred_flag)) != 0;
  const bool normalized = truncated_int32(scalar<float>(normalized_flag)) != 0;
  const int32_t kind = truncated_int32(scalar<float>(noise_kind));
  KIVRA_DEBUG(kSource, 226, "ExtractGlimpseFull_impl ... indims=%s\n", dims_text(in).c_str());
  KIVRA_DEBUG(kSource, 227, " ... glimpse=%dx%d\n", int(gh), int(gw));
  KIVRA_DEBUG(kSource, 228, " ... offsets: centered=%d normalized=%d\n", int(centred), int(normalized));
  KIVRA_DEBUG(kSource, 229, " ... noise_type=%d\n", kind);
  // The casts to Noise below rely on this range.
  if (kind < 0 || kind > 3) return GraphStatus::ShapeMismatch;

  const Index4 sizes = sizes_of(in);
  if (sizes_of(out) != Index4(sizes.batch, gh, gw, sizes.depth)) return GraphStatus::ShapeMismatch;
  // An empty batch has to leave here, because batch - 1 in the span's length below would wrap.
  if (sizes.batch == 0) return GraphStatus::Ok;
  const size_t row = offsets.dim(offsets.rank() - 1);
  // Rows of offsets may be longer than the two values used. The last image needs only its first
  // two, so three images with rows of 4 need 2 * 4 + 2 = 10 values.
  const auto places = try_parameter_span<float>(offsets, (sizes.batch - 1) * row + 2);
  if (!places || row < 2) return GraphStatus::BadParameter;

  const Reals glimpses(out), images(in);
  for (ptrdiff_t n = 0; n < sizes.batch; ++n) {
    const auto window = [&](size_t k, ptrdiff_t extent, ptrdiff_t length) -> ptrdiff_t {
      return truncated_int32(window_start((*places)[n * row + k], centred, normalized, float(extent), float(length)));
    };
    const ptrdiff_t y0 = window(0, sizes.height, gh), x0 = window(1, sizes.width, gw);
    // From here on coordinates are relative to image n's own part of the output, so their batch
    // index is 0.
    const Reals glimpse(out, glimpses.window({n, 0, 0, 0}, {1, gh, gw, sizes.depth}));
    const Index4 whole(1, gh, gw, sizes.depth);
    const bool inside = y0 >= 0 && x0 >= 0 && y0 + gh <= sizes.height && x0 + gw <= sizes.width;
    // These bounds are in the image's coordinates. With a height of 100, a glimpse of 20 rows and
    // y0 = -5, rows 0 to 14 of the image are wanted; they land in rows 5 to 19 of the glimpse, and
    // rows 0 to 4 are noise.
    const ptrdiff_t top = std::max<ptrdiff_t>(y0, 0), bottom = std::min(y0 + gh, sizes.height);
    const ptrdiff_t left = std::max<ptrdiff_t>(x0, 0), right = std::min(x0 + gw, sizes.width);
    const bool overlaps = top < bottom && left < right;
    if (!inside) {
      if (kind == int(Noise::kZeroCodes)) {
        fill(glimpse, ElementBits(uint64_t{0}));
      } else {
        NoiseSource noise(Noise(kind), Reals(in, images.window({n, 0, 0, 0}, sizes.with(kBatch, 1))));
        // Without overlap the strips below would not fit the window: a width of 100 and x0 = 150
        // would start the right one at column -50. One pass over the whole glimpse replaces them.
        if (!overlaps) {
          draw_into(glimpse, noise, {}, whole);
        } else {
          // The right strip, the left, the bottom and the top; corners are drawn twice, and the later draw stays.
          if (x0 + gw > sizes.width)
            draw_into(glimpse, noise, {0, 0, sizes.width - x0, 0}, whole.with(kWidth, gw - (sizes.width - x0)));
          // The overlap guarantees that -x0 is less than the glimpse's width. Skipping the corners
          // here would shift all later draws.
          if (x0 < 0) draw_into(glimpse, noise, {}, whole.with(kWidth, -x0));
          if (y0 + gh > sizes.height)
            draw_into(glimpse, noise, {0, sizes.height - y0, 0, 0}, whole.with(kHeight, gh - (sizes.height - y0)));
          if (y0 < 0) draw_into(glimpse, noise, {}, whole.with(kHeight, -y0));
        }
      }
    }
    // The copy must follow the noise, since the zero-code fill covers the whole glimpse, overlap
    // included.
    if (overlaps) {
      const Index4 common(1, bottom - top, right - left, sizes.depth);
      copy_values({out, Region(glimpse).window({0, top - y0, left - x0, 0}, common)},
                  {in, Region(images).window({n, top, left, 0}, common)});
    }
  }
  return GraphStatus::Ok;
}

// The float16 glimpse of crouton images. Its statistics are taken in float over the float16 values, and its noise
// regions are drawn bottom, top, right, left. Uniform noise restarts the generator with 0xFF in its middle word,
// gaussian noise from the plain seed; any other noise type gives zeros.
class HalfNoise {
 public:
  // The image is read in place at batch index n; the batch axis of the loop is cut to 1 and its
  // index ignored.
  HalfNoise(int32_t kind, const View<const Float16>& image, Coord n, const Index4& sizes)
      : kind_(kind), generator_(Generator48::kSeededWithZero | (kind == 0 ? uint64_t{0xFF} << 16 : 0)) {
    const auto each = [&](auto&& visit) {
      for_each_index(sizes.with(kBatch, 1),
                     [&](ptrdiff_t, ptrdiff_t h, ptrdiff_t w, ptrdiff_t d) { visit(float(image(n, h, w, d))); });
    };
    if (kind == 0) {
      // The bounds start at the largest finite float16 magnitudes, so ordinary values replace them
      // at once. Nothing is truncated to whole numbers, unlike in NoiseSource.
      float lowest = 65504, highest = -65504;
      each([&](float v) {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
      });
      scale_ = highest - lowest;
      offset_ = lowest;
    } else if (kind == 1) {
      const float count = float(sizes.height * sizes.width * sizes.depth);
      float sum = 0;
      each([&](float v) { sum += v; });
      const float mean = sum / count;
      float squares = 0;
      each([&](float v) { squares += (v - mean) * (v - mean); });
      scale_ = std::sqrt(squares / count);
      offset_ = mean;
    }
  }

  Float16 draw() {
    // The fused steps round differently from NoiseSource's arithmetic, so the two need not agree
    // in the last bits. With values from -1 to 3, a draw of 2^30 gives 2^30 * 4 * 2^-31 - 1 = 1.
    if (kind_ == 0) return Float16(std::fma(float(generator_.next()) * scale_, 0x1p-31f, offset_));
    int64_t sum = 0;
    for (int i = 0; i < 12; ++i) sum += generator_.next();
    return Float16(std::fma(std::fma(float(sum), 0x1p-31f, -6.0f), scale_, offset_));
  }

 private:
  int32_t kind_;
  Generator48 generator_;
  float scale_ = 0, offset_ = 0;
};

// Offsets come before the size here, the reverse of ExtractGlimpseFull_impl. Noise kinds are not
// range-checked, and a negative size is refused instead of being raised to 0.
GraphStatus fp16_extract_glimpse(CroutonTensor<Float16>& out, const CroutonTensor<Float16>& in, const Tensor& offsets,
                                 const Tensor& size, const Tensor& centred_flag, const Tensor& normalized_flag,
                                 const Tensor& noise_kind) {
  const auto gh_value = detail::integer_value(size, 0), gw_value = detail::integer_value(size, 1);
  if (!gh_value || !gw_value) return GraphStatus::BadParameter;
  const ptrdiff_t gh = truncated_int32(float(*gh_value)), gw = truncated_int32(float(*gw_value));
  const bool centred = truncated_int32(scalar<float>(centred_flag)) != 0;
  const bool normalized = truncated_int32(scalar<float>(normalized_flag)) != 0;
  const int32_t kind = truncated_int32(scalar<float>(noise_kind));
  const Index4 sizes = sizes_of(in);
  KIVRA_DEBUG(kSource, 240, "fp16_extract_glimpse with input[%dx%dx%dx%d]\n", int(sizes.batch), int(sizes.height),
              int(sizes.width), int(sizes.depth));
  KIVRA_DEBUG(kSource, 241, "fp16_extract_glimpse using glimpse=[%dx%d]\n", int(gh), int(gw));
  KIVRA_DEBUG(kSource, 242, "fp16_extract_glimpse using centered x normalized x noise_type =%dx%dx%d\n", int(centred),
              int(normalized), kind);
  // The window must be exactly what the output holds: a larger glimpse would write past it.
  if (gh < 0 || gw < 0 || sizes_of(out) != Index4(sizes.batch, gh, gw, sizes.depth)) return GraphStatus::ShapeMismatch;
  if (sizes.batch == 0 || gh == 0 || gw == 0) return GraphStatus::Ok;
  const size_t row = offsets.rank() >= 4 ? offsets.dim(3) : 0;
  if (row < 2) return GraphStatus::BadParameter;

  const View<const Float16> image(in);
  const View<Float16> glimpse(out);
  for (Coord n = 0; n < sizes.batch; ++n) {
    const auto y = detail::real_value(offsets, n * row), x = detail::real_value(offsets, n * row + 1);
    // A failure here leaves the glimpses of the images before n already written.
    if (!y || !x) return GraphStatus::BadParameter;
    const auto origin = [&](float offset, ptrdiff_t extent, ptrdiff_t length) -> ptrdiff_t {
      const float e = float(extent), g = float(length);
      float at = offset;
      if (normalized && centred) {
        // The cases are those of window_start, but fused. A different rounding just below a whole
        // number can move the truncated origin by one, so the two are not interchangeable.
        at = std::fma(offset * e, 0.5f, e * 0.5f) - g * 0.5f;
      } else if (normalized) {
        at = offset * e;
      } else if (centred) {
        at = offset + e * 0.5f;
      }
      return truncated_int32(at);
    };
    const ptrdiff_t y0 = origin(*y, sizes.height, gh), x0 = origin(*x, sizes.width, gw);
    const ptrdiff_t top = std::max<ptrdiff_t>(y0, 0), bottom = std::min(y0 + gh, sizes.height);
    const ptrdiff_t left = std::max<ptrdiff_t>(x0, 0), right = std::min(x0 + gw, sizes.width);
    const bool inside = y0 >= 0 && x0 >= 0 && y0 + gh <= sizes.height && x0 + gw <= sizes.width;
    const bool overlaps = top < bottom && left < right;
    if (!inside) {
      HalfNoise noise(kind, image, n, sizes);
      // Rows [i0, i1) and columns [j0, j1) of the window, each element drawn in turn.
      const auto draw = [&](ptrdiff_t i0, ptrdiff_t i1, ptrdiff_t j0, ptrdiff_t j1) {
        // Clamping to the window lets the calls below go without conditions: with a height of 100,
        // 20 rows and y0 = -5, the bottom strip would start at row 105 and draws nothing.
        for (ptrdiff_t i = std::max<ptrdiff_t>(i0, 0); i < std::min(i1, gh); ++i) {
          for (ptrdiff_t j = std::max<ptrdiff_t>(j0, 0); j < std::min(j1, gw); ++j) {
            for (Coord c = 0; c < sizes.depth; ++c) glimpse(n, i, j, c) = noise.draw();
          }
        }
      };
      if (kind != 0 && kind != 1) {
        for_each_index(Index4(1, gh, gw, sizes.depth),
                       [&](ptrdiff_t, ptrdiff_t i, ptrdiff_t j, ptrdiff_t c) { glimpse(n, i, j, c) = Float16(0.0f); });
      } else if (!overlaps) {
        draw(0, gh, 0, gw);
      } else {
        // The side strips come last, so the corners keep their draws, whereas in
        // ExtractGlimpseFull_impl the top and bottom strips win. Reordering these calls changes
        // the noise.
        draw(sizes.height - y0, gh, 0, gw);
        draw(0, -y0, 0, gw);
        draw(0, gh, sizes.width - x0, gw);
        draw(0, gh, 0, -x0);
      }
    }
    if (overlaps) {
      for (ptrdiff_t i = top; i < bottom; ++i) {
        for (ptrdiff_t j = left; j < right; ++j) {
          // Both tensors hold float16, so elements are assigned without requantizing.
          for (Coord c = 0; c < sizes.depth; ++c) glimpse(n, i - y0, j - x0, c) = image(n, i, j, c);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<ExtractGlimpseFull_impl>, {"ExtractGlimpse@{ff,fB,fH}*2.fi.ff.t*3"}, op_flags::kVector},
    {op<fp16_extract_glimpse>,
     {"ExtractGlimpse.fp@ce*2.ff.fi.t*3", "ExtractGlimpse.fp.tcm@Ce*2.ff.fi.t*3",
      "ExtractGlimpse.fp.tcm@Ce*2.fe.fi.t*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
