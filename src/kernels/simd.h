// Vectors: Highway, for the one instruction set that the library is built for, and what it lacks.
//
// Every Highway operation is visible as simd::Min, simd::IfThenElse and so on, beside the usual operators. What this
// header adds is in snake_case. A loop picks one lane type to compute in, loads narrower elements widened to it, and
// stores its results saturated to the element type of the output:
//
//   const auto codes = simd::load_as<int16_t>(bytes + i);
//   simd::store_as(codes * gain + offset, out + i);
//
// Vectors hold 16 to 64 bytes, so 32 lanes of 16 bits or more are always a whole number of them. Include this header
// from source files only: it is slow to compile.
#pragma once

// Code that only calls the library is built for a baseline instruction set, not the tree's; vectors stepped through
// there would be the baseline's, and a test of them would test other code than the library runs.
#ifdef VREK_BASELINE_CALLER
#error "built for the baseline instruction set: mark the test SIMD in its CMakeLists.txt"
#endif

#include <hwy/highway.h>

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/float16.h"

namespace kivra::simd {

using namespace hwy::HWY_NAMESPACE;

template <typename Lane>
using Tag = ScalableTag<Lane>;

template <typename Lane>
using Vector = Vec<Tag<Lane>>;

template <typename V>
using LaneOf = TFromV<V>;

template <typename Lane>
inline constexpr size_t kLanes = MaxLanes(Tag<Lane>());

template <typename Lane>
HWY_INLINE Vector<Lane> splat(std::type_identity_t<Lane> value) {
  return Set(Tag<Lane>(), value);
}

// `value` in every lane of a vector of the same type as the first argument.
template <typename V>
HWY_INLINE V splat_like(V, LaneOf<V> value) {
  return Set(DFromV<V>(), value);
}

// The sum of all lanes, modulo 2^32. On 512-bit vectors the library's reduction ends in additions of signed ints,
// which may not overflow; the halves are added as vectors first, and the narrower reduction stays in vectors.
HWY_INLINE uint32_t wrapping_sum(Vector<uint32_t> v) {
#if HWY_TARGET <= HWY_AVX3
  const Half<Tag<uint32_t>> half;
  return GetLane(SumOfLanes(half, LowerHalf(half, v) + UpperHalf(half, v)));
#else
  return GetLane(SumOfLanes(Tag<uint32_t>(), v));
#endif
}

// `even` in lanes 0, 2, 4... and `odd` in the others.
template <typename Lane>
HWY_INLINE Vector<Lane> alternate(std::type_identity_t<Lane> even, std::type_identity_t<Lane> odd) {
  return OddEven(splat<Lane>(odd), splat<Lane>(even));
}

// The same bits, seen as lanes of another type.
template <typename Lane, typename V>
HWY_INLINE auto bit_cast(V v) {
  return BitCast(Repartition<Lane, DFromV<V>>(), v);
}

// The indices of a byte permute that keeps the low kTo bytes of every kFrom of a vector of kBytes, side by side.
template <size_t kFrom, size_t kTo, size_t kBytes>
constexpr std::array<uint8_t, kBytes> low_byte_picks() {
  std::array<uint8_t, kBytes> picks = {};
  for (size_t byte = 0; byte < kBytes / kFrom * kTo; ++byte) {
    picks[byte] = static_cast<uint8_t>(byte / kTo * kFrom + byte % kTo);
  }
  return picks;
}

// The first kBytes bytes of a vector of bytes, as a vector of that many.
template <size_t kBytes, typename V>
HWY_INLINE auto lowest_bytes(V bytes) {
  if constexpr (MaxLanes(DFromV<V>()) == kBytes) {
    return bytes;
  } else {
    return lowest_bytes<kBytes>(LowerHalf(bytes));
  }
}

// The low bits of every lane, in as many lanes of the narrower unsigned type of `narrow`. Narrowing goes through here,
// not through Highway's TruncateTo: on AVX3_DL the Highway that the tree is built with narrows 32-bit lanes to bytes
// with a permute of words, and narrows every 256-bit vector with the data and the indices of its byte permute swapped.
// On that target every vector of 32 or 64 bytes is narrowed by one byte permute of its own; every other target and
// width takes Highway's form, which is sound there.
template <typename DN, typename V>
HWY_INLINE VFromD<DN> keep_low_bits(DN narrow, V v) {
  using From = LaneOf<V>;
  using To = TFromD<DN>;
  static_assert(std::is_unsigned_v<From> && std::is_unsigned_v<To> && sizeof(To) < sizeof(From));
  static_assert(MaxLanes(DN()) == MaxLanes(DFromV<V>()), "a narrow lane for every lane");
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3_DL
  constexpr size_t kBytes = sizeof(From) * MaxLanes(DFromV<V>());
  if constexpr (kBytes >= 32) {
    const Repartition<uint8_t, DFromV<V>> bytes;
    alignas(64) static constexpr std::array<uint8_t, kBytes> kPicks =
        low_byte_picks<sizeof(From), sizeof(To), kBytes>();
    const auto picks = Load(bytes, kPicks.data());
    VFromD<decltype(bytes)> picked;
    if constexpr (kBytes == 64) {
      picked.raw = _mm512_permutexvar_epi8(picks.raw, BitCast(bytes, v).raw);
    } else {
      picked.raw = _mm256_permutexvar_epi8(picks.raw, BitCast(bytes, v).raw);
    }
    return BitCast(narrow, lowest_bytes<sizeof(To) * MaxLanes(DN())>(picked));
  }
#endif
  return TruncateTo(narrow, v);
}

// Limits every lane to [low, high]. Where the bounds cross, `high` wins.
template <typename V>
HWY_INLINE V clamp(V v, LaneOf<V> low, LaneOf<V> high) {
  return Min(Max(v, splat_like(v, low)), splat_like(v, high));
}

// ---- Floats

// a * b + c with one rounding. Highway's MulAdd rounds twice on CPUs that lack the instruction.
HWY_INLINE Vector<float> fma(Vector<float> a, Vector<float> b, Vector<float> c) {
#if HWY_NATIVE_FMA
  return MulAdd(a, b, c);
#else
  for (size_t i = 0; i < kLanes<float>; ++i) {
    c = InsertLane(c, i, std::fma(ExtractLane(a, i), ExtractLane(b, i), ExtractLane(c, i)));
  }
  return c;
#endif
}

// a + b with the bits of the addition, a NaN in a winning over one in b as the add instruction has it. With AVX2 the
// sum is taken as a * 1 + b: the product is exact, so the one rounding is the addition's, and the fused step runs on
// the multiplying units, beside the float16 conversions that share the adding ones.
HWY_INLINE Vector<float> add_on_multiplier(Vector<float> a, Vector<float> b) {
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  return Vector<float>{_mm256_fmadd_ps(a.raw, _mm256_set1_ps(1.0f), b.raw)};
#else
  return a + b;
#endif
}

HWY_INLINE Vector<float> to_float(Vector<int32_t> v) { return ConvertTo(Tag<float>(), v); }

// Conversions that saturate and turn a NaN into -1, as truncate_to and round_to do for scalars.
HWY_INLINE Vector<int32_t> truncate_to_int32(Vector<float> v) {
  return ConvertTo(Tag<int32_t>(), v) | bit_cast<int32_t>(VecFromMask(Tag<float>(), IsNaN(v)));
}

// Truncation of floats that the caller knows to lie inside the range of int32, with no fixing up of the rest.
HWY_INLINE Vector<int32_t> truncate_in_range(Vector<float> v) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  return Vector<int32_t>{_mm512_cvttps_epi32(v.raw)};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  return Vector<int32_t>{_mm256_cvttps_epi32(v.raw)};
#else
  return ConvertTo(Tag<int32_t>(), v);
#endif
}

