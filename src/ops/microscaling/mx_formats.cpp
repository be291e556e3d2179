// Microscaling block formats: blocks of 32 small floats share one power-of-two scale byte (2^(s - 127); 0 gives zero
// and 255 infinity).
//
// The 4-bit form (sign, two exponent bits, one mantissa bit) comes as rows of 16-byte blocks, element 2j in the low
// nibble of byte j, with a separate array of scale bytes. The 6-bit form (sign, two exponent bits, three mantissa bits)
// is this system's own stream for packed float16 weights: chunks of 4096 elements, each 128 scale bytes followed by
// 384 bytes for every 512 codes. The 128 scales cover four sub-chunks of 1024 elements; block i of a sub-chunk is the
// i-th pair of elements of each of its sixteen 64-element rows, so that one 64-lane vector of scales serves every row.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "kernels/float16.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

constexpr size_t kBlock = 32;
constexpr size_t kChunk = 4096, kSubChunk = 1024, kGroup = 512;
constexpr size_t kScaleBytes = 128, kGroupBytes = 384;

// The factor of a scale byte, exact for every byte.
float scale_factor(uint8_t s) {
  if (s == 0) return 0.0f;
  if (s == 255) return INFINITY;
  return std::bit_cast<float>(uint32_t{s} << 23);
}

constexpr std::array<float, 16> kFp4Values = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                              -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

constexpr std::array<float, 64> make_fp6_values() {
  std::array<float, 64> values{};
  for (int code = 0; code < 32; ++code) {
    const int e = code >> 3, m = code & 7;
    const float magnitude = e == 0 ? float(m) / 8 : float(1 << e) / 2 * (1 + float(m) / 8);
    values[code] = magnitude;
    values[code + 32] = -magnitude;
  }
  return values;
}
constexpr std::array<float, 64> kFp6Values = make_fp6_values();

// Rows of K 4-bit elements to float16. Every slice converts its share of the rows, the last share taking what is left.
GraphStatus mxfp4_to_fp16(Tensor& out, const Tensor& codes, const Tensor& scales, const Tensor& shape, OsS slice) {
  const size_t rows = shape.dim(2), width = shape.dim(3);
  const size_t blocks_per_row = ceil_div(width, kBlock);
  const size_t blocks = rows * blocks_per_row;
  const auto to = try_writable_span<uint16_t>(out, blocks * kBlock);
  const auto from = try_parameter_span<uint8_t>(codes, blocks * kBlock / 2);
  const auto factors = try_parameter_span<uint8_t>(scales, blocks);
  if (!to || !from || !factors) return GraphStatus::ShapeMismatch;
  const IndexRange share = slice_range(rows, slice);
  for (size_t block = share.first * blocks_per_row; block < share.last * blocks_per_row; ++block) {
    const float factor = scale_factor((*factors)[block]);
    for (size_t j = 0; j < kBlock / 2; ++j) {
      const uint8_t byte = (*from)[block * kBlock / 2 + j];
      (*to)[block * kBlock + 2 * j] = Float16(kFp4Values[byte & 15] * factor).bits();
      (*to)[block * kBlock + 2 * j + 1] = Float16(kFp4Values[byte >> 4] * factor).bits();
    }
  }
  return GraphStatus::Ok;
}

// The stream's size for n elements.
size_t fp6_stream_bytes(size_t n) {
  const size_t full = n / kChunk, rest = n % kChunk;
  return full * (kScaleBytes + kChunk / kGroup * kGroupBytes) +
         (rest == 0 ? 0 : kScaleBytes + ceil_div(rest, kGroup) * kGroupBytes);
}

// The exponent of a float16 value as a float, -24 for zero.
int exponent_of(float value) {
  if (value == 0) return -24;
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  return int((bits >> 23) & 0xFF) - 127;
}

// Element k of a chunk belongs to block (k mod 64) / 2 of sub-chunk k / 1024.
constexpr size_t block_of(size_t k) { return (k / kSubChunk) * kBlock + (k % 64) / 2; }

