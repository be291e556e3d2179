/*
 * Intersects one candidate box with many kept ones and compares each intersection with the
 * threshold times the union. Whole vectors of kept boxes go first, the remainder one at a time by
 * the same arithmetic. The first hit ends the search, so the order of the kept boxes affects the
 * time but not the answer.
 */
#include "kernels/box_overlap.h"

#include "kernels/simd.h"

namespace kivra {
namespace {

// maxNum and minNum up to the sign of a zero, which the test cannot tell apart: a NaN gives way to the other value.
template <typename D, typename V>
V larger(D, V a, V b) {
  // A NaN in a fails Gt and yields b; a NaN in b fails to equal itself and yields a.
  return simd::IfThenElse(simd::Or(simd::Gt(a, b), simd::Ne(b, b)), a, b);
}

template <typename D, typename V>
V smaller(D, V a, V b) {
  return simd::IfThenElse(simd::Or(simd::Lt(a, b), simd::Ne(b, b)), a, b);
}

bool scalar_suppresses(const BoxColumns& kept, size_t i, const OrderedCorners& c, float t) {
  const float lo0 = c.lo0 > kept.lo0[i] || kept.lo0[i] != kept.lo0[i] ? c.lo0 : kept.lo0[i];
  const float hi0 = c.hi0 < kept.hi0[i] || kept.hi0[i] != kept.hi0[i] ? c.hi0 : kept.hi0[i];
  const float lo1 = c.lo1 > kept.lo1[i] || kept.lo1[i] != kept.lo1[i] ? c.lo1 : kept.lo1[i];
  const float hi1 = c.hi1 < kept.hi1[i] || kept.hi1[i] != kept.hi1[i] ? c.hi1 : kept.hi1[i];
  if (!(lo0 < hi0) || !(lo1 < hi1) || !(c.area > 0.0f) || !(kept.area[i] > 0.0f)) return false;
  const float inter = (hi0 - lo0) * (hi1 - lo1);
  // Two 2 by 2 boxes shifted by 1 along one axis have inter 2 and union 6: t = 0.3 gives 1.8 and
  // suppresses, t = 0.5 gives 3 and does not.
  return inter > t * ((c.area + kept.area[i]) - inter);
}

}  // namespace

bool any_box_suppresses(const BoxColumns& kept, size_t count, const OrderedCorners& candidate, float threshold) {
  const simd::Tag<float> d;
  const size_t step = simd::Lanes(d);
  const auto c_lo0 = simd::Set(d, candidate.lo0), c_hi0 = simd::Set(d, candidate.hi0);
  const auto c_lo1 = simd::Set(d, candidate.lo1), c_hi1 = simd::Set(d, candidate.hi1);
  const auto c_area = simd::Set(d, candidate.area), t = simd::Set(d, threshold), zero = simd::Zero(d);
  size_t i = 0;
  for (; i + step <= count; i += step) {
    const auto lo0 = larger(d, c_lo0, simd::LoadU(d, kept.lo0 + i));
    const auto hi0 = smaller(d, c_hi0, simd::LoadU(d, kept.hi0 + i));
    const auto lo1 = larger(d, c_lo1, simd::LoadU(d, kept.lo1 + i));
    const auto hi1 = smaller(d, c_hi1, simd::LoadU(d, kept.hi1 + i));
    const auto area = simd::LoadU(d, kept.area + i);
    const auto inter = simd::Mul(simd::Sub(hi0, lo0), simd::Sub(hi1, lo1));
    const auto beyond = simd::Gt(inter, simd::Mul(t, simd::Sub(simd::Add(c_area, area), inter)));
    // Boxes apart by 2 and 3 have inter (-2) * (-3) = 6, which could pass the test above, so each
    // axis is checked too.
    const auto overlapping = simd::And(simd::And(simd::Lt(lo0, hi0), simd::Lt(lo1, hi1)),
                                       simd::And(simd::Gt(c_area, zero), simd::Gt(area, zero)));
    if (!simd::AllFalse(d, simd::And(overlapping, beyond))) return true;
  }
  // With 8 lanes and 19 boxes, this takes boxes 16 to 18, where a whole vector would read past
  // count.
  for (; i < count; ++i) {
    if (scalar_suppresses(kept, i, candidate, threshold)) return true;
  }
  return false;
}

}  // namespace kivra
