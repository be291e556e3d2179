// Makes up operands for an op variant, and spoils operands that work.
#pragma once

#include <random>

#include "ops_framework/bound_variant.h"
#include "tests/ops/hostile/trial.h"

namespace vrek::testing {

class Mutator {
 public:
  Mutator(const std::string& signature, uint32_t seed);

  // Operands of the right types, most of which share one shape.
  Trial guess();
  // The operands of a variant of the same op, given this variant's types and then changed in a few places.
  Trial mutate(Trial trial);

 private:
  uint32_t below(size_t limit) { return random_() % limit; }
  bool one_in(uint32_t chances) { return below(chances) == 0; }
  template <typename T>
  T pick(std::initializer_list<T> choices) {
    return choices.begin()[below(choices.size())];
  }

  uint32_t small_size();
  uint32_t edge_word();
  uint32_t near(uint32_t value);

  std::string type_of(size_t operand) const;
  HostTensor make(TensorSpec spec, ByteVector contents = {});
  void spoil_spec(TensorSpec& spec);
  void spoil_contents(ByteVector& bytes);
  void spoil(Trial& trial);
  void resize_together(Trial& trial, uint32_t size, size_t axis);

  const kivra::BoundVariant& variant_;
  std::vector<std::string> types_;
  std::mt19937 random_;
};

}  // namespace vrek::testing
