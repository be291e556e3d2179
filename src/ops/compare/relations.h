// The six comparisons, each one function object that serves floats, integers and vectors of either alike.
#pragma once

#include <type_traits>

namespace kivra {

// Each compares as the built-in operators do: integers exactly, floats in IEEE order, where a NaN is unequal to
// everything, ordered before or after nothing, and -0.0 equals +0.0. Vectors (of integers) give masks.
struct Relation {
  const char* name;  // as the reference forms trace it
};

inline constexpr Relation kEqual{"equal_to"};
inline constexpr Relation kNotEqual{"not_equal_to"};
inline constexpr Relation kLess{"less"};
inline constexpr Relation kLessEqual{"less_equal"};
inline constexpr Relation kGreater{"greater"};
inline constexpr Relation kGreaterEqual{"greater_equal"};

template <const Relation& kRelation>
struct Holds {
  template <typename T>
  auto operator()(const T& x, const T& y) const {
    if constexpr (&kRelation == &kEqual) return x == y;
    if constexpr (&kRelation == &kNotEqual) return x != y;
    if constexpr (&kRelation == &kLess) return x < y;
    if constexpr (&kRelation == &kLessEqual) {
      if constexpr (std::is_arithmetic_v<T>)
        return x <= y;
      else
        return Not(x > y);  // vectors of integers, which have no operator <=
    }
    if constexpr (&kRelation == &kGreater) return x > y;
    if constexpr (&kRelation == &kGreaterEqual) {
      if constexpr (std::is_arithmetic_v<T>)
        return x >= y;
      else
        return Not(x < y);
    }
  }
};

}  // namespace kivra
