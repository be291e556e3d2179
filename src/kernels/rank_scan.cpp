#include "kernels/rank_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#include "kernels/simd.h"

namespace kivra {
namespace {

template <RankedBits kForm, typename V>
HWY_INLINE V ranks_of(V bits) {
  const simd::DFromV<V> d;
  if constexpr (kForm == RankedBits::kCodes) {
    return bits;
  } else if constexpr (kForm == RankedBits::kCodesSmallest) {
    return simd::Not(bits);
  } else {
    const V magnitude = simd::And(bits, simd::Set(d, 0x7FFF));
    const V negative = simd::Sub(simd::Zero(d), simd::ShiftRight<15>(bits));  // all ones for a negative value
    const V largest = simd::Add(simd::Set(d, 0x8000), simd::Sub(simd::Xor(magnitude, negative), negative));
    const V ranked = simd::IfThenZeroElse(simd::Gt(magnitude, simd::Set(d, 0x7C00)), largest);
    return kForm == RankedBits::kHalves ? ranked : simd::Sub(simd::Zero(d), ranked);
  }
}

// visit.operator()<kForm>() for a form known at run time.
template <typename Visit>
HWY_INLINE auto with_form(RankedBits form, Visit&& visit) {
  switch (form) {
    case RankedBits::kCodes:
      return visit.template operator()<RankedBits::kCodes>();
    case RankedBits::kCodesSmallest:
      return visit.template operator()<RankedBits::kCodesSmallest>();
    case RankedBits::kHalves:
      return visit.template operator()<RankedBits::kHalves>();
    case RankedBits::kHalvesSmallest:
      break;
  }
  return visit.template operator()<RankedBits::kHalvesSmallest>();
}

// How a group of positions is summed up in one pass: by the extreme of its stored bits, read as unsigned or as signed
// words, largest or smallest. The extreme is an element of the group, so its rank is at most the group's best; it is
// the best where the stored order agrees with the ranks: always for codes, and for float16 values of one sign.
enum class Extreme { kLargest, kSmallest, kLargestSigned, kSmallestSigned };

template <Extreme kExtreme, typename V>
HWY_INLINE V extreme_of(V a, V b) {
  const simd::DFromV<V> d;
  const simd::RebindToSigned<decltype(d)> di;
  switch (kExtreme) {
    case Extreme::kLargest:
      return simd::Max(a, b);
    case Extreme::kSmallest:
      return simd::Min(a, b);
    case Extreme::kLargestSigned:
      return simd::BitCast(d, simd::Max(simd::BitCast(di, a), simd::BitCast(di, b)));
    case Extreme::kSmallestSigned:
      break;
  }
  return simd::BitCast(d, simd::Min(simd::BitCast(di, a), simd::BitCast(di, b)));
}

constexpr size_t kGroupVectors = 8;              // each lane of each of this many vectors is one group
constexpr size_t kBlockVectors = kGroupVectors;  // and the listing pass tests blocks of this many
constexpr size_t kMaxGroups = kGroupVectors * simd::kLanes<uint16_t>;

// The extreme that the first pass sums groups up by: for float16, that of the numbers of the sign that ranks first,
// since the largest signed bits are the highest positive number and the largest unsigned ones the lowest negative.
template <RankedBits kForm>
constexpr Extreme kFirstSide = kForm == RankedBits::kCodes           ? Extreme::kLargest
                               : kForm == RankedBits::kCodesSmallest ? Extreme::kSmallest
                               : kForm == RankedBits::kHalves        ? Extreme::kLargestSigned
                                                                     : Extreme::kLargest;

// Goes on with the groups of raise_to_extremes from position i on, a whole number of runs of their positions, with
// the extremes found before i, and raises ranks[g] to the rank of group g's extreme.
template <RankedBits kForm, Extreme kExtreme, typename V>
HWY_INLINE void raise_from(const uint16_t* elements, size_t i, size_t count, uint16_t* ranks, V e0, V e1, V e2, V e3,
                           V e4, V e5, V e6, V e7) {
  static_assert(kGroupVectors == 8);
  const simd::DFromV<V> d;
  const size_t lanes = simd::Lanes(d), groups = kGroupVectors * lanes;
  const auto at = [&](size_t v) { return simd::LoadU(d, elements + i + v * lanes); };
  for (; i + groups <= count; i += groups) {
    e0 = extreme_of<kExtreme>(e0, at(0));
    e1 = extreme_of<kExtreme>(e1, at(1));
    e2 = extreme_of<kExtreme>(e2, at(2));
    e3 = extreme_of<kExtreme>(e3, at(3));
    e4 = extreme_of<kExtreme>(e4, at(4));
    e5 = extreme_of<kExtreme>(e5, at(5));
    e6 = extreme_of<kExtreme>(e6, at(6));
    e7 = extreme_of<kExtreme>(e7, at(7));
  }
  const auto raise = [&](size_t v, V extreme) {
    uint16_t* to = ranks + v * lanes;
    simd::StoreU(simd::Max(simd::LoadU(d, to), ranks_of<kForm>(extreme)), d, to);
  };
  raise(0, e0), raise(1, e1), raise(2, e2), raise(3, e3), raise(4, e4), raise(5, e5), raise(6, e6), raise(7, e7);
}

// Raises ranks[g] to the rank of group g's extreme, for the groups = kGroupVectors lanes of positions: group g holds
// the positions p < count whose p mod groups is g, and every group holds at least one.
template <RankedBits kForm, Extreme kExtreme>
void raise_to_extremes(const uint16_t* elements, size_t count, uint16_t* ranks) {
  const simd::Tag<uint16_t> d;
  const size_t lanes = simd::Lanes(d);
  const auto at = [&](size_t v) { return simd::LoadU(d, elements + v * lanes); };
  raise_from<kForm, kExtreme>(elements, kGroupVectors * lanes, count, ranks, at(0), at(1), at(2), at(3), at(4), at(5),
                              at(6), at(7));
}

// The n-th largest of the groups' ranks, for n from 1 to the number of groups: the largest value that at least n of
// them reach, found bit by bit from the top with one count of the reaching lanes for each bit.
uint16_t nth_largest_rank(const uint16_t* ranks, size_t n) {
  static_assert(kGroupVectors == 8);
  const simd::Tag<uint16_t> d;
  const size_t lanes = simd::Lanes(d);
  const auto at = [&](size_t v) { return simd::LoadU(d, ranks + v * lanes); };
  const auto r0 = at(0), r1 = at(1), r2 = at(2), r3 = at(3), r4 = at(4), r5 = at(5), r6 = at(6), r7 = at(7);
  uint32_t value = 0;
  for (uint32_t bit = 0x8000; bit != 0; bit >>= 1) {
    const auto trial = simd::Set(d, static_cast<uint16_t>(value | bit));
#if HWY_TARGET <= HWY_AVX3
    // Comparisons give mask registers, whose lanes one population count each counts.
    const auto reaching = [&](auto r) { return simd::CountTrue(d, simd::Eq(simd::Max(r, trial), r)); };
    const size_t count = (reaching(r0) + reaching(r1)) + (reaching(r2) + reaching(r3)) + (reaching(r4) + reaching(r5)) +
                         (reaching(r6) + reaching(r7));
#else
    // Lanes reaching the trial count -1 each, so that the counts of eight vectors add up in one.
    const auto reaching = [&](auto r) { return simd::VecFromMask(d, simd::Eq(simd::Max(r, trial), r)); };
    const auto sum = simd::Add(simd::Add(simd::Add(reaching(r0), reaching(r1)), simd::Add(reaching(r2), reaching(r3))),
                               simd::Add(simd::Add(reaching(r4), reaching(r5)), simd::Add(reaching(r6), reaching(r7))));
    const size_t count = static_cast<uint16_t>(-simd::GetLane(simd::SumOfLanes(d, sum)));
#endif
    if (count >= n) value |= bit;
  }
  return static_cast<uint16_t>(value);
}

// Whether a run is long enough for its groups to give a floor for n.
bool gives_floor(size_t count, size_t n) {
  const size_t groups = kGroupVectors * simd::Lanes(simd::Tag<uint16_t>{});
  return n != 0 && n <= groups && count >= 8 * groups;
}

template <RankedBits kForm>
uint32_t reached_by(const uint16_t* elements, size_t count, size_t n) {
  if (!gives_floor(count, n)) return 0;
  uint16_t ranks[kMaxGroups] = {};
  const auto reached = [&] { return nth_largest_rank(ranks, n); };
  if constexpr (kForm == RankedBits::kCodes) {
    raise_to_extremes<kForm, kFirstSide<kForm>>(elements, count, ranks);
  } else if constexpr (kForm == RankedBits::kCodesSmallest) {
    raise_to_extremes<kForm, kFirstSide<kForm>>(elements, count, ranks);
  } else {
    // Float16 groups are summed up by their best number of the sign that ranks first. Where fewer than n groups have
    // one, most hold only numbers of the other sign, whose best a second pass finds.
    constexpr bool kLargest = kForm == RankedBits::kHalves;
    raise_to_extremes<kForm, kFirstSide<kForm>>(elements, count, ranks);
    if (const uint32_t first = reached(); first > 0x8000) return first;
    raise_to_extremes<kForm, kLargest ? Extreme::kSmallest : Extreme::kSmallestSigned>(elements, count, ranks);
  }
  return reached();
}

// Which stored bits may rank at least a floor: those at least `bound` (kLargest...) or at most it (kSmallest...). Every
// element that does is among them, and the few others (NaNs) fail the exact test after. Float16 ranks above 0x8000
// belong to numbers of the sign that ranks first, whose bits are ordered like their ranks; the ranks up to 0x8000 take
// every number of that sign and those of the other sign from the one nearest to zero on, a run of stored bits that
// ends at a bound.
struct StoredTest {
  Extreme side;
  uint16_t bound;
};

StoredTest stored_test(uint32_t floor, RankedBits form) {
  if (floor == 0) return {Extreme::kLargest, 0};
  switch (form) {
    case RankedBits::kCodes:
      return {Extreme::kLargest, static_cast<uint16_t>(floor)};
    case RankedBits::kCodesSmallest:
      return {Extreme::kSmallest, static_cast<uint16_t>(0xFFFFu - floor)};
    case RankedBits::kHalves:
      if (floor > 0x8000) return {Extreme::kLargestSigned, static_cast<uint16_t>(floor - 0x8000u)};
      return {Extreme::kSmallest, static_cast<uint16_t>(0x10000u - floor)};
    case RankedBits::kHalvesSmallest:
      break;
  }
  if (floor > 0x8000) return {Extreme::kLargest, static_cast<uint16_t>(floor)};
  return {Extreme::kSmallestSigned, static_cast<uint16_t>(0x8000u - floor)};
}

// The scan below a floor: whole vectors are tested, four at a time by their extreme, and only those with a passing
// lane lane by lane.
template <Extreme kSide>
class StoredScan {
  using D = simd::Tag<uint16_t>;
  using V = decltype(simd::Zero(D{}));