// A value already divided by its block's scale, as a 6-bit code.
uint8_t fp6_code(float x) {
  const uint8_t sign = std::signbit(x) ? 32 : 0;
  const float magnitude = std::fabs(x);
  if (!(magnitude < 8)) return sign | 31;                                   // also infinity and NaN
  if (magnitude < 1) return sign | uint8_t(std::nearbyint(magnitude * 8));  // 8 is exponent 1, mantissa 0
  const uint32_t bits = std::bit_cast<uint32_t>(magnitude);
  int exponent = int(bits >> 23) - 126;
  uint32_t mantissa = bits & 0x7FFFFF;
  const uint32_t kept = mantissa >> 20, dropped = mantissa & 0xFFFFF;
  uint32_t rounded = kept + (dropped > 0x80000 || (dropped == 0x80000 && (kept & 1)));
  if (rounded == 8) rounded = 0, ++exponent;
  if (exponent > 3) return sign | 31;
  return sign | uint8_t(exponent << 3 | rounded);
}

// Packed float16 weights to the 6-bit stream. Elements past the tensor, in a last group that it does not fill, count as
// zeros.
GraphStatus mxfp6_quantize(Tensor& stream, const Tensor& weights) {
  const auto values = try_parameter_span<uint16_t>(weights);
  if (!values) return GraphStatus::ShapeMismatch;
  const size_t n = values->size();
  const auto bytes = try_writable_span<uint8_t>(stream, fp6_stream_bytes(n));
  if (!bytes) return GraphStatus::ShapeMismatch;
  uint8_t* to = bytes->data();
  std::array<uint8_t, kChunk> codes;
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t count = std::min(kChunk, n - start);
    const auto value = [&](size_t k) { return k < count ? float(Float16::from_bits((*values)[start + k])) : 0.0f; };
    std::array<int, kScaleBytes> largest;
    largest.fill(-24);
    for (size_t k = 0; k < count; ++k) largest[block_of(k)] = std::max(largest[block_of(k)], exponent_of(value(k)));
    for (size_t b = 0; b < kScaleBytes; ++b) to[b] = uint8_t(std::max(largest[b], -22) + 125);
    const size_t groups = ceil_div(count, kGroup);
    for (size_t k = 0; k < groups * kGroup; ++k) {
      const float reciprocal = std::bit_cast<float>(uint32_t(254 - to[block_of(k)]) << 23);
      codes[k] = fp6_code(value(k) * reciprocal);
    }
    to += kScaleBytes;
    for (size_t g = 0; g < groups; ++g, to += kGroupBytes) {
      const uint8_t *a = &codes[g * kGroup], *b = a + 128, *c = a + 256, *d = a + 384;
      for (size_t k = 0; k < 128; ++k) {
        to[k] = uint8_t(a[k] << 2 | (b[k] & 3));
        to[128 + k] = uint8_t((b[k] >> 2) << 4 | (c[k] & 15));
        to[256 + k] = uint8_t((c[k] >> 4) << 6 | d[k]);
      }
    }
  }
  return GraphStatus::Ok;
}

// The 6-bit stream back to float16 weights, each code times the exact factor of its scale byte, rounded once.
GraphStatus mxfp6_dequantize(Tensor& weights, const Tensor& stream) {
  const auto values = try_writable_span<uint16_t>(weights);
  if (!values) return GraphStatus::ShapeMismatch;
  const size_t n = values->size();
  const auto bytes = try_parameter_span<uint8_t>(stream, fp6_stream_bytes(n));
  if (!bytes) return GraphStatus::ShapeMismatch;
  const uint8_t* from = bytes->data();
  for (size_t start = 0; start < n; start += kChunk) {
    const size_t count = std::min(kChunk, n - start);
    const uint8_t* scales = from;
    from += kScaleBytes;
    for (size_t g = 0; g < ceil_div(count, kGroup); ++g, from += kGroupBytes) {
      for (size_t k = 0; k < 128; ++k) {
        const uint8_t row0 = from[k], row1 = from[128 + k], row2 = from[256 + k];
        const uint8_t quarter[4] = {uint8_t(row0 >> 2), uint8_t(((row1 & 0xF0) >> 2) | (row0 & 3)),
                                    uint8_t(((row2 & 0xC0) >> 2) | (row1 & 0x0F)), uint8_t(row2 & 0x3F)};
        for (size_t q = 0; q < 4; ++q) {
          const size_t element = g * kGroup + q * 128 + k;
          if (element >= count) continue;
          const float factor = scale_factor(scales[block_of(element)]);
          (*values)[start + element] = Float16(kFp6Values[quarter[q]] * factor).bits();
        }
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<mxfp4_to_fp16>, {"mxfp4_to_fp16@Fe.FB*2.s4"}, op_flags::kVector},
    {op<mxfp6_quantize>, {"mxfp6_quant@fB.xpe"}},
    {op<mxfp6_dequantize>, {"mxfp6_dequant@Xpe.FB"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
