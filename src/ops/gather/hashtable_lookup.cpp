// Looks keys up in a sorted key list by binary search and copies the value row of each hit, with a hit flag.
#include <cstdint>
#include <cstring>

#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

// A key as the lookup compares it: an int32 through a float, cut toward zero (exact up to 2^24).
int64_t key_of(int64_t stored) { return static_cast<int64_t>(static_cast<float>(static_cast<int32_t>(stored))); }

bool is_flat_buffer(const Tensor& tensor) {
  return tensor.rank() == 4 && tensor.layout().is_flat() && tensor.blocktab_len() == 1;
}

// out row i = the values row of the key equal to lookups[i] (zero bytes if none), hits[i] = the code of 1.0 or 0.0.
// The n lookups and K keys are the innermost dimensions of their tensors; a values row holds its last three
// dimensions. The values must hold K rows, the output n rows and the hits n elements, else ShapeMismatch.
GraphStatus hashtable_lookup(Tensor& out, Tensor& hits, const Tensor& lookups, const Tensor& keys,
                             const Tensor& values) {
  if (!is_flat_buffer(out) || !is_flat_buffer(values) || lookups.rank() != 4 || keys.rank() != 4) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t n = lookups.dim(3), count = keys.dim(3);
  const size_t row = values.dim(1) * values.dim(2) * values.dim(3);
  const size_t row_bytes = row * values.element_bytes();
  if (values.element_count() / std::max<size_t>(row, 1) < count || out.element_count() / std::max<size_t>(row, 1) < n ||
      out.element_bytes() != values.element_bytes() || hits.element_count() < n) {
    return GraphStatus::ShapeMismatch;
  }
  const IndexReader wanted = IndexReader(lookups, IndexReader::Reading::kCodes).first(n);
  const IndexReader sorted = IndexReader(keys, IndexReader::Reading::kCodes).first(count);
  const auto* from = static_cast<const std::byte*>(values.raw_data());
  auto* to = static_cast<std::byte*>(out.raw_data());
  for (size_t i = 0; i < n; ++i) {
    const int64_t key = key_of(wanted[i]);
    ptrdiff_t low = 0, high = static_cast<ptrdiff_t>(count) - 1, found = -1;
    while (low <= high) {
      const ptrdiff_t middle = low + (high - low) / 2;
      const int64_t probe = key_of(sorted[static_cast<size_t>(middle)]);
      if (probe == key) {
        found = middle;
        break;
      }
      if (probe < key) {
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    if (found >= 0) {
      std::memcpy(to + i * row_bytes, from + static_cast<size_t>(found) * row_bytes, row_bytes);
    } else {
      std::memset(to + i * row_bytes, 0, row_bytes);
    }
    hits.set_float(i, found >= 0 ? 1.0f : 0.0f);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<hashtable_lookup>,
     {"Hashtable_lookup@ff.fB.fi*2.ff", "Hashtable_lookup@fi.fB.fi*3", "Hashtable_lookup@fB*2.fi*2.fB"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