 public:
  StoredScan(const uint16_t* elements, uint16_t bound, uint32_t floor, RankedBits form, uint32_t* positions,
             size_t capacity)
      : elements_(elements),
        limit_(simd::Set(D{}, bound)),
        // Only float16 NaNs pass the stored test without reaching the floor, and they reach a floor of 0.
        nan_above_(simd::Set(D{}, form >= RankedBits::kHalves && floor != 0 ? 0x7C00 : 0x7FFF)),
        floor_(floor),
        form_(form),
        positions_(positions),
        capacity_(capacity) {}

  size_t found() const { return found_; }

  // The lanes whose stored bits pass the test.
  auto passing(V bits) const { return simd::Eq(extreme_of<kSide>(bits, limit_), bits); }

  // Takes what passes among the kBlockVectors vectors from `at` on, the extremes of whose halves are `low` and
  // `high`, at least one of which passes. Returns as range does. Narrow vectors go through one loop over the passing
  // lanes of all of them, so that a block that holds one passing element, as most do, costs one well-predicted trip.
  // Wide ones go down by halves and then pairs to the vectors that hold a passing lane, and those one by one: each
  // vector looked into costs a test and a branch, and gathering their masks first costs more.
  HWY_INLINE bool block(size_t at, V low, V high, size_t* next) {
    static_assert(kBlockVectors == 8);
    const size_t lanes = simd::Lanes(D{});
    if constexpr (simd::kLanes<uint16_t> <= 16) {
      uint64_t low_bits = 0, high_bits = 0;
      lane_bits(at, low_bits, high_bits);
      while ((low_bits | high_bits) != 0) {
        const bool in_low = low_bits != 0;
        const size_t lane =
            static_cast<size_t>(std::countr_zero(in_low ? low_bits : high_bits)) + (in_low ? 0 : 4 * lanes);
        low_bits = in_low ? low_bits & (low_bits - 1) : low_bits;
        high_bits = in_low ? high_bits : high_bits & (high_bits - 1);
        if (take(at + lane, next)) return true;
      }
      return false;
    } else {
      const auto half = [&](size_t first, V extreme) {
        if (!passes(extreme)) return false;
        for (size_t v = first; v < first + 4; v += 2) {
          const size_t pair = at + v * lanes;
          if (passes(extreme_of<kSide>(load(pair), load(pair + lanes))) && vector_pair(pair, next)) {
            return true;
          }
        }
        return false;
      };
      return half(0, low) || half(4, high);
    }
  }