HWY_INLINE Vector<int32_t> round_to_int32(Vector<float> v) {
  return NearestInt(v) | bit_cast<int32_t>(VecFromMask(Tag<float>(), IsNaN(v)));
}

// As many 16-bit words as a vector has floats.
using HalfWordTag = Rebind<uint16_t, Tag<float>>;
using HalfWords = Vec<HalfWordTag>;

// Without the conversion instructions Highway neither rounds float16 nor knows its infinities. Every NaN narrows to
// the one quiet NaN 0x7E00, as Float16 does: which NaN an addition passes on depends on how the compiler ordered its
// operands, so no payload that arithmetic hands over is kept.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2

HWY_INLINE Vector<float> widen_float16(HalfWords words) {
  return PromoteTo(Tag<float>(), BitCast(Rebind<hwy::float16_t, Tag<float>>(), words));
}

HWY_INLINE HalfWords narrow_to_float16(Vector<float> v) {
  const auto quiet_nan = bit_cast<float>(splat<uint32_t>(0x7FC00000));
  return BitCast(HalfWordTag(), DemoteTo(Rebind<hwy::float16_t, Tag<float>>(), IfThenElse(IsNaN(v), quiet_nan, v)));
}

#else

HWY_INLINE Vector<float> widen_float16(HalfWords words) {
  const auto bits = PromoteTo(Tag<int32_t>(), words);
  const auto magnitude = bits & splat<int32_t>(0x7FFF);
  const auto top_exponent = IfThenElseZero(magnitude > splat<int32_t>(0x7BFF), splat<int32_t>(0x38000));
  const auto unscaled = ShiftLeft<13>(magnitude + top_exponent) | ShiftLeft<16>(bits ^ magnitude);
  return bit_cast<float>(unscaled) * splat<float>(0x1p112f);
}

