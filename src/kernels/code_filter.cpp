#include "kernels/code_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "kernels/simd.h"

namespace kivra {
namespace {

// The lanes of a mask as bits, lane 0 lowest.
template <typename D>
HWY_INLINE uint64_t mask_bits(D d, simd::MFromD<D> mask) {
  uint8_t bytes[(simd::MaxLanes(d) + 7) / 8];
  static_assert(sizeof bytes <= sizeof(uint64_t));
  simd::StoreMaskBits(d, mask, bytes);
  uint64_t bits = 0;
  std::memcpy(&bits, bytes, sizeof bytes);
  return bits;
}

// Which of the `kLanes` codes at row[0 ..] reach the floor. Where comparisons give vectors, a code passes where the
// floor less the code, saturated, is 0: each code is used once, so that its load folds into that one instruction,
// where a maximum and a comparison with the codes would read them twice. Where comparisons give mask registers, each
// code is compared with its maximum with the floor.
template <typename Code>
HWY_INLINE uint64_t passing_lanes(const Code* row, simd::Vector<Code> lowest) {
  const simd::Tag<Code> d;
  const auto codes = simd::LoadU(d, row);
#if HWY_TARGET <= HWY_AVX3
  return mask_bits(d, simd::Eq(simd::Max(codes, lowest), codes));
#else
  return mask_bits(d, simd::Eq(simd::SaturatedSub(lowest, codes), simd::Zero(d)));
#endif
}

// Which of the 64 codes at row[0 ..] reach the floor.
template <typename Code>
HWY_INLINE uint64_t passing_in_group(const Code* row, simd::Vector<Code> lowest) {
  constexpr size_t kStep = simd::kLanes<Code>;
  static_assert(64 % kStep == 0);
  uint64_t bits = 0;
  for (size_t v = 0; v < 64 / kStep; ++v) bits |= passing_lanes(row + v * kStep, lowest) << (v * kStep);
  return bits;
}

// Few codes pass, so the row is compared in groups of 64 codes, most of which hold none, one or two passing codes.
// Which of these a group holds changes with every row and every run, so a branch on it would go either way at random.
// Instead every group writes the words of its three lowest passing lanes without a branch, to a buffer on the stack,
// where a group with fewer writes past its last word; only a group of four or more branches, to write the rest. Such a
// surplus word is that of the code after the group, which the row holds for every group but the last; the last one
// writes that of its top lane instead. The codes after the last whole group are those of the group that ends with the
// row, less the lanes already seen, and take the same way, so that no row ends in a branch on how many of its last
// codes pass. The words go out of the buffer when it fills, which is asked once every four groups, and at the end, so
// that those after the count are left alone. A row shorter than a group is compared a vector at a time.
template <typename Code>
size_t pack_at_least(const Code* row, size_t count, Code floor, uint32_t* out) {
  constexpr uint32_t kShift = 8 * sizeof(Code);
  constexpr size_t kStep = simd::kLanes<Code>;
  constexpr size_t kGroup = 64, kSure = 3, kStaged = 256;
  constexpr uint64_t kTopLane = uint64_t{1} << (kGroup - 1);
  const auto lowest = simd::Set(simd::Tag<Code>(), floor);
  uint32_t staged[kStaged + 4 * kGroup];  // room for four groups past a buffer that is not yet full
  size_t held = 0, written = 0;
  const auto copy_out = [&] {
    std::memcpy(out + written, staged, held * sizeof(uint32_t));
    written += held;
    held = 0;
  };
  const auto word = [&](size_t column) { return static_cast<uint32_t>(column) << kShift | row[column]; };
  const auto pack = [&](uint64_t bits, size_t first) {
    for (; bits != 0; bits &= bits - 1) staged[held++] = word(first + static_cast<size_t>(std::countr_zero(bits)));
  };
  const auto pack_group = [&](uint64_t bits, size_t first, uint64_t top) {
    const size_t passed = static_cast<size_t>(std::popcount(bits));
    uint64_t rest = bits;
    for (size_t k = 0; k < kSure; ++k, rest &= rest - 1) {
      staged[held + k] = word(first + static_cast<size_t>(std::countr_zero(rest | top)));
    }
    if (passed > kSure) [[unlikely]] {
      for (size_t h = held + kSure; rest != 0; rest &= rest - 1) {
        staged[h++] = word(first + static_cast<size_t>(std::countr_zero(rest)));
      }
    }
    held += passed;
  };
  if (count < kGroup) {
    size_t column = 0;
    for (; column + kStep <= count; column += kStep) pack(passing_lanes(row + column, lowest), column);
    if (column < count && count >= kStep) {
      const size_t last = count - kStep, seen = column - last;
      pack(passing_lanes(row + last, lowest) >> seen << seen, last);
    } else {
      for (; column < count; ++column) {
        if (row[column] >= floor) staged[held++] = word(column);
      }
    }
    copy_out();
    return written;
  }
  size_t column = 0;
  for (; column + 4 * kGroup < count; column += 4 * kGroup) {
    for (size_t first = column; first < column + 4 * kGroup; first += kGroup) {
      pack_group(passing_in_group(row + first, lowest), first, 0);
    }
    if (held >= kStaged) [[unlikely]]
      copy_out();
  }
  for (; column + kGroup < count; column += kGroup) pack_group(passing_in_group(row + column, lowest), column, 0);
  const size_t last = count - kGroup, seen = column - last;
  pack_group(passing_in_group(row + last, lowest) >> seen << seen, last, kTopLane);
  copy_out();
  return written;
}

#ifdef KIVRA_SIMD_COMPRESS_BYTES
// Where bytes can be compressed, each group of 64 codes becomes the words of its passing codes with no branch on how
// many there are: the numbers of the passing lanes move to the front, one to each 32-bit lane, and each fetches its
// code. Half a vector holds 8 words, enough for nearly every group when few codes pass; a group with more takes a
// vector for each 16 more. They go to a buffer on the stack, where they run past the last word, and only the words are
// copied out, so that those after them stay as they were.
//
// The four groups of 256 columns that start at a multiple of 256 share their columns' bits above the lowest 8, and a
// lane's number in its group, plus 64 for each group before it among the four, gives the lowest 8. So each such group
// compresses numbers that already hold those bits, and the two bytes above them come from a vector that changes once
// every four groups; the fetch reads only the lowest 6 bits of a number, its lane. The codes after the last whole
// group are those of the group that ends with the row, less the lanes already seen; there the row's column is added
// to each word. Rows shorter than a group, and a floor of 0, which every code reaches, take the form above.
size_t pack_bytes_at_least(const uint8_t* row, size_t count, uint8_t floor, uint32_t* out) {
  const simd::Tag<uint8_t> bytes;
  const simd::Tag<uint32_t> words;
  const simd::Half<simd::Tag<uint32_t>> half;
  constexpr size_t kGroup = 64, kFour = 4 * kGroup, kHalf = simd::kLanes<uint32_t> / 2, kStaged = 256;
  constexpr size_t kAhead = 1024;  // bytes: the lines that the cache is asked for before they are compared
  static_assert(simd::kLanes<uint8_t> == kGroup);
  // The lane numbers; and, for 32-bit lane j, the place of packed number j in its first two bytes, the first of which
  // then fetches the code, so that the word reads (number << 8) | code.
  alignas(64) static constexpr auto kNumbers = [] {
    std::array<uint8_t, kGroup> numbers{};
    for (size_t i = 0; i < kGroup; ++i) numbers[i] = static_cast<uint8_t>(i);
    return numbers;
  }();
  alignas(64) static constexpr auto kSpread = [] {
    std::array<uint8_t, kGroup> spread{};
    for (size_t i = 0; i < kGroup; ++i) spread[i] = i % 4 < 2 ? static_cast<uint8_t>(i / 4) : 0;
    return spread;
  }();
  constexpr uint64_t kFirstBytes = 0x1111'1111'1111'1111, kFirstPairs = 0x3333'3333'3333'3333;
  const auto spread = simd::Load(bytes, kSpread.data());
  const auto below = simd::Set(bytes, static_cast<uint8_t>(floor - 1));
  // The numbers of each group among four.
  const auto quarter = simd::Set(bytes, uint8_t{kGroup});
  const simd::Vector<uint8_t> numbers[] = {simd::Load(bytes, kNumbers.data()), numbers[0] + quarter,
                                           numbers[1] + quarter, numbers[2] + quarter};

  // Room for four groups of 64 words past a buffer that is not yet full, and for a vector over the last one's end.
  alignas(64) uint32_t staged[kStaged + 5 * kGroup];
  size_t held = 0, written = 0;
  const auto copy_out = [&] {
    constexpr size_t kWords = simd::kLanes<uint32_t>;
    size_t i = 0;
    for (; i + kWords <= held; i += kWords) simd::StoreU(simd::Load(words, staged + i), words, out + written + i);
    if (i < held)
      simd::BlendedStore(simd::Load(words, staged + i), simd::FirstN(words, held - i), words, out + written + i);
    written += held;
    held = 0;
  };
  // The words of the passing codes of the group at row[column ..], less its first `seen` lanes. In a group of four,
  // `high` gives bytes 2 and 3 of each word; in the last group they come from the column added to each word. Which of
  // the two a call is is known as it compiles, so that groups of four pay nothing for the last one's work.
  const auto pack = [&](auto in_four, size_t column, size_t seen, simd::Vector<uint8_t> lane_numbers,
                        simd::Vector<uint8_t> high) {
    constexpr bool kInFour = decltype(in_four)::value;
    const auto base = simd::Set(words, static_cast<uint32_t>(column << 8));
    // The words of packed numbers first .. first + 15.
    const auto words_from = [&](simd::Vector<uint8_t> codes, simd::Vector<uint8_t> packed, size_t first) {
      const auto places = spread + simd::Set(bytes, static_cast<uint8_t>(first));
      const auto lanes = simd::permute_bytes_where(kFirstPairs, packed, places, high);
      const auto joined = simd::BitCast(words, simd::permute_bytes_where(kFirstBytes, codes, lanes, lanes));
      if constexpr (kInFour) {
        return joined;
      } else {
        return joined + base;
      }
    };
    const auto passing_in = [&](simd::Vector<uint8_t> codes) {
      if constexpr (kInFour) {
        return codes > below;
      } else {
        return simd::AndNot(simd::FirstN(bytes, seen), codes > below);
      }
    };
    const auto codes = simd::LoadU(bytes, row + column);
    const auto passing = passing_in(codes);
    const size_t passed = simd::CountTrue(bytes, passing);
    simd::StoreU(simd::LowerHalf(words_from(codes, simd::compress_bytes(lane_numbers, passing), 0)), half,
                 staged + held);
    if (passed > kHalf) [[unlikely]] {
      // Computed again here, so that the common path keeps nothing for this one; the rest go a whole vector at a time.
      const auto again = simd::LoadU(bytes, row + column);
      const auto packed = simd::compress_bytes(lane_numbers, passing_in(again));
      for (size_t first = kHalf; first < passed; first += 2 * kHalf) {
        simd::StoreU(words_from(again, packed, first), words, staged + held + first);
      }
    }
    held += passed;
  };
  const std::true_type in_four;
  const std::false_type alone;
  const auto next_high = simd::Set(words, uint32_t{1} << 16);
  auto high = simd::Zero(words);
  size_t column = 0;
  for (; column + kFour <= count; column += kFour, high = high + next_high) {
    const auto high_bytes = simd::BitCast(bytes, high);
    const auto pack_in_four = [&](size_t g) {
      __builtin_prefetch(row + column + g * kGroup + kAhead);
      pack(in_four, column + g * kGroup, 0, numbers[g], high_bytes);
    };
    pack_in_four(0);
    pack_in_four(1);
    pack_in_four(2);
    pack_in_four(3);
    if (held >= kStaged) [[unlikely]]
      copy_out();
  }
  for (size_t g = 0; column + kGroup <= count; column += kGroup, ++g) {
    pack(in_four, column, 0, numbers[g], simd::BitCast(bytes, high));
  }
  if (column < count) {
    const size_t last = count - kGroup;
    pack(alone, last, column - last, numbers[0], simd::Zero(bytes));
  }
  copy_out();
  return written;
}
#endif

// Few rows pass, so the block is compared as whole vectors, as though it were one row, and only lanes that pass are
// placed in their rows.
template <typename Code>
size_t rows_at_least(const Code* codes, size_t rows, size_t row_length, size_t first, size_t count, Code floor,
                     uint32_t* out) {
  const simd::Tag<Code> d;
  constexpr size_t kStep = simd::kLanes<Code>;
  static_assert(kStep <= 64);
  const size_t total = rows * row_length;
  size_t found = 0, next_row = 0;  // rows below next_row are decided
  const auto place = [&](size_t index) {
    const size_t row = index / row_length, column = index - row * row_length;
    if (row < next_row || column < first || column - first >= count) return;
    out[found++] = static_cast<uint32_t>(row);
    next_row = row + 1;
  };
  const auto lowest = simd::Set(d, floor);
  const auto scan = [&](size_t first_index) {
    for (uint64_t bits = passing_lanes(codes + first_index, lowest); bits != 0; bits &= bits - 1) {
      place(first_index + static_cast<size_t>(std::countr_zero(bits)));
    }
  };
  size_t index = 0;
  // Four vectors are tested at once, and only where one of them passes is each looked at.
  for (; index + 4 * kStep <= total; index += 4 * kStep) {
    const Code* at = codes + index;
    const auto largest = simd::Max(simd::Max(simd::LoadU(d, at), simd::LoadU(d, at + kStep)),
                                   simd::Max(simd::LoadU(d, at + 2 * kStep), simd::LoadU(d, at + 3 * kStep)));
    if (simd::AllFalse(d, simd::Eq(simd::Max(largest, lowest), largest))) continue;
    for (size_t v = 0; v < 4; ++v) scan(index + v * kStep);
  }
  for (; index + kStep <= total; index += kStep) scan(index);
  for (; index < total; ++index) {
    if (codes[index] >= floor) place(index);
  }
  return found;
}

// The largest lane; bytes are taken in pairs, as the low and high halves of 16-bit lanes.
template <typename D, typename V>
simd::TFromD<D> largest_lane(D d, V v) {
  if constexpr (sizeof(simd::TFromD<D>) == 1) {
    const simd::Repartition<uint16_t, D> wide;
    const auto pairs = simd::BitCast(wide, v);
    const auto halves = simd::Max(simd::And(pairs, simd::Set(wide, uint16_t{0xFF})), simd::ShiftRight<8>(pairs));
    return static_cast<simd::TFromD<D>>(simd::GetLane(simd::MaxOfLanes(wide, halves)));
  } else {
    return simd::GetLane(simd::MaxOfLanes(d, v));
  }
}

template <typename Code>
uint32_t first_largest(const Code* row, size_t count) {
  const simd::Tag<Code> d;
  constexpr size_t kStep = simd::kLanes<Code>;
  if (count < kStep) return static_cast<uint32_t>(std::max_element(row, row + count) - row);
  // Whole vectors, the last of which ends with the row and may overlap the one before it.
  const size_t last = count - kStep;
  auto largest = simd::LoadU(d, row + last);
  for (size_t column = 0; column < last; column += kStep) largest = simd::Max(largest, simd::LoadU(d, row + column));
  const auto best = simd::Set(d, largest_lane(d, largest));
  for (size_t column = 0; column < last; column += kStep) {
    const intptr_t lane = simd::FindFirstTrue(d, simd::Eq(simd::LoadU(d, row + column), best));
    if (lane >= 0) return static_cast<uint32_t>(column + static_cast<size_t>(lane));
  }
  return static_cast<uint32_t>(last +
                               static_cast<size_t>(simd::FindFirstTrue(d, simd::Eq(simd::LoadU(d, row + last), best))));
}

}  // namespace

size_t rows_with_code_at_least(const uint8_t* codes, size_t rows, size_t row_length, size_t first, size_t count,
                               uint8_t floor, uint32_t* out) {
  return rows_at_least(codes, rows, row_length, first, count, floor, out);
}

size_t rows_with_code_at_least(const uint16_t* codes, size_t rows, size_t row_length, size_t first, size_t count,
                               uint16_t floor, uint32_t* out) {
  return rows_at_least(codes, rows, row_length, first, count, floor, out);
}

uint32_t first_largest_code(const uint8_t* row, size_t count) { return first_largest(row, count); }

uint32_t first_largest_code(const uint16_t* row, size_t count) { return first_largest(row, count); }

size_t pack_codes_at_least(const uint8_t* row, size_t count, uint8_t floor, uint32_t* out) {
#ifdef KIVRA_SIMD_COMPRESS_BYTES
  if (count >= simd::kLanes<uint8_t> && floor != 0) return pack_bytes_at_least(row, count, floor, out);
#endif
  return pack_at_least(row, count, floor, out);
}

size_t pack_codes_at_least(const uint16_t* row, size_t count, uint16_t floor, uint32_t* out) {
  return pack_at_least(row, count, floor, out);
}

}  // namespace kivra