  // The passing lanes of the vectors 0 to 3 from `at` on in `low` and of 4 to 7 in `high`, each vector's after the
  // one before it.
  void lane_bits(size_t at, uint64_t& low, uint64_t& high) const {
    const size_t lanes = simd::Lanes(D{});
#if HWY_TARGET == HWY_AVX2
    // Two vectors' tests packed to bytes give one bit for each lane, once the packing's 128-bit halves are put back
    // in order.
    const auto pair_bits = [&](size_t v) {
      const __m256i first = simd::VecFromMask(D{}, passing(load(at + v * lanes))).raw;
      const __m256i second = simd::VecFromMask(D{}, passing(load(at + (v + 1) * lanes))).raw;
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(first, second), 0xD8);
      return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(bytes))};
    };
    low = pair_bits(0) | pair_bits(2) << 32, high = pair_bits(4) | pair_bits(6) << 32;
#else
    for (size_t v = 0; v < 4; ++v) {
      low |= mask_bits(passing(load(at + v * lanes))) << (v * lanes);
      high |= mask_bits(passing(load(at + (v + 4) * lanes))) << (v * lanes);
    }
#endif
  }

  // Whether any lane of `extreme` passes.
  bool passes(V extreme) const { return !simd::AllFalse(D{}, passing(extreme)); }

  // The extreme of each lane over the four vectors from `at` on.
  V extreme_of_four(size_t at) const {
    const size_t lanes = simd::Lanes(D{});
    return extreme_of<kSide>(extreme_of<kSide>(load(at), load(at + lanes)),
                             extreme_of<kSide>(load(at + 2 * lanes), load(at + 3 * lanes)));
  }

  // Scans [begin, end); true when the positions are full, *next then being where to go on. A block is tested by its
  // extreme and looked into at once where it passes: the branch costs less than gathering the tests of many blocks.
  bool range(size_t begin, size_t end, size_t* next) {
    const size_t lanes = simd::Lanes(D{}), block_size = kBlockVectors * lanes;
    size_t i = begin;
    for (; i + block_size <= end; i += block_size) {
      const V low = extreme_of_four(i), high = extreme_of_four(i + 4 * lanes);
      if (passes(extreme_of<kSide>(low, high)) && block(i, low, high, next)) return true;
    }
    for (; i + 4 * lanes <= end; i += 4 * lanes) {
      if (!passes(extreme_of_four(i))) continue;
      for (size_t v = 0; v < 4; ++v) {
        if (vector(i + v * lanes, next)) return true;
      }
    }
    for (; i + lanes <= end; i += lanes) {
      if (vector(i, next)) return true;
    }
    for (; i < end; ++i) {
      if (take(i, next)) return true;
    }
    return false;
  }

 private:
  V load(size_t at) const { return simd::LoadU(D{}, elements_ + at); }

  bool take(size_t at, size_t* next) {
    if (rank_of_bits(elements_[at], form_) < floor_) return false;
    positions_[found_++] = static_cast<uint32_t>(at);
    if (found_ < capacity_) return false;
    *next = at + 1;
    return true;
  }

  static uint64_t mask_bits(simd::Mask<D> mask) {
    static_assert(simd::kLanes<uint16_t> <= 64);
    uint8_t bytes[8] = {};
    simd::StoreMaskBits(D{}, mask, bytes);
    uint64_t bits;
    std::memcpy(&bits, bytes, sizeof bits);
    return bits;
  }

  // The lanes that reach the floor: those that pass the stored test, less the NaNs that cannot.
  simd::Mask<D> reaching(V bits) const {
    const auto nan = simd::Gt(simd::And(bits, simd::Set(D{}, 0x7FFF)), nan_above_);
    return simd::AndNot(nan, passing(bits));
  }

  // Takes the reaching lanes of the two vectors from `at` on, which fill a word. Returns as take.
  HWY_INLINE bool vector_pair(size_t at, size_t* next) {
    static_assert(2 * simd::kLanes<uint16_t> <= 64);
    const uint64_t bits = mask_bits(reaching(load(at))) | mask_bits(reaching(load(at + simd::Lanes(D{}))))
                                                              << simd::Lanes(D{});
    return lanes_of(at, bits, next);
  }

  // Takes the reaching lanes of the vector at `at`. Returns as take.
  HWY_INLINE bool vector(size_t at, size_t* next) { return lanes_of(at, mask_bits(reaching(load(at))), next); }

  // Takes the positions `at` + i for the bits i of `bits` with the count held in a register, not a field.
  HWY_INLINE bool lanes_of(size_t at, uint64_t bits, size_t* next) {
    size_t found = found_;
    for (; bits != 0; bits &= bits - 1) {
      const size_t position = at + static_cast<size_t>(std::countr_zero(bits));
      positions_[found++] = static_cast<uint32_t>(position);
      if (found == capacity_) {
        found_ = found;
        *next = position + 1;
        return true;
      }
    }
    found_ = found;
    return false;
  }

  const uint16_t* elements_;
  V limit_;
  V nan_above_;
  uint32_t floor_;
  RankedBits form_;
  uint32_t* positions_;
  size_t capacity_;
  size_t found_ = 0;
};

