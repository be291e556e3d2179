// Between the coordinate rows in which a cloud of points arrives and the keys of its sites, and the narrowing of
// 16-bit results to their low bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ops/sparse/site_keys.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra::sparse {
namespace {

constexpr const char* kSource = "sparse_conv.cc";
constexpr size_t kRowWords = 4;

// The key widths of the grid that a dense shape describes: its last dimension is the channels, before it x, y and z.
KeyFields fields_of_dense(const Tensor& dense_shape, bool with_z) {
  KeyFields fields =
      KeyFields::of(dim_from_end(dense_shape, 4), dim_from_end(dense_shape, 3), dim_from_end(dense_shape, 2));
  if (!with_z) fields.z_bits = 0;
  return fields;
}

// keys[i] = the key of row i = (batch, z, y, x), or -1 if a coordinate is -1.
GraphStatus squash_coords(Tensor& keys, const Tensor& coords, const Tensor& /*unread*/, const Tensor& dense_shape) {
  const size_t n = keys.dim(3);
  const std::span<const int32_t> rows = words_of(coords);
  if (dense_shape.rank() < 4 || rows.size() / kRowWords < n || words_of(keys).size() < n) {
    return GraphStatus::ShapeMismatch;
  }
  const KeyFields fields = fields_of_dense(dense_shape, true);
  int32_t* out = words_of(keys).data();
  for (size_t i = 0; i < n; ++i) {
    const int32_t* row = rows.data() + kRowWords * i;
    const bool absent = row[1] == kNoSite || row[2] == kNoSite || row[3] == kNoSite;
    out[i] = absent ? kNoSite : fields.pack(row[1], row[2], row[3]);
  }
  return GraphStatus::Ok;
}

// The same in 2-D: rows are (batch, unused, y, x) in layout 0 and (batch, y, x, unused) otherwise, and a row counts
// only where its unused column holds -1.
GraphStatus squash_coords_2d(Tensor& keys, const Tensor& coords, const Tensor& /*unread*/, const Tensor& dense_shape,
                             const Tensor& layout) {
  const size_t n = keys.dim(3);
  const std::span<const int32_t> rows = words_of(coords);
  if (dense_shape.rank() < 4 || rows.size() / kRowWords < n || words_of(keys).size() < n) {
    return GraphStatus::ShapeMismatch;
  }
  KIVRA_DEBUG(kSource, 837, "SparseConv:SquashCoords2D SORVIK: Getting dense_shape: b: %u, y: %u, x: %u, c: %u\n",
              unsigned(dim_from_end(dense_shape, 4)), unsigned(dim_from_end(dense_shape, 3)),
              unsigned(dim_from_end(dense_shape, 2)), unsigned(dim_from_end(dense_shape, 1)));
  const KeyFields fields = fields_of_dense(dense_shape, false);
  const bool unused_first = truncate_to<int64_t>(scalar<float>(layout)) == 0;
  int32_t* out = words_of(keys).data();
  for (size_t i = 0; i < n; ++i) {
    const int32_t* row = rows.data() + kRowWords * i;
    const int32_t unused = unused_first ? row[1] : row[3];
    const int32_t y = unused_first ? row[2] : row[1], x = unused_first ? row[3] : row[2];
    out[i] = unused != kNoSite || y == kNoSite || x == kNoSite ? kNoSite : fields.pack(0, y, x);
  }
  return GraphStatus::Ok;
}

// Row i of the coordinates = (0, z, y, x) of key i, or four -1 for a key of -1; words after the fourth stay.
GraphStatus restore_coords(Tensor& coords, const Tensor& keys, const Tensor& dense_shape) {
  const size_t n = coords.dim(2), pitch = coords.dim(3);
  if (n == 0) return GraphStatus::Ok;
  if (dense_shape.rank() < 4 || pitch < kRowWords || words_of(coords).size() / pitch < n || words_of(keys).size() < n) {
    return GraphStatus::ShapeMismatch;
  }
  const KeyFields fields = fields_of_dense(dense_shape, true);
  int32_t* rows = words_of(coords).data();
  for (size_t i = 0; i < n; ++i) {
    const int32_t key = words_of(keys)[i];
    int32_t* row = rows + i * pitch;
    if (key == kNoSite) {
      std::fill_n(row, kRowWords, kNoSite);
      continue;
    }
    const auto [z, y, x] = fields.unpack(key);
    row[0] = 0;
    row[1] = static_cast<int32_t>(z);
    row[2] = static_cast<int32_t>(y);
    row[3] = static_cast<int32_t>(x);
  }
  return GraphStatus::Ok;
}

// The low byte of every 16-bit element, whatever either tensor's quantization.
GraphStatus low_bytes(Tensor& out, const Tensor& in) {
  const size_t count = in.element_count();
  if (out.total_storage_bytes() < count || in.total_storage_bytes() < 2 * count) return GraphStatus::ShapeMismatch;
  const auto* from = static_cast<const uint16_t*>(in.raw_data());
  auto* to = static_cast<uint8_t*>(out.raw_data());
  for (size_t i = 0; i < count; ++i) to[i] = static_cast<uint8_t>(from[i]);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<squash_coords>, {"SquashCoords@fi*2.ni.t"}},
    {op<squash_coords_2d>, {"SquashCoords2D@fi*2.ni.t.ni"}},
    {op<restore_coords>, {"RestoreCoords@fi.Fi.t", "RestoreCoords@Fi.fi.t"}},
    {op<low_bytes>, {"Bit16to8@FB.FH"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::sparse
