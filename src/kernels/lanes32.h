// Thirty-two lanes: what one vector of 32-bit values holds on the DSP, whatever the width of this CPU's vectors.
//
// Reductions, norms and softmax define their sums lane by lane on such vectors and then fold the lanes together. Kept
// here, every CPU adds the same values in the same order and gets the same bits:
//
//   simd::Lanes32<float> even, odd;
//   for (size_t i = 0; i < count; i += 64) simd::add_pairs(even, odd, row + i);  // 64 float16 values a step
//   even += odd;
//   const float total = even.fold_sum();
//
// Lanes combine with lanes of the same index only, so any vector width gives the same result; the one step that moves
// values between lanes, the fold, is defined here once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "kernels/simd.h"

namespace kivra::simd {

template <typename T>
class Lanes32 {
 public:
  static constexpr size_t kCount = 32;
  static_assert(sizeof(T) == 4 && kCount % kLanes<T> == 0);

  Lanes32() = default;
  explicit Lanes32(T value) {
    for (T& lane : lanes_) lane = value;
  }

  // Elements widened to T as simd::load_as widens them. A partial load fills the lanes from `count` on with 0.
  template <typename Element>
  static Lanes32 load(const Element* from) {
    Lanes32 result;
    for (size_t i = 0; i < kCount; i += kLanes<T>) Store(load_as<T>(from + i), Tag<T>(), result.lanes_ + i);
    return result;
  }
  template <typename Element>
  static Lanes32 load_first(const Element* from, size_t count) {
    Element staged[kCount] = {};
    std::copy_n(from, std::min(count, kCount), staged);
    return load(staged);
  }

  // Stores every lane as simd::store_as does.
  template <typename Element>
  void store(Element* to) const {
    for (size_t i = 0; i < kCount; i += kLanes<T>) store_as(Load(Tag<T>(), lanes_ + i), to + i);
  }

  T operator[](size_t lane) const { return lanes_[lane]; }
  T& operator[](size_t lane) { return lanes_[lane]; }
  std::span<const T, kCount> lanes() const { return lanes_; }

  // lane = combine(lane, other's lane) for every lane, where combine takes and returns vectors.
  template <typename Combine>
  Lanes32& combine(const Lanes32& other, Combine combine) {
    for (size_t i = 0; i < kCount; i += kLanes<T>) {
      Store(combine(Load(Tag<T>(), lanes_ + i), Load(Tag<T>(), other.lanes_ + i)), Tag<T>(), lanes_ + i);
    }
    return *this;
  }

  // Integers wrap.
  Lanes32& operator+=(const Lanes32& other) {
    return combine(other, [](auto a, auto b) { return a + b; });
  }
  template <typename Element>
  Lanes32& add(const Element* from) {
    return *this += load(from);
  }

  Lanes32& operator*=(T factor) {
    return combine(Lanes32(factor), [](auto a, auto b) { return a * b; });
  }

  // Folds the lanes towards lane 0 with shifts of 1, 2, 4, 8 and 16 lanes: at each step every lane i is combined with
  // lane i + shift, and the lanes past the end with `filler`. Lane 0 ends with all 32 lanes combined, in pairs of
  // neighbours, then pairs of pairs; the other lanes keep the partial results.
  template <typename Combine>
  T fold(Combine combine, T filler) {
    for (size_t shift = 1; shift < kCount; shift *= 2) {
      alignas(HWY_MAX_BYTES) T shifted[2 * kCount];
      std::copy_n(lanes_, kCount, shifted);
      std::fill_n(shifted + kCount, kCount, filler);
      for (size_t i = 0; i < kCount; i += kLanes<T>) {
        Store(combine(Load(Tag<T>(), lanes_ + i), LoadU(Tag<T>(), shifted + i + shift)), Tag<T>(), lanes_ + i);
      }
    }
    return lanes_[0];
  }

  // A zero that enters a float lane turns -0 into +0.
  T fold_sum() {
    return fold([](auto a, auto b) { return a + b; }, T{0});
  }

 private:
  alignas(HWY_MAX_BYTES) T lanes_[kCount] = {};
};

// Adds 64 elements: those of even index to the lanes of `even`, the others to `odd`.
template <typename T, typename Element>
void add_pairs(Lanes32<T>& even, Lanes32<T>& odd, const Element* from) {
  const Tag<T> lanes;
  alignas(HWY_MAX_BYTES) T evens[Lanes32<T>::kCount];
  alignas(HWY_MAX_BYTES) T odds[Lanes32<T>::kCount];
  for (size_t i = 0; i < Lanes32<T>::kCount; i += kLanes<T>) {
    const auto lower = load_as<T>(from + 2 * i);
    const auto upper = load_as<T>(from + 2 * i + kLanes<T>);
    Store(ConcatEven(lanes, upper, lower), lanes, evens + i);
    Store(ConcatOdd(lanes, upper, lower), lanes, odds + i);
  }
  even.add(evens);
  odd.add(odds);
}

// The same for the first `count` of them; the rest count as 0.
template <typename T, typename Element>
void add_first_pairs(Lanes32<T>& even, Lanes32<T>& odd, const Element* from, size_t count) {
  Element staged[2 * Lanes32<T>::kCount] = {};
  std::copy_n(from, std::min(count, 2 * Lanes32<T>::kCount), staged);
  add_pairs(even, odd, staged);
}

}  // namespace kivra::simd
