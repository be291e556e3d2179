// Predicates: single codes that later ops read to choose or skip work. True is the code of 1.0 in the predicate's
// quantization and false the code of 0.0, so a predicate of step 0.5 and offset 10 holds 12 or 10.

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Below this an element is false; a NaN is not below it, so it counts as true.
constexpr float kLeastTrue = 0.99999f;

template <typename Code>
void store(TensorOf<Code>& predicate, float value) {
  *predicate.data() = predicate.quantize(value);
}

template <typename Code>
void store_truth(TensorOf<Code>& predicate, bool truth) {
  store(predicate, truth ? 1.0f : 0.0f);
}

// Whether every element, at any rank, stands for a true value. An empty tensor is true.
void all_true(TensorOf<uint8_t>& out, const Tensor& in) {
  const Reals elements(in, Region::all_axes(in));
  const IndexN& sizes = elements.sizes();
  bool truth = true;
  IndexN index = IndexN::filled(sizes.rank(), 0);
  for (size_t left = in.element_count(); truth && left > 0; --left) {
    truth = !(elements.read(index) < kLeastTrue);
    for (size_t axis = index.rank(); axis-- > 0 && ++index[axis] == sizes[axis];) index[axis] = 0;
  }
  store_truth(out, truth);
}

// Whether channel 0 of batch 0 is zero in every whole band of eight rows; the rows below the last band do not count.
void all_false_token_mask(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& mask) {
  constexpr uint32_t kBandRows = 8;
  const uint32_t rows = mask.dim(kHeight) / kBandRows * kBandRows;
  uint8_t any = 0;
  if (mask.dim(kBatch) > 0 && mask.dim(kDepth) > 0) {
    for (uint32_t h = 0; h < rows; ++h) {
      for (uint32_t w = 0; w < mask.dim(kWidth); ++w) any |= mask.at(0, h, w, 0);
    }
  }
  store_truth(out, any == 0);
}

// The real value of the first element, rounded and saturated to the predicate's codes; 0.0 for an empty tensor.
void to_predicate(TensorOf<uint16_t>& out, const Tensor& in) {
  store(out, in.element_count() == 0 ? 0.0f : Reals(in).read(Index4()));
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<all_true>, {"AllTrue@qB.t"}, kVector},
    {op<all_false_token_mask>, {"AllFalse.mobilebert_token_mask@qB.CB"}, kVector},
    {op<to_predicate>, {"ToPredicate@qH.t"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
