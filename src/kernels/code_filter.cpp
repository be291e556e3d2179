#include "kernels/code_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>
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

// Which of the 64 codes at row[0 ..] reach the floor. Where the top bits of bytes can be read as a mask in one step, a
// byte passes where its rounded average with 255 - floor reaches 128, which sets its top bit: one operation and the
// mask for each vector, where a comparison with the floor takes two.
template <typename Code>
HWY_INLINE uint64_t passing_in_group(const Code* row, Code floor) {
  constexpr size_t kStep = simd::kLanes<Code>;
  static_assert(64 % kStep == 0);
  uint64_t bits = 0;
#ifdef KIVRA_SIMD_TOP_BIT_WORD
  if constexpr (sizeof(Code) == 1) {
    const simd::Tag<uint8_t> d;
    const auto raised = simd::Set(d, static_cast<uint8_t>(255 - floor));
    for (size_t v = 0; v < 64 / kStep; ++v) {
      bits |= simd::top_bit_word(simd::AverageRound(simd::LoadU(d, row + v * kStep), raised)) << (v * kStep);
    }
    return bits;
  }
#endif
  const auto lowest = simd::Set(simd::Tag<Code>(), floor);
  for (size_t v = 0; v < 64 / kStep; ++v) bits |= passing_lanes(row + v * kStep, lowest) << (v * kStep);
  return bits;
}

// The lanes of `bits` below `lane`; all of them where `lane` has wrapped below lane 0, as 63 less the 64 leading zeros
// of an empty group does.
HWY_INLINE uint64_t lanes_below(uint64_t bits, uint64_t lane) {
#ifdef __BMI2__
  return _bzhi_u64(bits, static_cast<uint32_t>(lane));
#else
  return lane < 64 ? bits & ((uint64_t{1} << lane) - 1) : bits;
#endif
}

// Few codes pass, so a row is compared in groups of 64 codes, most of which hold none, one or two passing codes. Which
// of these a group holds changes with every row and every run, so a branch on it would go either way at random.
// Instead every group writes the words of its three highest passing lanes without a branch, from the top one down,
// where a group with fewer writes below its last word; only a group of four or more branches, to write the rest. The
// groups are taken from the end of the row to its start and fill a buffer on the stack downward, so that a surplus
// word lands where the groups below write theirs, or below all of them, and the words are copied out from the last
// one written. A lane with no passing code reads the code before its group, which the row holds for every group but
// the first; the first reads that of its lane 0 instead. The highest lane is a count of leading zeros, one step on AMD
// and Intel cores alike, where a count of trailing zeros and the clearing of the lowest bit take two each on AMD's.
//
// A row is taken in parts of 32 groups, the last of which holds up to 63 codes more, and all the groups of a part are
// compared before any of its words is written, which is faster than comparing and writing group by group. The codes
// after a part's last whole group are those of the group that ends with the part, less the lanes already seen, and
// take the same way, so that no part ends in a branch on how many of its last codes pass. A row shorter than a group
// is compared a vector at a time.
template <typename Code>
size_t pack_at_least(const Code* row, size_t count, Code floor, uint32_t* out) {
  constexpr uint32_t kShift = 8 * sizeof(Code);
  constexpr size_t kStep = simd::kLanes<Code>;
  constexpr size_t kGroup = 64, kSure = 3, kPart = 32 * kGroup, kLongest = kPart + kGroup - 1;
  const auto word = [&](size_t column) { return static_cast<uint32_t>(column) << kShift | row[column]; };
  if (count < kGroup) {
    uint32_t staged[kGroup];
    size_t held = 0;
    const auto pack = [&](uint64_t bits, size_t first) {
      for (; bits != 0; bits &= bits - 1) staged[held++] = word(first + static_cast<size_t>(std::countr_zero(bits)));
    };
    const auto lowest = simd::Set(simd::Tag<Code>(), floor);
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
    std::memcpy(out, staged, held * sizeof(uint32_t));
    return held;
  }
  uint32_t staged[kSure + kLongest];  // room below the lowest word for the surplus of the groups above it
  uint32_t* const top = staged + std::size(staged);
  uint64_t groups[kLongest / kGroup + 1];
  size_t written = 0;
  // Puts the word of `column` in `to`. Where the column fits in 16 bits, the code goes in first, widened to the whole
  // word, and the column then in the two bytes above the code's: a shift and an or fewer for each word, which counts,
  // as every group writes three.
  const auto put = [&](auto narrow, uint32_t* to, size_t column) {
    if constexpr (decltype(narrow)::value) {
      static_assert(std::endian::native == std::endian::little);
      *to = row[column];
      const auto place = static_cast<uint16_t>(column);
      std::memcpy(reinterpret_cast<std::byte*>(to) + sizeof(Code), &place, sizeof place);
    } else {
      *to = word(column);
    }
  };
  const auto pack_part = [&](auto narrow, size_t start, size_t length) {
    const size_t whole = length / kGroup, last = length - kGroup;
    // The group bits, the last group's less the lanes of the whole groups.
    for (size_t g = 0; g < whole; ++g) groups[g] = passing_in_group(row + start + g * kGroup, floor);
    const size_t seen = whole * kGroup - last;
    if (seen < kGroup) groups[whole] = passing_in_group(row + start + last, floor) >> seen << seen;
    uint32_t* cursor = top;
    const auto pack_group = [&](uint64_t bits, size_t first, uint64_t lowest_lane) {
      const size_t passed = static_cast<size_t>(std::popcount(bits));
      uint64_t rest = bits;
      for (size_t k = 0; k < kSure; ++k) {
        const uint64_t lane = 63 - static_cast<uint64_t>(std::countl_zero(rest | lowest_lane));
        put(narrow, cursor - 1 - k, first + lane);
        rest = lanes_below(rest, lane);
      }
      if (passed > kSure) [[unlikely]] {
        for (uint32_t* to = cursor - 1 - kSure; rest != 0; --to) {
          const uint64_t lane = 63 - static_cast<uint64_t>(std::countl_zero(rest));
          put(narrow, to, first + lane);
          rest = lanes_below(rest, lane);
        }
      }
      cursor -= passed;
    };
    if (seen < kGroup) pack_group(groups[whole], start + last, 0);
    for (size_t g = whole - 1; g > 0; --g) pack_group(groups[g], start + g * kGroup, 0);
    pack_group(groups[0], start, 1);
    const size_t held = static_cast<size_t>(top - cursor);
    std::memcpy(out + written, cursor, held * sizeof(uint32_t));
    written += held;
  };
  for (size_t start = 0; start < count;) {
    const size_t length = count - start <= kLongest ? count - start : kPart;
    // A 16-bit code's word holds the lowest 16 bits of its column.
    if (sizeof(Code) == 2 || start + length <= 0x10000) {
      pack_part(std::true_type(), start, length);
    } else {
      pack_part(std::false_type(), start, length);
    }
    start += length;
  }
  return written;
}