HWY_INLINE HalfWords narrow_to_float16(Vector<float> v) {
  const auto word = splat<int32_t>;
  const auto magnitude = bit_cast<int32_t>(Abs(v));
  const auto kept = ShiftRight<13>(magnitude);
  const auto rounded = Min(magnitude, word(0x47800000)) + word(0xFFF) + (kept & word(1));
  const auto normal = ShiftRight<13>(rounded) - word(0x1C000);
  // Beside one half, a float's last place is worth exactly the smallest float16.
  const auto subnormal = bit_cast<int32_t>(Abs(v) + splat<float>(0.5f)) - word(0x3F000000);
  const auto number = IfThenElse(magnitude < word(0x38800000), subnormal, normal);
  const auto signed_number = number | (ShiftRight<16>(bit_cast<int32_t>(v)) & word(0x8000));
  return DemoteTo(HalfWordTag(), IfThenElse(magnitude > word(0x7F800000), word(0x7E00), signed_number));
}

#endif

// The nearest float16 of every lane, for steps that round in the middle of a computation.
HWY_INLINE Vector<float> round_to_float16(Vector<float> v) { return widen_float16(narrow_to_float16(v)); }

HWY_INLINE Vector<float> widen_bfloat16(HalfWords words) {
  return bit_cast<float>(ShiftLeft<16>(PromoteTo(Tag<uint32_t>(), words)));
}

HWY_INLINE HalfWords narrow_to_bfloat16(Vector<float> v) {
  const auto word = splat<uint32_t>;
  const auto bits = bit_cast<uint32_t>(v);
  const auto rounded = ShiftRight<16>(bits + word(0x7FFF) + (ShiftRight<16>(bits) & word(1)));
  const auto payload_is_cut = (bits & word(0x7F80FFFF)) > word(0x7F800000);
  return keep_low_bits(HalfWordTag(), IfThenElse(payload_is_cut, word(0x7FA0), rounded));
}

// ---- Loads and stores, at any alignment

