#include "kernels/vector_matmul.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kernels/simd.h"
#include "kernels/simd_fixed_point.h"

namespace kivra {
namespace {

using simd::Tag;
using simd::Vector;

// Where the byte dot product is exact, signed weights are multiplied as they lie; elsewhere they are widened to words.
constexpr bool kExactByteDots = simd::kHasExactByteDot;

// Vectors of 32-bit lanes that one 128-byte group fills.
constexpr size_t kVectors = kMatmulChunk / simd::kLanes<int32_t>;

// The four activation bytes of one group as two pairs of words, (a0, a2) and (a1, a3), in every 32-bit lane: the
// operands that meet the even and the odd bytes of each weight word.
struct GroupOperand {
  Vector<int16_t> even, odd;

  static GroupOperand of(uint32_t bytes) {
    const uint32_t even = bytes & 0x00FF00FF, odd = bytes >> 8 & 0x00FF00FF;
    return {simd::bit_cast<int16_t>(simd::splat<uint32_t>(even)), simd::bit_cast<int16_t>(simd::splat<uint32_t>(odd))};
  }
};

uint32_t group_bytes(const uint8_t* from) {
  uint32_t word;
  std::memcpy(&word, from, sizeof(word));
  return word;
}

// The last 1 to 3 positions, with zeros after them, read without passing the row's end.
uint32_t partial_group_bytes(const uint8_t* from, size_t count) {
  uint8_t bytes[4] = {};
  std::memcpy(bytes, from, count);
  return group_bytes(bytes);
}

// Adds the two word products of every lane; the sums of pairs stay well inside 32 bits.
HWY_INLINE Vector<int32_t> add_products(Vector<int32_t> sum, Vector<int16_t> weights, Vector<int16_t> activations) {
  return simd::dot_s16(sum, weights, activations);
}

// Weight bytes as words: the even and the odd byte of every word, sign extended for signed weights. Where the byte
// dot product is exact, signed weights never take this road.
[[maybe_unused]] HWY_INLINE void halves(const int8_t* from, Vector<int16_t>& even, Vector<int16_t>& odd) {
  const auto words = simd::LoadU(Tag<int16_t>(), reinterpret_cast<const int16_t*>(from));
  even = simd::ShiftRight<8>(simd::ShiftLeft<8>(words));
  odd = simd::ShiftRight<8>(words);
}

HWY_INLINE void halves(const uint8_t* from, Vector<int16_t>& even, Vector<int16_t>& odd) {
  const auto words = simd::LoadU(Tag<uint16_t>(), reinterpret_cast<const uint16_t*>(from));
  even = simd::bit_cast<int16_t>(words & simd::splat<uint16_t>(0x00FF));
  odd = simd::bit_cast<int16_t>(simd::ShiftRight<8>(words));
}

// Stores the first `columns` of a chunk's sums, from column `first` of the row.
HWY_INLINE void store_sums(Vector<int32_t> sums, int32_t* row, size_t first, size_t columns) {
  if (first + simd::kLanes<int32_t> <= columns) {
    simd::StoreU(sums, Tag<int32_t>(), row + first);
  } else if (first < columns) {
    int32_t lanes[simd::kLanes<int32_t>];
    simd::StoreU(sums, Tag<int32_t>(), lanes);
    std::memcpy(row + first, lanes, (columns - first) * sizeof(int32_t));
  }
}

// kRows activation rows at once, so that each weight vector is widened once for all of them. Each row starts its
// sums at ws plus its own constant; `depth` positions are read, a partial last group padded with zeros.
template <size_t kRows, typename Weight>
void rows_of(int32_t* out, const uint8_t* a, const Weight* w, const int32_t* ws, size_t chunks, size_t depth,
             const uint32_t* constants, size_t columns, const MatmulRows& rows) {
  const size_t groups = (depth + 3) / 4, whole = depth / 4;
  for (size_t chunk = 0; chunk < chunks; ++chunk) {
    Vector<int32_t> sums[kRows][kVectors];
    for (size_t v = 0; v < kVectors; ++v) {
      const auto start = simd::LoadU(Tag<int32_t>(), ws + chunk * kMatmulChunk + v * simd::kLanes<int32_t>);
      for (size_t r = 0; r < kRows; ++r) sums[r][v] = start + simd::splat<int32_t>(static_cast<int32_t>(constants[r]));
    }
    const Weight* weights = w + chunk * groups * kMatmulGroupBytes;
    for (size_t g = 0; g < groups; ++g, weights += kMatmulGroupBytes) {
      uint32_t bytes[kRows];
      for (size_t r = 0; r < kRows; ++r) {
        const uint8_t* row = a + r * rows.a_stride + 4 * g;
        bytes[r] = g < whole ? group_bytes(row) : partial_group_bytes(row, depth - 4 * g);
      }
      if constexpr (kExactByteDots && std::is_same_v<Weight, int8_t>) {
        Vector<uint8_t> activations[kRows];
        for (size_t r = 0; r < kRows; ++r) activations[r] = simd::bit_cast<uint8_t>(simd::splat<uint32_t>(bytes[r]));
        for (size_t v = 0; v < kVectors; ++v) {
          const auto column_bytes = simd::LoadU(Tag<int8_t>(), weights + v * 4 * simd::kLanes<int32_t>);
          for (size_t r = 0; r < kRows; ++r) sums[r][v] = simd::dot_u8_s8(sums[r][v], activations[r], column_bytes);
        }
      } else {
        GroupOperand operands[kRows];
        for (size_t r = 0; r < kRows; ++r) operands[r] = GroupOperand::of(bytes[r]);
        for (size_t v = 0; v < kVectors; ++v) {
          Vector<int16_t> even, odd;
          halves(weights + v * 4 * simd::kLanes<int32_t>, even, odd);
          for (size_t r = 0; r < kRows; ++r) {
            sums[r][v] = add_products(add_products(sums[r][v], even, operands[r].even), odd, operands[r].odd);
          }
        }
      }
    }
    for (size_t r = 0; r < kRows; ++r) {
      for (size_t v = 0; v < kVectors; ++v) {
        store_sums(sums[r][v], out + r * rows.out_stride, chunk * kMatmulChunk + v * simd::kLanes<int32_t>, columns);
      }
    }
  }
}

// Four rows at a time, then one.
template <typename Weight>
void all_rows(int32_t* out, const uint8_t* a, const Weight* w, const int32_t* ws, size_t chunks, size_t depth,
              const uint32_t* constants, size_t columns, const MatmulRows& rows) {
  constexpr size_t kBatch = 4;
  size_t r = 0;
  for (; r + kBatch <= rows.count; r += kBatch) {
    rows_of<kBatch>(out + r * rows.out_stride, a + r * rows.a_stride, w, ws, chunks, depth, constants + r, columns,
                    rows);
  }
  for (; r < rows.count; ++r) {
    rows_of<1>(out + r * rows.out_stride, a + r * rows.a_stride, w, ws, chunks, depth, constants + r, columns, rows);
  }
}

// With 32 vector registers, a block of rows meets two neighbouring chunks at once in byte dot products: each weight
// vector, loaded once, serves every row of the block, and each activation word, broadcast straight from memory, serves
// both chunks. The block's 24 sums are enough independent chains to keep both multipliers busy.
constexpr bool kBlockedByteDots = kExactByteDots && kVectors == 2;
constexpr size_t kBlockRows = 6, kBlockChunks = 2;

// Rows whose constants are formed together before their blocks walk the chunks; the weights of a chunk pair then stay
// in cache for all of them.
constexpr size_t kBandRows = 96;

// Unsigned weights with their top bit flipped are the signed bytes w - 128, which the byte dot product takes as they
// lie; each row's constant makes up 128 times the sum of its activations.
constexpr uint32_t kFlippedWeightBias = 128;

template <typename Weight>
HWY_INLINE Vector<int8_t> dot_weights(const Weight* from) {
  if constexpr (std::is_same_v<Weight, uint8_t>) {
    return simd::bit_cast<int8_t>(simd::LoadU(Tag<uint8_t>(), from) ^ simd::splat<uint8_t>(0x80));
  } else {
    return simd::LoadU(Tag<int8_t>(), from);
  }
}

// One group of every chunk of a block: each weight vector meets the activation word of every row.
template <size_t kRows, size_t kSums, typename Weight>
HWY_INLINE void add_group(Vector<int32_t> (&sums)[kRows][kSums], const Vector<uint8_t> (&activations)[kRows],
                          const Weight* group, size_t chunk_bytes) {
#pragma GCC unroll 24
  for (size_t s = 0; s < kSums; ++s) {
    const auto column_bytes =
        dot_weights(group + s / kVectors * chunk_bytes + s % kVectors * 4 * simd::kLanes<int32_t>);
#pragma GCC unroll 24
    for (size_t r = 0; r < kRows; ++r) sums[r][s] = simd::dot_u8_s8(sums[r][s], activations[r], column_bytes);
  }
}

// kRows rows against kChunks chunks that follow one another from `first_chunk`; each row starts its sums at ws plus
// its own constant, and stores the sums of its first `columns` columns. The loops over the block's sums are unrolled
// in full, so that the sums live in registers.
template <size_t kRows, size_t kChunks, typename Weight>
void byte_dot_block(int32_t* out, const uint8_t* a, const Weight* w, const int32_t* ws, size_t first_chunk,
                    size_t depth, const uint32_t* constants, size_t columns, const MatmulRows& rows) {
  constexpr size_t kSums = kChunks * kVectors;
  const size_t groups = (depth + 3) / 4, whole = depth / 4, chunk_bytes = groups * kMatmulGroupBytes;
  const Weight* weights = w + first_chunk * chunk_bytes;
  Vector<int32_t> sums[kRows][kSums];
#pragma GCC unroll 24
  for (size_t s = 0; s < kSums; ++s) {
    const auto start = simd::LoadU(Tag<int32_t>(), ws + first_chunk * kMatmulChunk + s * simd::kLanes<int32_t>);
#pragma GCC unroll 24
    for (size_t r = 0; r < kRows; ++r) sums[r][s] = start + simd::splat<int32_t>(static_cast<int32_t>(constants[r]));
  }
  for (size_t g = 0; g < whole; ++g) {
    Vector<uint8_t> activations[kRows];
#pragma GCC unroll 24
    for (size_t r = 0; r < kRows; ++r) activations[r] = simd::splat_word(a + r * rows.a_stride + 4 * g);
    add_group(sums, activations, weights + g * kMatmulGroupBytes, chunk_bytes);
  }
  if (whole < groups) {
    Vector<uint8_t> activations[kRows];
#pragma GCC unroll 24
    for (size_t r = 0; r < kRows; ++r) {
      const uint32_t bytes = partial_group_bytes(a + r * rows.a_stride + 4 * whole, depth - 4 * whole);
      activations[r] = simd::bit_cast<uint8_t>(simd::splat<uint32_t>(bytes));
    }
    add_group(sums, activations, weights + whole * kMatmulGroupBytes, chunk_bytes);
  }
#pragma GCC unroll 24
  for (size_t r = 0; r < kRows; ++r) {
#pragma GCC unroll 24
    for (size_t s = 0; s < kSums; ++s) {
      store_sums(sums[r][s], out + r * rows.out_stride, first_chunk * kMatmulChunk + s * simd::kLanes<int32_t>,
                 columns);
    }
  }
}

template <typename Weight>
using ByteDotBlock = void (*)(int32_t*, const uint8_t*, const Weight*, const int32_t*, size_t, size_t, const uint32_t*,
                              size_t, const MatmulRows&);

// The blocks of kChunks chunks for 1 to kBlockRows rows.
template <size_t kChunks, typename Weight, size_t... kRows>
constexpr std::array<ByteDotBlock<Weight>, sizeof...(kRows)> blocks_of(std::index_sequence<kRows...>) {
  return {&byte_dot_block<kRows + 1, kChunks, Weight>...};
}

// Up to kBandRows rows, chunk pair by chunk pair, and in each pair block by block of rows.
template <typename Weight>
void byte_dot_band(int32_t* out, const uint8_t* a, const Weight* w, const int32_t* ws, size_t chunks, size_t depth,
                   const uint32_t* constants, size_t columns, const MatmulRows& rows) {
  static constexpr auto kPairs = blocks_of<kBlockChunks, Weight>(std::make_index_sequence<kBlockRows>());
  static constexpr auto kSingles = blocks_of<1, Weight>(std::make_index_sequence<kBlockRows>());
  for (size_t chunk = 0; chunk < chunks; chunk += kBlockChunks) {
    const auto& blocks = chunk + kBlockChunks <= chunks ? kPairs : kSingles;
    for (size_t r = 0; r < rows.count; r += kBlockRows) {
      const size_t count = std::min(kBlockRows, rows.count - r);
      blocks[count - 1](out + r * rows.out_stride, a + r * rows.a_stride, w, ws, chunk, depth, constants + r, columns,
                        rows);
    }
  }
}

// K * a_zero * w_zero less (w_zero - bias) times the sum of the row's activations, modulo 2^32: the part of every sum
// that no column changes, where the kernel reads each weight code as its value less `bias`.
uint32_t unsigned_constant(const uint8_t* a, size_t depth, int32_t w_zero, int32_t a_zero, uint32_t bias) {
  uint32_t activation_sum = 0;
  for (size_t k = 0; k < depth; ++k) activation_sum += a[k];
  return static_cast<uint32_t>(depth) * static_cast<uint32_t>(a_zero) * static_cast<uint32_t>(w_zero) -
         (static_cast<uint32_t>(w_zero) - bias) * activation_sum;
}

// Band by band of rows, each with the constants that `constant_of(row)` answers.
template <typename Weight, typename ConstantOf>
void byte_dot_rows(int32_t* out, const uint8_t* a, const Weight* w, const int32_t* ws, size_t chunks, size_t depth,
                   size_t columns, const MatmulRows& rows, const ConstantOf& constant_of) {
  for (size_t first = 0; first < rows.count; first += kBandRows) {
    const MatmulRows band{std::min(kBandRows, rows.count - first), rows.a_stride, rows.out_stride};
    uint32_t constants[kBandRows];
    for (size_t r = 0; r < band.count; ++r) constants[r] = constant_of(a + (first + r) * rows.a_stride);
    byte_dot_band(out + first * rows.out_stride, a + first * rows.a_stride, w, ws, chunks, depth, constants, columns,
                  band);
  }
}

}  // namespace

void matmul_qu8xqi8_32_rows(int32_t* out, const uint8_t* a, const int8_t* w, const int32_t* ws, size_t chunks,
                            size_t groups, MatmulRows rows) {
  // Signed weights are symmetric: no constant, and whole groups only.
  if constexpr (kBlockedByteDots) {
    byte_dot_rows(out, a, w, ws, chunks, 4 * groups, chunks * kMatmulChunk, rows, [](const uint8_t*) { return 0u; });
    return;
  }
  const uint32_t none[4] = {};
  for (size_t r = 0; r < rows.count; r += 4) {
    const MatmulRows part{std::min<size_t>(4, rows.count - r), rows.a_stride, rows.out_stride};
    all_rows(out + r * rows.out_stride, a + r * rows.a_stride, w, ws, chunks, 4 * groups, none, chunks * kMatmulChunk,
             part);
  }
}

void matmul_qu8xqi8_32(int32_t* out, const uint8_t* a, const int8_t* w, const int32_t* ws, size_t chunks,
                       size_t full_blocks, size_t remaining_groups) {
  matmul_qu8xqi8_32_rows(out, a, w, ws, chunks, 32 * full_blocks + remaining_groups, {1, 0, 0});
}

void matmul_qu8xqu8_32(int32_t* out, const uint8_t* a, const uint8_t* w, const int32_t* ws, int32_t w_zero,
                       int32_t a_zero, size_t depth, size_t chunks) {
  matmul_qu8xqu8_32_columns(out, a, w, ws, w_zero, a_zero, depth, chunks, chunks * kMatmulChunk);
}

void matmul_qu8xqu8_32_columns(int32_t* out, const uint8_t* a, const uint8_t* w, const int32_t* ws, int32_t w_zero,
                               int32_t a_zero, size_t depth, size_t chunks, size_t columns) {
  matmul_qu8xqu8_32_rows(out, a, w, ws, w_zero, a_zero, depth, chunks, columns, {1, 0, 0});
}

void matmul_qu8xqu8_32_rows(int32_t* out, const uint8_t* a, const uint8_t* w, const int32_t* ws, int32_t w_zero,
                            int32_t a_zero, size_t depth, size_t chunks, size_t columns, MatmulRows rows) {
  if constexpr (kBlockedByteDots) {
    byte_dot_rows(out, a, w, ws, chunks, depth, columns, rows, [=](const uint8_t* row) {
      return unsigned_constant(row, depth, w_zero, a_zero, kFlippedWeightBias);
    });
    return;
  }
  for (size_t r = 0; r < rows.count; r += 4) {
    const MatmulRows part{std::min<size_t>(4, rows.count - r), rows.a_stride, rows.out_stride};
    uint32_t constants[4];
    for (size_t i = 0; i < part.count; ++i) {
      constants[i] = unsigned_constant(a + (r + i) * rows.a_stride, depth, w_zero, a_zero, 0);
    }
    all_rows(out + r * rows.out_stride, a + r * rows.a_stride, w, ws, chunks, depth, constants, columns, part);
  }
}

void matmul_qu16xqu8_64(int32_t* out, const uint16_t* a, const uint8_t* w, const int32_t* ws, size_t chunks,
                        size_t depth, int32_t w_zero, int32_t a_zero) {
  const size_t groups = (depth + 3) / 4;
  uint64_t activation_sum = 0;
  for (size_t k = 0; k < depth; ++k) activation_sum += a[k];
  // Modulo 2^64, as the DSP's carries form it.
  const uint64_t constant = static_cast<uint64_t>(depth) * static_cast<uint64_t>(int64_t{a_zero} * w_zero) -
                            static_cast<uint64_t>(int64_t{w_zero}) * activation_sum;
  for (size_t chunk = 0; chunk < chunks; ++chunk) {
    const int32_t* term = ws + chunk * 2 * kMatmulChunk;
    int32_t* result = out + chunk * 2 * kMatmulChunk;
    uint64_t sums[kMatmulChunk];
    for (uint64_t& sum : sums) sum = 0;
    const uint8_t* weights = w + chunk * groups * kMatmulGroupBytes;
    for (size_t k = 0; k < depth; ++k) {
      const uint8_t* column = weights + k / 4 * kMatmulGroupBytes + k % 4;
      const uint64_t value = a[k];
      for (size_t j = 0; j < kMatmulChunk; ++j) sums[j] += value * column[4 * j];
    }
    for (size_t j = 0; j < kMatmulChunk; ++j)
      set_split_word(result, j,
                     static_cast<int64_t>(static_cast<uint64_t>(split_word_at(term, j)) + constant + sums[j]));
  }
}

namespace {

// Codes that lie in their type's range, narrowed by dropping the upper bits of their lanes.
template <typename Code>
HWY_INLINE void store_codes(Vector<int32_t> codes, Code* to) {
  using Unsigned = std::make_unsigned_t<Code>;
  const simd::Rebind<Unsigned, Tag<int32_t>> narrow;
  simd::StoreU(simd::keep_low_bits(narrow, simd::bit_cast<uint32_t>(codes)), narrow, reinterpret_cast<Unsigned*>(to));
}

// An accumulator shifted left with saturation. Any count from 31 up takes every value but 0 out of range, so 31
// stands for them all.
HWY_INLINE Vector<int32_t> shifted_left(Vector<int32_t> x, int shift) {
  return simd::saturating_shift_left(x, std::min(shift, 31));
}

// rescale_accumulators in fewer steps, where its parameters allow; answers false, having written nothing, where they
// do not. With a multiplier other than -1 no product saturates; and where [low, high] less the offset fits 32 bits,
// limiting the product to that range before the offset is added gives the code that limiting the saturated sum gives.
// Codes within their type's range then narrow by dropping their upper bits.
template <typename Code>
bool rescale_by_limits(Code* out, const int32_t* in, size_t count, int shift, int32_t multiplier, int32_t offset,
                       int32_t low, int32_t high) {
  const int64_t low_before = int64_t{low} - offset, high_before = int64_t{high} - offset;
  const auto fits = [](int64_t value) { return value == static_cast<int32_t>(value); };
  const bool in_range = hwy::LimitsMin<Code>() <= low && low <= high && high <= hwy::LimitsMax<Code>();
  if (multiplier == hwy::LimitsMin<int32_t>() || !in_range || !fits(low_before) || !fits(high_before)) return false;
  const auto m = simd::splat<int32_t>(multiplier), added = simd::splat<int32_t>(offset);
  const auto rescale = [=](Vector<int32_t> x) {
    const auto product = simd::rounding_q31_multiply_unsaturated(shifted_left(x, shift), m);
    return simd::clamp(product, static_cast<int32_t>(low_before), static_cast<int32_t>(high_before)) + added;
  };
  constexpr size_t kLanes = simd::kLanes<int32_t>;
  size_t done = 0;
  for (; done + kLanes <= count; done += kLanes)
    store_codes(rescale(simd::LoadU(Tag<int32_t>(), in + done)), out + done);
  if (done < count) {
    Code codes[kLanes];
    store_codes(rescale(simd::load_first_as<int32_t>(in + done, count - done)), codes);
    std::memcpy(out + done, codes, (count - done) * sizeof(Code));
  }
  return true;
}

}  // namespace

template <typename Code>
void rescale_accumulators(Code* out, const int32_t* in, size_t count, int shift, int32_t multiplier, int32_t offset,
                          int32_t low, int32_t high) {
  if (rescale_by_limits(out, in, count, shift, multiplier, offset, low, high)) return;
  const auto m = simd::splat<int32_t>(multiplier), added = simd::splat<int32_t>(offset);
  const auto rescale = [=](Vector<int32_t> x) {
    return simd::clamp(simd::saturating_add(simd::rounding_q31_multiply(shifted_left(x, shift), m), added), low, high);
  };
  simd::transform<int32_t>(count, rescale, out, in);
}

template void rescale_accumulators(uint8_t*, const int32_t*, size_t, int, int32_t, int32_t, int32_t, int32_t);
template void rescale_accumulators(int16_t*, const int32_t*, size_t, int, int32_t, int32_t, int32_t, int32_t);
template void rescale_accumulators(uint16_t*, const int32_t*, size_t, int, int32_t, int32_t, int32_t, int32_t);

}  // namespace kivra