template <typename Code>
void pack_each_row(const Code* codes, size_t rows, size_t count, Code floor, uint32_t* out, int32_t* counts) {
  for (size_t r = 0; r < rows; ++r) {
    counts[r] = static_cast<int32_t>(pack_at_least(codes + r * count, count, floor, out + r * count));
  }
}

#ifdef KIVRA_SIMD_COMPRESS_BYTES
// Where bytes can be compressed, each group of 64 codes becomes the words of its passing codes with no branch on how
// many there are: the numbers of the passing lanes move to the front, one to each 32-bit lane, and each fetches its
// code. Where few codes pass, a run of four groups rarely holds more than the 16 words of one vector: each of its
// groups writes that vector and nothing else, and the run asks once whether it held more. The one that did, and the
// runs after it in the row, are packed again with a test in each group: half a vector holds 8 words, and a group with
// more takes a vector for each 16 more. A test in every group costs about a tenth of the time of a row. The words go to
// a buffer on the stack, where they run past the last word, and only the words are copied out, so that those after them
// stay as they were. A code passes where its rounded average with 255 - floor reaches 128, which sets the byte's top
// bit: the step that makes a mask of those bits leaves the shuffle port, on which compression and the permutes wait, to
// them.
//
// The groups are the 64-byte lines that the row covers whole, since a load that spans two lines costs about three
// times as much when they come from the second-level cache. The columns before the first of them, the skew, and those
// after the last one are read as the group that starts or ends the row, less the lanes of the other groups; the words
// are numbered from the first whole line, and the skew is added to them as they are copied out.
//
// The four groups that start 256 columns past the first line share the bits of those columns above the lowest 8, and a
// lane's number in its group, plus 64 for each group before it among the four, gives the lowest 8. So each such group
// compresses numbers that already hold those bits, and the two bytes above them come from a vector that changes once
// every four groups; the fetch reads only the lowest 6 bits of a number, its lane. The groups that start or end the
// row add their column to each word instead.
//
// Rows take two buffers in turn, and a row's words wait in its buffer while the next row is packed: read back at once,
// they would be loaded while the stores that wrote them are still on their way to the cache, and each load would wait
// for them. Rows shorter than a group take the form above.
void pack_byte_rows_at_least(const uint8_t* codes, size_t rows, size_t count, uint8_t floor, uint32_t* out,
                             int32_t* counts) {
  using Bytes = simd::Vector<uint8_t>;
  const simd::Tag<uint8_t> bytes;
  const simd::Tag<uint32_t> words;
  const simd::Half<simd::Tag<uint32_t>> half;
  constexpr size_t kGroup = 64, kFour = 4 * kGroup, kHalf = simd::kLanes<uint32_t> / 2, kStaged = 256;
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
  const auto raised = simd::Set(bytes, static_cast<uint8_t>(255 - floor));
  // The numbers of each group among four.
  const auto quarter = simd::Set(bytes, uint8_t{kGroup});
  const Bytes numbers[] = {simd::Load(bytes, kNumbers.data()), numbers[0] + quarter, numbers[1] + quarter,
                           numbers[2] + quarter};

  // Room for four groups of 64 words past a buffer that is not yet full, and for a vector over the last one's end. The
  // buffers start on a boundary of 1 KiB, so that the first 192 words of each, where a sparse row's words all go, lie
  // in one page: a store of a vector that spans two pages takes many times as long as one that does not, and the vector
  // of each group would otherwise cross from one to the next in a few groups of every row.
  alignas(1024) uint32_t buffers[2][kStaged + 5 * kGroup];
  // Copies `held` words to `to`, each raised by `skew` columns. A row holds few words, and how many changes from row to
  // row: the first four vectors are copied whole or in part without a branch on it, and only a longer row loops.
  const auto copy = [&](const uint32_t* from, size_t held, uint32_t* to, size_t skew) {
    constexpr size_t kWords = simd::kLanes<uint32_t>;
    const auto skewed = simd::Set(words, static_cast<uint32_t>(skew << 8));
    const auto copy_vector = [&](size_t i) {
      simd::BlendedStore(simd::Load(words, from + i) + skewed, simd::FirstN(words, held > i ? held - i : 0), words,
                         to + i);
    };
    for (size_t i = 0; i < 4 * kWords; i += kWords) copy_vector(i);
    size_t i = 4 * kWords;
    for (; i + kWords <= held; i += kWords) simd::StoreU(simd::Load(words, from + i) + skewed, words, to + i);
    if (i < held) copy_vector(i);
  };
  // The row being packed, and the one whose words wait.
  uint32_t* staged = buffers[0];
  size_t held = 0;
  struct Waiting {
    const uint32_t* words;
    size_t held;
    uint32_t* out;
    size_t skew;
  } waiting{buffers[1], 0, out, 0};

  // The words of the passing codes of the group `codes`. In a group of four, `high` gives bytes 2 and 3 of each word;
  // in the groups that start and end the row, where only the lanes of `taken` count, they come from `column`, which is
  // added to each word. A sparse group of four writes one whole vector, 16 words, and asks nothing of how many pass:
  // the loop that calls it checks once for its four groups that none held more. Which kind a call is is known as it
  // compiles, so that groups of four pay nothing for the others' work.
  enum class Kind { kAlone, kInFour, kSparse };
  const auto pack = [&](auto kind, Bytes codes, Bytes lane_numbers, Bytes high, simd::Mask<simd::Tag<uint8_t>> taken,
                        uint32_t column) {
    constexpr bool kAlone = decltype(kind)::value == Kind::kAlone;
    const auto base = simd::Set(words, column << 8);
    // The words of packed numbers first .. first + 15.
    const auto words_from = [&](Bytes packed, size_t first) {
      const auto places = spread + simd::Set(bytes, static_cast<uint8_t>(first));
      const auto lanes = simd::permute_bytes_where(kFirstPairs, packed, places, high);
      const auto joined = simd::BitCast(words, simd::permute_bytes_where(kFirstBytes, codes, lanes, lanes));
      if constexpr (kAlone) {
        return joined + base;
      } else {
        return joined;
      }
    };
    const auto passes = simd::top_bits(simd::AverageRound(codes, raised));
    const auto passing = kAlone ? simd::And(taken, passes) : passes;
    const size_t passed = simd::CountTrue(bytes, passing);
    const auto packed = simd::compress_bytes(lane_numbers, passing);
    if constexpr (decltype(kind)::value == Kind::kSparse) {
      simd::StoreU(words_from(packed, 0), words, staged + held);
    } else {
      simd::StoreU(simd::LowerHalf(words_from(packed, 0)), half, staged + held);
      if (passed > kHalf) [[unlikely]] {
        for (size_t first = kHalf; first < passed; first += 2 * kHalf) {
          simd::StoreU(words_from(packed, first), words, staged + held + first);
        }
      }
    }
    held += passed;
  };
  const std::integral_constant<Kind, Kind::kAlone> alone;
  const std::integral_constant<Kind, Kind::kInFour> in_four;
  const std::integral_constant<Kind, Kind::kSparse> sparse;
  const auto every_lane = simd::FirstN(bytes, kGroup);
  const auto no_high = simd::Zero(bytes);
  const auto next_high = simd::Set(words, uint32_t{1} << 16);

  bool sparse_rows = true;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* const row = codes + r * count;
    uint32_t* const row_out = out + r * count;
    const size_t skew = (kGroup - reinterpret_cast<uintptr_t>(row) % kGroup) % kGroup;
    const uint8_t* const lines = row + skew;
    const size_t whole = (count - skew) / kGroup * kGroup;  // columns in whole lines
    size_t written = 0;
    // The columns before the first line, whose column 0 lies `skew` before that of the first line.
    if (skew != 0)
      pack(alone, simd::LoadU(bytes, row), numbers[0], no_high, simd::FirstN(bytes, skew), 0 - uint32_t(skew));
    auto high = simd::Zero(words);
    size_t column = 0;  // from the first line
    // A sparse run loops over its groups and the others write the four out: the compiler makes faster code of each
    // that way, the second keeping each group's lane numbers in a register.
    const auto pack_four = [&](auto kind) {
      const auto high_bytes = simd::BitCast(bytes, high);
      if constexpr (decltype(kind)::value == Kind::kSparse) {
        for (size_t g = 0; g < 4; ++g) {
          pack(kind, simd::Load(bytes, lines + column + g * kGroup), numbers[g], high_bytes, every_lane, 0);
        }
      } else {
        const auto pack_group = [&](size_t g) {
          pack(kind, simd::Load(bytes, lines + column + g * kGroup), numbers[g], high_bytes, every_lane, 0);
        };
        pack_group(0);
        pack_group(1);
        pack_group(2);
        pack_group(3);
      }
    };
    const auto flush_if_full = [&] {
      if (held >= kStaged) [[unlikely]] {
        copy(staged, held, row_out + written, skew);
        written += held;
        held = 0;
      }
    };
    // Runs of four sparse groups, up to the first that holds more than a vector of words. Rows after one that held
    // more than 8 passing codes a run on average go group by group from the start: packing a run again costs more
    // than the test in each group would have.
    if (sparse_rows) {
      for (; column + kFour <= whole; column += kFour, high = high + next_high) {
        const size_t before = held;
        pack_four(sparse);
        if (held - before > simd::kLanes<uint32_t>) [[unlikely]] {
          held = before;
          break;
        }
        flush_if_full();
      }
    }
    for (; column + kFour <= whole; column += kFour, high = high + next_high) {
      pack_four(in_four);
      flush_if_full();
    }
    for (size_t g = 0; column < whole; column += kGroup, ++g) {
      pack(in_four, simd::Load(bytes, lines + column), numbers[g], simd::BitCast(bytes, high), every_lane, 0);
    }
    // The columns after the last line, as the lanes after the first `seen` of the group that ends the row.
    if (skew + whole < count) {
      const size_t last = count - kGroup, seen = skew + whole - last;
      pack(alone, simd::LoadU(bytes, row + last), numbers[0], no_high, simd::Not(simd::FirstN(bytes, seen)),
           static_cast<uint32_t>(last - skew));
    }
    counts[r] = static_cast<int32_t>(written + held);
    sparse_rows = (written + held) * kFour <= 8 * count;
    copy(waiting.words, waiting.held, waiting.out, waiting.skew);
    waiting = {staged, held, row_out + written, skew};
    staged = buffers[(r + 1) % 2];
    held = 0;
  }
  copy(waiting.words, waiting.held, waiting.out, waiting.skew);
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

void pack_rows_at_least(const uint8_t* codes, size_t rows, size_t count, uint8_t floor, uint32_t* out,
                        int32_t* counts) {
#ifdef KIVRA_SIMD_COMPRESS_BYTES
  if (count >= simd::kLanes<uint8_t>) return pack_byte_rows_at_least(codes, rows, count, floor, out, counts);
#endif
  pack_each_row(codes, rows, count, floor, out, counts);
}

void pack_rows_at_least(const uint16_t* codes, size_t rows, size_t count, uint16_t floor, uint32_t* out,
                        int32_t* counts) {
  pack_each_row(codes, rows, count, floor, out, counts);
}

}  // namespace kivra