// Loads kLanes<Lane> elements and converts each to `Lane`, which is at least as wide. Between integers of one width
// the bits are kept. Float16 and BFloat16 load as float, or as their bit patterns into 16-bit integer lanes.
template <typename Lane, typename Element>
HWY_INLINE Vector<Lane> load_as(const Element* from) {
  if constexpr (std::is_same_v<Element, Lane>) {
    return LoadU(Tag<Lane>(), from);
  } else if constexpr (HalfFloat<Element> && std::integral<Lane>) {
    static_assert(sizeof(Lane) == sizeof(Element), "bit patterns load into lanes of their own width");
    return bit_cast<Lane>(LoadU(Tag<uint16_t>(), reinterpret_cast<const uint16_t*>(from)));
  } else if constexpr (std::is_same_v<Element, Float16>) {
    return widen_float16(LoadU(HalfWordTag(), reinterpret_cast<const uint16_t*>(from)));
  } else if constexpr (std::is_same_v<Element, BFloat16>) {
    return widen_bfloat16(LoadU(HalfWordTag(), reinterpret_cast<const uint16_t*>(from)));
  } else if constexpr (std::is_same_v<Lane, float>) {
    return to_float(load_as<int32_t>(from));
  } else if constexpr (sizeof(Element) == sizeof(Lane)) {
    static_assert(std::integral<Element>);
    return bit_cast<Lane>(LoadU(Tag<Element>(), from));
  } else {
    return bit_cast<Lane>(PromoteTo(Tag<std::make_signed_t<Lane>>(), LoadU(Rebind<Element, Tag<Lane>>(), from)));
  }
}

template <typename Lane>
HWY_INLINE Vector<Lane> load(const Lane* from) {
  return load_as<Lane>(from);
}

// Stores every lane as one element. Integers saturate to a narrower element and keep their bits in one of the same
// width, also as the bit patterns of Float16 and BFloat16; floats round to the nearest Float16 or BFloat16.
template <typename V, typename Element>
HWY_INLINE void store_as(V v, Element* to) {
  using Lane = LaneOf<V>;
  if constexpr (HalfFloat<Element> && std::integral<Lane>) {
    static_assert(sizeof(Lane) == sizeof(Element), "bit patterns are stored from lanes of their own width");
    StoreU(bit_cast<uint16_t>(v), Tag<uint16_t>(), reinterpret_cast<uint16_t*>(to));
  } else if constexpr (std::is_same_v<Element, Float16>) {
    StoreU(narrow_to_float16(v), HalfWordTag(), reinterpret_cast<uint16_t*>(to));
  } else if constexpr (std::is_same_v<Element, BFloat16>) {
    StoreU(narrow_to_bfloat16(v), HalfWordTag(), reinterpret_cast<uint16_t*>(to));
  } else if constexpr (sizeof(Element) == sizeof(Lane)) {
    static_assert(std::integral<Element> == std::integral<Lane>, "say how floats are to be rounded");
    StoreU(bit_cast<Element>(v), Rebind<Element, DFromV<V>>(), to);
  } else if constexpr (std::is_unsigned_v<Lane>) {
    store_as(bit_cast<std::make_signed_t<Lane>>(Min(v, splat_like(v, hwy::LimitsMax<Element>()))), to);
  } else if constexpr (sizeof(Lane) == 4 && sizeof(Element) == 1) {
    // Highway's single step turns values of 32768 or more into an unsigned 0.
    store_as(DemoteTo(Rebind<int16_t, DFromV<V>>(), v), to);
  } else {
    const Rebind<Element, DFromV<V>> narrow;
    StoreU(DemoteTo(narrow, v), narrow, to);
  }
}

// The same for the first `count` elements, at most a vector's. No other memory is touched; the other lanes load as 0.
template <typename Lane, typename Element>
HWY_INLINE Vector<Lane> load_first_as(const Element* from, size_t count) {
  alignas(HWY_MAX_BYTES) std::byte staged[kLanes<Lane> * sizeof(Element)] = {};
  std::memcpy(staged, from, count * sizeof(Element));
  return load_as<Lane>(reinterpret_cast<const Element*>(staged));
}

