// Plain sums of the stored bytes of a flat 8-bit tensor into int32 words, for a consumer that applies the input's
// zero and scale itself.

#include "ops/reduce/view_words.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "reduce_opt";

// The most bytes of 255 whose sum an int32 holds.
constexpr int32_t kLargestSafeCount = 8421504;

// Sums in 32 bits, kept as their bit patterns: exact as unsigned up to 2^32 - 1.
struct ByteSumFold {
  uint32_t start() const { return 0; }
  void add(uint32_t& sum, const uint8_t* run, uint64_t count, uint64_t stride) const {
    for (uint64_t i = 0; i < count; ++i) sum += run[i * stride];
  }
  int32_t finish(uint32_t sum) const { return static_cast<int32_t>(sum); }
};

GraphStatus byte_sums(FlatTensor<int32_t>& out, const FlatTensor<uint8_t>& in, const FlatTensor<int32_t>& view_words) {
  const std::optional<ViewWords> view = read_view_words(view_words, 5, kSource);
  if (!view || !view_fits(view->extents(), out, in, kSource)) return GraphStatus::Failed;
  const auto count =
      static_cast<int32_t>(static_cast<uint32_t>(view->words[1]) * static_cast<uint32_t>(view->words[3]));
  if (count > kLargestSafeCount) {
    KIVRA_WARNING(kSource, 488, "The result of Sum.qu8.to.i32 might exceed the range of int32.\n");
  }
  fold_view(out.data(), in.data(), view->extents(), ByteSumFold{});
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<byte_sums>, {"Sum.qu8.to.i32@fi.fB.fi", "Sum.qu8.to.i32@Fi.FB.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
