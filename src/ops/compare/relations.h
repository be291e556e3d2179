// The six comparisons, each one function object that serves floats, integers and vectors of either alike.
#pragma once

#include <type_traits>

namespace kivra {

// Each compares as the built-in operators do: integers exactly, floats in IEEE order, where a NaN is unequal to
// everything, ordered before or after nothing, and -0.0 equals +0.0. Vectors (of integers) give masks.
enum class Order : unsigned char { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

struct Relation {
  Order order;
  const char* name;  // as the reference forms trace it
};

inline constexpr Relation kEqual{Order::Equal, "equal_to"};
inline constexpr Relation kNotEqual{Order::NotEqual, "not_equal_to"};
inline constexpr Relation kLess{Order::Less, "less"};
inline constexpr Relation kLessEqual{Order::LessEqual, "less_equal"};
inline constexpr Relation kGreater{Order::Greater, "greater"};
inline constexpr Relation kGreaterEqual{Order::GreaterEqual, "greater_equal"};

template <const Relation& kRelation>
struct Holds {
  template <typename T>
  auto operator()(const T& x, const T& y) const {
    if constexpr (kRelation.order == Order::Equal) return x == y;
    if constexpr (kRelation.order == Order::NotEqual) return x != y;
    if constexpr (kRelation.order == Order::Less) return x < y;
    if constexpr (kRelation.order == Order::LessEqual) {
      if constexpr (std::is_arithmetic_v<T>)
        return x <= y;
      else
        return Not(x > y);  // vectors of integers, which have no operator <=
    }
    if constexpr (kRelation.order == Order::Greater) return x > y;
    if constexpr (kRelation.order == Order::GreaterEqual) {
      if constexpr (std::is_arithmetic_v<T>)
        return x >= y;
      else
        return Not(x < y);
    }
  }
};

}  // namespace kivra
