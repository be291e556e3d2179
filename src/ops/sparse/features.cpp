// Features in the order of a site table, and back into a dense grid.
//
// A slot-ordered feature map holds a row of CH bytes for each slot of a table: the features of the site in that slot,
// or zeros. The densify ops take a key list with a row for each key (so a table and its map serve as they are) and
// write the rows at their sites, every other position holding the quantized zero. Features keep their values: where
// the map or the grid has another encoding than the rows it takes, each code is requantized into it; between equal
// encodings the bytes are copied.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "ops/sparse/site_keys.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra::sparse {
namespace {

constexpr const char* kSource = "sparse_conv.cc";

// Copies rows of features between two tensors of byte codes: their bytes where the encodings are equal, else their
// values.
class RowCopy {
 public:
  RowCopy(Tensor& out, const Tensor& in, size_t channels)
      : channels_(channels), bytes_(same_encoding(out, in)), values_(out, in) {}

  void operator()(std::byte* to, const std::byte* from) const {
    if (bytes_) {
      std::memcpy(to, from, channels_);
      return;
    }
    for (size_t c = 0; c < channels_; ++c) values_.at(to + c, from + c);
  }

 private:
  size_t channels_;
  bool bytes_;
  ElementCopy values_;
};

// Map row p = the features of the point whose key the table holds in slot p. A point whose key is absent lands in the
// first empty slot of its sequence, as the table's builder would have put it; one that finds none is left out.
GraphStatus sparse_data_scatter(Tensor& map, Tensor& /*scratch*/, const Tensor& keys, const Tensor& features,
                                const Tensor& count, const Tensor& table_tensor, const Tensor& max_probe) {
  const std::optional<SiteTable> table = SiteTable::of(table_tensor);
  const std::optional<uint64_t> n = count_value(count);
  const size_t channels = features.dim(3);
  if (!table || !n || words_of(keys).size() < *n || words_of(max_probe).empty()) return GraphStatus::ShapeMismatch;
  const std::span<std::byte> rows = bytes_of(map);
  const std::span<const std::byte> points = bytes_of(features);
  if (channels != 0 && (rows.size() / channels < table->size() || points.size() / channels < *n)) {
    return GraphStatus::ShapeMismatch;
  }
  std::ranges::fill(rows, std::byte{0});
  const RowCopy copy_row(map, features, channels);
  const uint64_t probes = static_cast<uint32_t>(words_of(max_probe)[0]);
  for (size_t i = 0; i < *n; ++i) {
    const int32_t key = words_of(keys)[i];
    if (key == kNoSite) continue;
    const std::optional<size_t> slot = table->place_of(key, probes);
    if (slot) copy_row(rows.data() + *slot * channels, points.data() + i * channels);
  }
  return GraphStatus::Ok;
}

// Dense position (z, y, x) = row i of `rows` for key i. Keys whose sites lie off the grid, and rows that the rows
// tensor does not hold, are left out.
template <bool k3D>
GraphStatus sparse_to_dense(Tensor& dense, const Tensor& keys, const Tensor& rows) {
  const size_t count = keys.dim(3), channels = dense.dim(3), pitch = rows.dim(3);
  if (words_of(keys).size() < count) return GraphStatus::ShapeMismatch;
  const std::span<std::byte> grid = bytes_of(dense);
  std::ranges::fill(grid, std::byte(static_cast<uint8_t>(dense.interface_offset())));
  const uint64_t depth = k3D ? dense.dim(0) : 1, height = dense.dim(1), width = dense.dim(2);
  const KeyFields fields = KeyFields::of(k3D ? depth : 0, height, width);
  const std::span<const std::byte> from = bytes_of(rows);
  const RowCopy copy_row(dense, rows, channels);
  for (size_t i = 0; i < count; ++i) {
    const int32_t key = words_of(keys)[i];
    if (key == kNoSite) continue;
    const auto [z, y, x] = fields.unpack(key);
    if (uint64_t(z) >= depth || uint64_t(y) >= height || uint64_t(x) >= width) continue;
    if (i * pitch + channels > from.size()) continue;
    const size_t at = ((uint64_t(z) * height + uint64_t(y)) * width + uint64_t(x)) * channels;
    if (at + channels > grid.size()) continue;
    copy_row(grid.data() + at, from.data() + i * pitch);
    if constexpr (!k3D) {
      KIVRA_DEBUG(kSource, 2133,
                  "SparseConv:SparseToDense2D: Writing to out(%d,%d,%d), decoded from keyval=%d, (%u,%u)\n", -1, int(y),
                  int(x), key, unsigned(height), unsigned(width));
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<sparse_data_scatter>, {"SparseData_Scatter@FB.Fi.fi.FB.ni.Fi.fi"}},
    {op<sparse_to_dense<true>>, {"SparseToDense@fB.fi.fB"}},
    {op<sparse_to_dense<false>>, {"SparseToDense2D@fB.fi.fB"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::sparse