template <typename V, typename Element>
HWY_INLINE void store_first_as(V v, Element* to, size_t count) {
  alignas(HWY_MAX_BYTES) std::byte staged[MaxLanes(DFromV<V>()) * sizeof(Element)];
  store_as(v, reinterpret_cast<Element*>(staged));
  std::memcpy(static_cast<void*>(to), staged, count * sizeof(Element));
}

// out[i] = function(in[i]...) for `count` elements, a vector of `Lane` at a time. `out` may be one of the inputs.
// Lane 0 always holds an element with an even index.
template <typename Lane, typename Function, typename Out, typename... In>
HWY_INLINE void transform(size_t count, Function function, Out* out, const In*... in) {
  size_t done = 0;
  for (; done + kLanes<Lane> <= count; done += kLanes<Lane>) {
    store_as(function(load_as<Lane>(in + done)...), out + done);
  }
  if (const size_t rest = count - done) {
    store_first_as(function(load_first_as<Lane>(in + done, rest)...), out + done, rest);
  }
}

// ---- Bytes in pairs. The lower and upper halves meant here are those of every 16 bytes.

HWY_INLINE Vector<uint8_t> zip_lower(Vector<uint8_t> a, Vector<uint8_t> b) {
  return InterleaveLower(Tag<uint8_t>(), a, b);
}

HWY_INLINE Vector<uint8_t> zip_upper(Vector<uint8_t> a, Vector<uint8_t> b) {
  return InterleaveUpper(Tag<uint8_t>(), a, b);
}

// Saturates what was computed from the lower and the upper pairs, and restores the order that the bytes had.
HWY_INLINE Vector<uint8_t> narrow_halves(Vector<int16_t> lower, Vector<int16_t> upper) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  return {_mm512_packus_epi16(lower.raw, upper.raw)};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  return {_mm256_packus_epi16(lower.raw, upper.raw)};
#else
  static_assert(kLanes<uint8_t> == 16);
  const Half<Tag<uint8_t>> half;
  return Combine(Tag<uint8_t>(), DemoteTo(half, upper), DemoteTo(half, lower));
#endif
}

// The sum of the two products of the unsigned and the signed bytes in every 16-bit lane. The sum must fit the lane.
HWY_INLINE Vector<int16_t> dot_pairs_u8_s8(Vector<uint8_t> a, Vector<int8_t> b) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  return {_mm512_maddubs_epi16(a.raw, b.raw)};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  return {_mm256_maddubs_epi16(a.raw, b.raw)};
#else
  const auto a_pairs = bit_cast<uint16_t>(a);
  const auto b_pairs = bit_cast<int16_t>(b);
  return bit_cast<int16_t>(a_pairs & splat<uint16_t>(0x00FF)) * ShiftRight<8>(ShiftLeft<8>(b_pairs)) +
         bit_cast<int16_t>(ShiftRight<8>(a_pairs)) * ShiftRight<8>(b_pairs);
#endif
}

// ---- Dot products. Sums are exact and wrap at 32 bits.

// Adds to every lane of `sum` the two products of the 16-bit lanes that share its bytes.
HWY_INLINE Vector<int32_t> dot_s16(Vector<int32_t> sum, Vector<int16_t> a, Vector<int16_t> b) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3 && defined(__AVX512VNNI__)
  return {_mm512_dpwssd_epi32(sum.raw, a.raw, b.raw)};
#else
  auto second = Zero(Tag<int32_t>());
  const auto first = ReorderWidenMulAccumulate(Tag<int32_t>(), a, b, Zero(Tag<int32_t>()), second);
  return sum + RearrangeToOddPlusEven(first, second);
#endif
}

// Whether dot_u8_s8 is one instruction, whose sums of products cannot saturate.
#if HWY_ARCH_X86 && \
    ((HWY_TARGET <= HWY_AVX3 && defined(__AVX512VNNI__)) || (HWY_TARGET == HWY_AVX2 && defined(__AVXVNNI__)))