template <Extreme kSide>
size_t stored_at_least(const uint16_t* elements, size_t from, size_t count, StoredTest test, uint32_t floor,
                       RankedBits form, uint32_t* positions, size_t capacity, size_t* next) {
  StoredScan<kSide> scan(elements, test.bound, floor, form, positions, capacity);
  scan.range(from, count, next);
  return scan.found();
}

}  // namespace

uint32_t rank_reached_by(const uint16_t* elements, size_t count, size_t n, RankedBits form) {
  return with_form(form, [&]<RankedBits kForm> { return reached_by<kForm>(elements, count, n); });
}

namespace {

// One stable pass of a counting sort: the keys of `from`, taken from the last back where `backwards`, to their places
// in `to` by digit_of(key), lowest digit first. Digits lie below `digits`, at most 256.
template <typename Digit>
void place_by_digit(const uint32_t* from, size_t count, bool backwards, size_t digits, Digit digit_of, uint32_t* to) {
  uint16_t starts[256];
  std::fill_n(starts, digits, 0);
  for (size_t i = 0; i < count; ++i) ++starts[digit_of(from[i])];
  uint16_t start = 0;
  for (size_t d = 0; d < digits; ++d) start = static_cast<uint16_t>(start + std::exchange(starts[d], start));
  for (size_t k = 0; k < count; ++k) {
    const uint32_t key = from[backwards ? count - 1 - k : k];
    to[starts[digit_of(key)]++] = key;
  }
}

// The sort of sort_listed_keys where the ranks span fewer values than a vector has lanes, as they do among the best
// of a long row: the keys of each rank are packed out of vectors that hold them last position first, from a start
// that a count of the ranks gives, so that the ranks go on side by side rather than each after the one before.
void sort_few_ranks(const uint32_t* keys, size_t count, uint32_t top, uint32_t span, uint32_t* sorted) {
  const simd::Tag<uint32_t> d;
  const size_t lanes = simd::Lanes(d), vectors = (count + lanes - 1) / lanes;
  constexpr size_t kMaxVectors = (kMaxSortedKeys + simd::kLanes<uint32_t> - 1) / simd::kLanes<uint32_t>;
  HWY_ALIGN uint32_t last_first[kMaxVectors * simd::kLanes<uint32_t>];
  HWY_ALIGN uint32_t digits[kMaxVectors * simd::kLanes<uint32_t>];
  for (size_t i = 0; i < count; ++i) last_first[i] = keys[count - 1 - i];
  std::fill(last_first + count, last_first + vectors * lanes, 0u);
  const auto apart = simd::Set(d, span + 1);  // the digit of the lanes past the keys, which no rank has
  for (size_t v = 0; v < vectors; ++v) {
    const size_t i = v * lanes;
    const auto of_keys = simd::Sub(simd::Set(d, top), simd::ShiftRight<16>(simd::Load(d, last_first + i)));
    simd::Store(simd::IfThenElse(simd::FirstN(d, count - i), of_keys, apart), d, digits + i);
  }
  size_t start = 0;
  for (uint32_t digit = 0; digit <= span; ++digit) {
    const auto wanted = simd::Set(d, digit);
    size_t held = 0;
    for (size_t i = 0; i < count; i += lanes) held += simd::CountTrue(d, simd::Eq(simd::Load(d, digits + i), wanted));
    size_t placed = start;
    start += held;
    for (size_t i = 0; i < count; i += lanes) {
      const auto taken = simd::Eq(simd::Load(d, digits + i), wanted);
      placed += simd::CompressBlendedStore(simd::Load(d, last_first + i), taken, d, sorted + placed);
    }
  }
}

// key_listed for one form: the elements are fetched one by one, and ranked and joined to their positions in vectors.
template <RankedBits kForm>
void key_form(const uint16_t* elements, const uint32_t* positions, size_t count, uint32_t* keys) {
  const simd::Tag<uint32_t> d;
  const simd::Rebind<uint16_t, decltype(d)> d16;
  const size_t lanes = simd::Lanes(d);
  HWY_ALIGN uint16_t bits[kMaxSortedKeys + simd::kLanes<uint32_t>];
  for (size_t i = 0; i < count; ++i) bits[i] = elements[positions[i]];
  std::fill(bits + count, bits + (count + lanes - 1) / lanes * lanes, uint16_t{0});
  for (size_t i = 0; i < count; i += lanes) {
    const auto listed = simd::FirstN(d, count - i);
    const auto ranks = simd::PromoteTo(d, ranks_of<kForm>(simd::Load(d16, bits + i)));
    const auto key = simd::Or(simd::ShiftLeft<16>(ranks), simd::MaskedLoad(listed, d, positions + i));
    simd::BlendedStore(key, listed, d, keys + i);
  }
}

}  // namespace

