// The bloom filter of a key list. It only sets bits, so a filter that the graph did not clear keeps what it held.
#include <cstdint>
#include <optional>

#include "ops/sparse/site_keys.h"
#include "ops_framework/op_variants.h"

namespace kivra::sparse {
namespace {

GraphStatus gen_bloom(Tensor& filter_tensor, const Tensor& keys) {
  std::optional<SiteFilter> filter = SiteFilter::of(filter_tensor);
  const size_t n = keys.dim(3);
  if (!filter || words_of(keys).size() < n) return GraphStatus::ShapeMismatch;
  for (const int32_t key : words_of(keys).first(n)) {
    if (key != kNoSite) filter->add(key);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<gen_bloom>, {"GenBloom@Fi*2"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::sparse