inline constexpr bool kHasExactByteDot = true;
#else
inline constexpr bool kHasExactByteDot = false;
#endif

// Adds to every lane of `sum` the four products of the unsigned and the signed bytes that share its place.
HWY_INLINE Vector<int32_t> dot_u8_s8(Vector<int32_t> sum, Vector<uint8_t> a, Vector<int8_t> b) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3 && defined(__AVX512VNNI__)
  return {_mm512_dpbusd_epi32(sum.raw, a.raw, b.raw)};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2 && defined(__AVXVNNI__)
  return {_mm256_dpbusd_avx_epi32(sum.raw, a.raw, b.raw)};
#else
  // The byte multiply saturates the sum of each two products, so both operands are widened to words instead.
  const auto a_pairs = bit_cast<uint16_t>(a);
  const auto b_pairs = bit_cast<int16_t>(b);
  sum = dot_s16(sum, bit_cast<int16_t>(a_pairs & splat<uint16_t>(0x00FF)), ShiftRight<8>(ShiftLeft<8>(b_pairs)));
  return dot_s16(sum, bit_cast<int16_t>(ShiftRight<8>(a_pairs)), ShiftRight<8>(b_pairs));
#endif
}

// The four bytes at `from` in every 32-bit lane: the operand of a dot product that all lanes share.
template <typename Element>
HWY_INLINE Vector<Element> splat_word(const Element* from) {
  uint32_t word;
  std::memcpy(&word, from, sizeof(word));
  return bit_cast<Element>(splat<uint32_t>(word));
}

// ---- Byte shuffles, table lookups and gathers. A lookup has no order of lanes to depend on, so every CPU gives the
// same result; a shuffle works on every 16 bytes alike.

// Byte i of every 16 becomes byte pattern[i] of the same 16, or 0 where that entry is kZeroByte.
inline constexpr uint8_t kZeroByte = 0x80;

HWY_INLINE Vector<uint8_t> shuffle_bytes(Vector<uint8_t> bytes, const uint8_t (&pattern)[16]) {
  return TableLookupBytesOr0(bytes, LoadDup128(Tag<uint8_t>(), pattern));
}

// With VBMI, any 64 of the 128 bytes of two vectors in one instruction: byte i of the result is byte indices[i] of
// `low` followed by `high`, counting to 127. Code that uses it keeps another form for the CPUs without it.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3 && defined(__AVX512VBMI__)
#define KIVRA_SIMD_PERMUTE_BYTES 1

HWY_INLINE Vec512<uint8_t> permute_bytes(Vec512<uint8_t> low, Vec512<uint8_t> high, Vec512<uint8_t> indices) {
  return Vec512<uint8_t>{_mm512_permutex2var_epi8(low.raw, indices.raw, high.raw)};
}

// Byte i of the result is byte indices[i] % 64 of `table` where bit i of `lanes` is set, and byte i of `kept` where
// it is not.
HWY_INLINE Vec512<uint8_t> permute_bytes_where(uint64_t lanes, Vec512<uint8_t> table, Vec512<uint8_t> indices,
                                               Vec512<uint8_t> kept) {
  return Vec512<uint8_t>{_mm512_mask_permutexvar_epi8(kept.raw, lanes, indices.raw, table.raw)};
}
#endif

// With VBMI2, the bytes whose lanes are set in `mask`, moved to the front in their order, and 0 after them. Code that
// uses it keeps another form for the CPUs without it.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3 && defined(__AVX512VBMI__) && defined(__AVX512VBMI2__)
#define KIVRA_SIMD_COMPRESS_BYTES 1

HWY_INLINE Vec512<uint8_t> compress_bytes(Vec512<uint8_t> bytes, Mask512<uint8_t> mask) {
  return Vec512<uint8_t>{_mm512_maskz_compress_epi8(mask.raw, bytes.raw)};
}