void key_listed(const uint16_t* elements, const uint32_t* positions, size_t count, RankedBits form, uint32_t* keys) {
  with_form(form, [&]<RankedBits kForm> { key_form<kForm>(elements, positions, count, keys); });
}

void sort_listed_keys(const uint32_t* keys, size_t count, uint32_t* sorted) {
  uint32_t top = 0, bottom = 0xFFFF;
  for (size_t i = 0; i < count; ++i) top = std::max(top, keys[i] >> 16), bottom = std::min(bottom, keys[i] >> 16);
  // A key's digits are those of top - rank, which is 0 for the best.
  const uint32_t span = top >= bottom ? top - bottom : 0;
  // Packing the chosen lanes of a vector is one instruction on AVX-512, and a table and several elsewhere.
  constexpr bool kPacksInOne = HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3;
  if (kPacksInOne && span < simd::kLanes<uint32_t>) {
    sort_few_ranks(keys, count, top, span, sorted);
    return;
  }
  if (span < 256) {
    place_by_digit(
        keys, count, true, span + 1, [=](uint32_t key) { return top - (key >> 16); }, sorted);
    return;
  }
  uint32_t low_first[kMaxSortedKeys];
  place_by_digit(
      keys, count, true, 256, [=](uint32_t key) { return (top - (key >> 16)) & 0xFFu; }, low_first);
  place_by_digit(
      low_first, count, false, (span >> 8) + 1, [=](uint32_t key) { return (top - (key >> 16)) >> 8; }, sorted);
}

size_t ranks_at_least(const uint16_t* elements, size_t from, size_t count, uint32_t floor, RankedBits form,
                      uint32_t* positions, size_t capacity, size_t* next) {
  *next = count;
  if (floor > 0xFFFF || capacity == 0 || from >= count) return 0;
  const StoredTest test = stored_test(floor, form);
  switch (test.side) {
    case Extreme::kLargest:
      return stored_at_least<Extreme::kLargest>(elements, from, count, test, floor, form, positions, capacity, next);
    case Extreme::kSmallest:
      return stored_at_least<Extreme::kSmallest>(elements, from, count, test, floor, form, positions, capacity, next);
    case Extreme::kLargestSigned:
      return stored_at_least<Extreme::kLargestSigned>(elements, from, count, test, floor, form, positions, capacity,
                                                      next);
    case Extreme::kSmallestSigned:
      break;
  }
  return stored_at_least<Extreme::kSmallestSigned>(elements, from, count, test, floor, form, positions, capacity, next);
}

}  // namespace kivra