// The top bit of every byte, as a mask. Unlike a comparison, this leaves the port that compression and the permutes
// use to them. The mask is made in a register that can select lanes: the compiler would otherwise make it in k0,
// which cannot, and pay one more step to copy it.
HWY_INLINE Mask512<uint8_t> top_bits(Vec512<uint8_t> bytes) {
  __mmask64 mask;
  asm("vpmovb2m %1, %0" : "=Yk"(mask) : "v"(bytes.raw));
  return Mask512<uint8_t>{mask};
}
#endif

// Where vectors are 16 or 32 bytes, the top bit of every byte as the bits of a word, lane 0 lowest: one step, where
// a comparison and the mask's bits take two.
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4)
#define KIVRA_SIMD_TOP_BIT_WORD 1

HWY_INLINE uint64_t top_bit_word(Vector<uint8_t> bytes) {
#if HWY_TARGET == HWY_AVX2
  return static_cast<uint32_t>(_mm256_movemask_epi8(bytes.raw));
#else
  return static_cast<uint32_t>(_mm_movemask_epi8(bytes.raw));
#endif
}
#endif

// table[index] for every byte, from a table of kEntries bytes: a multiple of 16 up to 256. An index beyond the table
// reads 0.
template <size_t kEntries>
HWY_INLINE Vector<uint8_t> lookup_bytes(const uint8_t* table, Vector<uint8_t> indices) {
  static_assert(kEntries > 0 && kEntries % 16 == 0 && kEntries <= 256);
  const Tag<uint8_t> bytes;
  // Each piece of 16 entries answers the indices that lie 0 to 15 past its start. The byte lookup gives 0 for an index
  // with its top bit set; adding 0x70 with saturation sets that bit for every index that lies 16 or more past the
  // start.
  const auto past_start = splat<uint8_t>(0x70);
  auto result = Zero(bytes);
  for (size_t start = 0; start < kEntries; start += 16) {
    const auto offsets = indices - splat<uint8_t>(static_cast<uint8_t>(start));
    result = Or(result, TableLookupBytesOr0(LoadDup128(bytes, table + start), SaturatedAdd(offsets, past_start)));
  }
  return result;
}

// table[index] for every lane from a small table of kEntries 32-bit words, kept in registers; an index beyond the
// table reads 0. A larger table is cheaper through gather.
template <size_t kEntries, typename T, typename V>
HWY_INLINE Vector<T> lookup(const T* table, V indices) {
  static_assert(sizeof(T) == 4 && sizeof(LaneOf<V>) == 4 && kEntries > 0);
  const Tag<T> lanes;
  const auto offsets = bit_cast<uint32_t>(indices);
  auto result = Zero(lanes);
  for (size_t start = 0; start < kEntries; start += kLanes<T>) {
    const auto entries = load_first_as<T>(table + start, std::min(kEntries - start, kLanes<T>));
    const auto local = offsets - splat<uint32_t>(static_cast<uint32_t>(start));
    const auto inside = local < splat<uint32_t>(static_cast<uint32_t>(kLanes<T>));
    const auto picks = IndicesFromVec(lanes, bit_cast<int32_t>(IfThenElseZero(inside, local)));
    result = IfThenElse(RebindMask(lanes, inside), TableLookupLanes(entries, picks), result);
  }
  return result;
}

// table[index] for every lane, in lanes as wide as the table's elements. Every index must lie inside the table: the
// caller checks them.
template <typename T, typename V>
HWY_INLINE Vector<T> gather(const T* table, V indices) {
  using Index = LaneOf<V>;
  static_assert(std::integral<Index> && sizeof(Index) == sizeof(T));
  if constexpr (sizeof(T) >= 4) {
    return GatherIndex(Tag<T>(), table, bit_cast<std::make_signed_t<Index>>(indices));
  } else {
    alignas(HWY_MAX_BYTES) Index staged[kLanes<T>];
    alignas(HWY_MAX_BYTES) T gathered[kLanes<T>];
    Store(indices, Tag<Index>(), staged);
    for (size_t i = 0; i < kLanes<T>; ++i) gathered[i] = table[staged[i]];
    return Load(Tag<T>(), gathered);
  }
}

// Makes the compiler take `v`, a vector or the raw register of one, as computed here in a register: it then neither
// reads it again from memory where it was loaded nor folds the step that made it into a store.
template <typename V>
HWY_INLINE void keep_in_register(V& v) {
#if HWY_ARCH_X86
  if constexpr (requires { v.raw; }) {
    asm("" : "+x"(v.raw));
  } else {
    asm("" : "+x"(v));
  }
#else
  (void)v;
#endif
}

// a where a > b, else b: a NaN on either side gives b, and of two zeros b is kept. One instruction on x86.
HWY_INLINE Vector<float> larger_or_second(Vector<float> a, Vector<float> b) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  return Vector<float>{_mm512_max_ps(a.raw, b.raw)};
#elif HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  return Vector<float>{_mm256_max_ps(a.raw, b.raw)};
#else
  return IfThenElse(a > b, a, b);
#endif
}

#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
// table[i] for the eight 16-bit indices held four to a word in `low` and `high`, the lowest bits first: each entry is
// loaded into every lane and blended into its own, which leaves the shuffle units free.
HWY_INLINE Vector<float> load_indexed(const float* table, uint64_t low, uint64_t high) {
  const auto entry = [&](unsigned lane) {
    const uint64_t four = lane < 4 ? low : high;
    const unsigned start = 16 * (lane % 4);
#ifdef __BMI__
    // One instruction for each middle index, where a shift and a move took two, or three with a copy.
    if (start == 16 || start == 32) return _mm256_broadcast_ss(table + _bextr_u64(four, start, 16));
#endif
    return _mm256_broadcast_ss(table + ((four >> start) & 0xFFFF));
  };
  __m256 v = entry(0);
  v = _mm256_blend_ps(v, entry(1), 0x02);
  v = _mm256_blend_ps(v, entry(2), 0x04);
  v = _mm256_blend_ps(v, entry(3), 0x08);
  v = _mm256_blend_ps(v, entry(4), 0x10);
  v = _mm256_blend_ps(v, entry(5), 0x20);
  v = _mm256_blend_ps(v, entry(6), 0x40);
  return Vector<float>{_mm256_blend_ps(v, entry(7), 0x80)};
}
#endif

// table[i] for every 16-bit index i. One load a lane costs less here than a gather. Every index must lie inside the
// table: the caller checks them.
HWY_INLINE Vector<float> gather_halfword_indexed(const float* table, HalfWords indices) {
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  return load_indexed(table, static_cast<uint64_t>(_mm_cvtsi128_si64(indices.raw)),
                      static_cast<uint64_t>(_mm_extract_epi64(indices.raw, 1)));
#else
  alignas(HWY_MAX_BYTES) uint16_t staged[kLanes<float>];
  alignas(HWY_MAX_BYTES) float gathered[kLanes<float>];
  Store(indices, HalfWordTag(), staged);
  for (size_t i = 0; i < kLanes<float>; ++i) gathered[i] = table[staged[i]];
  return Load(Tag<float>(), gathered);
#endif
}

// The same for the kLanes<float> indices stored from `indices` on. They come from memory as two 64-bit words and are
// cut apart by shifts, which leaves the load units, the limit here, two loads for eight indices where one each took
// eight.
HWY_INLINE Vector<float> gather_halfword_indexed_at(const float* table, const uint16_t* indices) {
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX2
  uint64_t low, high;
  std::memcpy(&low, indices, sizeof low);
  std::memcpy(&high, indices + 4, sizeof high);
  return load_indexed(table, low, high);
#else
  return gather_halfword_indexed(table, LoadU(HalfWordTag(), indices));
#endif
}

}  // namespace kivra::simd
