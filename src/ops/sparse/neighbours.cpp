// Neighbour tables: for every slot of an output table and every kernel offset, the slot of the input site that the
// offset reads, or -1. The input coordinate is ruled out first by the grid, then by the bloom filter of the input
// keys, and only then searched for. A flag chooses between a regular convolution and a submanifold one, whose kernel
// is centred on the output site.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "ops/sparse/site_keys.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra::sparse {
namespace {

constexpr const char* kSource = "sparse_conv.cc";

// The product of two 64-bit values fits in 128 bits, so `coordinate` cannot wrap for large
// strides, dilations or offsets, and `on_grid` judges the true coordinate before a caller narrows
// it to int64_t.
__extension__ typedef __int128 Wide;

// Where the input sites are and how to find them.
struct InputSites {
  // `table` and `filter` are views of the input tensors' storage, so copying this struct copies no
  // slots and it must not outlive those tensors. Table, filter and probe count have to describe
  // the same set of keys: a key that the filter lacks is reported absent even if the table holds
  // it.
  ConvGeometry geometry;
  SiteTable table;
  SiteFilter filter;
  uint64_t max_probe;
  int64_t submanifold;

  // The input coordinate of output coordinate `o` through kernel index `k` on one axis; the centring of a submanifold
  // kernel does not scale with the dilation.
  Wide coordinate(const ConvAxis& axis, int64_t o, int64_t k) const {
    // The flag is a multiplier, not a branch. At 0 the term drops out: stride 2, pad 1, o = 3, k =
    // 0 gives 6 - 1 = 5. At 1 the pad cancels and half the kernel is taken off instead: kernel 3,
    // stride 1, dilation 1, o = 5 reads 4, 5 and 6 for k = 0, 1, 2.
    return Wide{o} * axis.stride + (Wide{axis.pad} - axis.kernel / 2) * submanifold - axis.pad +
           Wide{k} * axis.dilation;
  }

  // This has to come before `pack`, which cuts each field to its width: with an extent of 8 and so
  // 4 bits, x = 16 would turn into x = 0 and find an unrelated site. Coordinates that pass also
  // never pack to -1, since a value below its extent cannot fill its field with ones.
  bool on_grid(const ConvAxis& axis, Wide c) const { return c >= 0 && c < axis.in; }
};

// Gathers what both table forms need, or nothing if the geometry, the table or the filter is
// unusable or a scalar operand has no words. A geometry operand with too few elements throws from
// `geometry_value` instead of coming back as nothing.
std::optional<InputSites> read_inputs(size_t spatial_axes, const Tensor& in_shape, const Tensor& in_table,
                                      const Tensor& bloom, const Tensor& in_max_probe, const Tensor& kernel,
                                      const Tensor& strides, const Tensor& pads, const Tensor& dilations,
                                      const Tensor& out_shape, const Tensor& is_subm) {
  const std::optional<ConvGeometry> geometry =
      ConvGeometry::read(spatial_axes, in_shape, kernel, strides, pads, dilations, out_shape);
  const std::optional<SiteTable> table = SiteTable::of(in_table);
  const std::optional<SiteFilter> filter = SiteFilter::of(bloom);
  // The emptiness checks guard the two reads of element 0 in the return below.
  if (!geometry || !table || !filter || words_of(in_max_probe).empty() || words_of(is_subm).empty()) {
    return std::nullopt;
  }
  // Going through uint32_t keeps a negative count large: -1 becomes 4294967295, which `find` cuts
  // to the table's size. Sign-extended to 64 bits it would wrap to 1 once `find` adds 2, and the
  // search would end after a single slot.
  return InputSites{*geometry, *table, *filter, static_cast<uint32_t>(words_of(in_max_probe)[0]), words_of(is_subm)[0]};
}

// Rows of `width` words for each of `rows` output slots, if the tensor holds them.
std::optional<std::span<int32_t>> neighbour_rows(Tensor& neighbours, size_t rows, size_t width) {
  const std::span<int32_t> words = words_of(neighbours);
  // Dividing instead of multiplying keeps a huge `rows` from overflowing the test, and the zero
  // check has to precede the division. With 100 words and a width of 28 there is room for 3 rows,
  // so 4 are refused.
  if (width == 0 || words.size() / width < rows) return std::nullopt;
  return words.first(rows * width);
}

// The whole table: column 0 the output key, column 1 + t the input slot of kernel offset t.
GraphStatus gen_conv_offsets(Tensor& neighbours, Tensor& /*unused*/, const Tensor& in_shape, const Tensor& out_table,
                             const Tensor& bloom, const Tensor& in_table, const Tensor& in_max_probe,
                             const Tensor& kernel, const Tensor& strides, const Tensor& pads, const Tensor& dilations,
                             const Tensor& out_shape, const Tensor& is_subm) {
  const std::optional<InputSites> inputs =
      read_inputs(3, in_shape, in_table, bloom, in_max_probe, kernel, strides, pads, dilations, out_shape, is_subm);
  const size_t rows = out_table.dim(3), width = neighbours.dim(3);
  if (!inputs || words_of(out_table).size() < rows) return GraphStatus::ShapeMismatch;
  // One column for the key and one for each offset: a 3x3x3 kernel needs 28. A wider tensor is
  // accepted, and its spare columns stay -1.
  if (width < 1 + inputs->geometry.kernel_offsets()) return GraphStatus::ShapeMismatch;
  const std::optional<std::span<int32_t>> table = neighbour_rows(neighbours, rows, width);
  if (!table) return GraphStatus::ShapeMismatch;
  // Everything starts as -1, so each `continue` below leaves a correct "no neighbour" behind, and
  // an empty output slot keeps a row of -1 throughout, its key column included.
  std::ranges::fill(*table, kNoSite);
  const auto& [z_axis, y_axis, x_axis] = inputs->geometry.axes;
  for (size_t r = 0; r < rows; ++r) {
    const int32_t key = words_of(out_table)[r];
    if (key == kNoSite) continue;
    // `row` steps past the key and then moves once per offset, with kx fastest. In a 3x3x3 kernel
    // the offset (1, 0, 2) is t = 9 + 0 + 2 = 11 and lands in column 12.
    int32_t* row = table->data() + r * width;
    *row++ = key;
    const auto [oz, oy, ox] = inputs->geometry.out_fields.unpack(key);
    for (int64_t kz = 0; kz < z_axis.kernel; ++kz) {
      const Wide z = inputs->coordinate(z_axis, oz, kz);
      for (int64_t ky = 0; ky < y_axis.kernel; ++ky) {
        const Wide y = inputs->coordinate(y_axis, oy, ky);
        for (int64_t kx = 0; kx < x_axis.kernel; ++kx, ++row) {
          const Wide x = inputs->coordinate(x_axis, ox, kx);
          // The z and y tests wait until the innermost loop because `++row` sits in its header.
          // Leaving an outer loop early would skip those steps and shift all later offsets of the
          // row into wrong columns.
          if (!inputs->on_grid(z_axis, z) || !inputs->on_grid(y_axis, y) || !inputs->on_grid(x_axis, x)) continue;
          const int32_t in_key = inputs->geometry.in_fields.pack(int64_t(z), int64_t(y), int64_t(x));
          // A refusal by the filter is certain, so the -1 already in place is the answer and the
          // probe walk is saved. A pass proves nothing, and `find` may still answer -1.
          if (!inputs->filter.may_hold(in_key)) continue;
          *row = static_cast<int32_t>(inputs->table.find(in_key, inputs->max_probe));
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// The column of one kernel offset, in column 0 of each row, with the steps in the debug log. The log line numbers
// of the 2-D form are its own.
struct SplitLines {
  int dimensions, processing, finding, axis, blocked;
};
constexpr SplitLines kSplit3D{1468, 1520, 1551, 1554, 1557};
constexpr SplitLines kSplit2D{1582, 1626, 1656, 1659, 1662};

// For a given offset this yields what `gen_conv_offsets` puts in column 1 + t, but it stores no
// output key and touches no other column. Rows still lie `width` words apart, so a tensor of width
// 1 is a dense column.
template <size_t kSpatialAxes>
GraphStatus split_column(Tensor& neighbours, const Tensor& in_shape, const Tensor& out_table, const Tensor& bloom,
                         const Tensor& in_table, const Tensor& in_max_probe, const Tensor& kernel,
                         const Tensor& strides, const Tensor& pads, const Tensor& dilations, const Tensor& out_shape,
                         const Tensor& is_subm, std::array<int64_t, 3> offset) {
  constexpr bool k3D = kSpatialAxes == 3;
  constexpr SplitLines kLines = k3D ? kSplit3D : kSplit2D;
  const std::optional<InputSites> inputs = read_inputs(kSpatialAxes, in_shape, in_table, bloom, in_max_probe, kernel,
                                                       strides, pads, dilations, out_shape, is_subm);
  const size_t rows = out_table.dim(3), width = neighbours.dim(3);
  if (!inputs || words_of(out_table).size() < rows) return GraphStatus::ShapeMismatch;
  const std::optional<std::span<int32_t>> column = neighbour_rows(neighbours, rows, width);
  if (!column) return GraphStatus::ShapeMismatch;
  KIVRA_DEBUG(kSource, kLines.dimensions, "SparseConv:GenConvOffsets%s: Input hash dimensions are %u,%u,%u,%u\n",
              k3D ? "" : "2D", in_table.dim(0), in_table.dim(1), in_table.dim(2), in_table.dim(3));
  const auto& axes = inputs->geometry.axes;
  const ConvAxis &z_axis = axes[0], &y_axis = axes[1], &x_axis = axes[2];
  for (size_t r = 0; r < rows; ++r) {
    // The entry is cleared before any test, so an empty output slot, a coordinate off the grid and
    // a refusal by the filter all end as -1 through a plain `continue`.
    int32_t& entry = (*column)[r * width];
    entry = kNoSite;
    const int32_t key = words_of(out_table)[r];
    if (key == kNoSite) continue;
    const auto [oz, oy, ox] = inputs->geometry.out_fields.unpack(key);
    if constexpr (k3D) {
      KIVRA_DEBUG(kSource, kLines.processing,
                  "SparseConv:GenConvOffsets: processing output location at keyval=%d, (z,y,x)=(%d,%d,%d) using out "
                  "sizes(%d,%d,%d)\n",
                  key, int(oz), int(oy), int(ox), int(z_axis.out), int(y_axis.out), int(x_axis.out));
    } else {
      KIVRA_DEBUG(kSource, kLines.processing,
                  "SparseConv:GenConvOffsets2D: processing output location at keyval=%d, (z,y,x)=(%d,%d,%d) using out "
                  "sizes(%d,%d) for weight kernel yy: %d, xx: %d\n",
                  key, -1, int(oy), int(ox), int(y_axis.out), int(x_axis.out), int(offset[1]), int(offset[2]));
    }
    // In the 2-D form the z axis keeps its defaults and the offset is 0, so z comes out as 0 under
    // either kind of convolution and passes the grid test.
    const Wide z = inputs->coordinate(z_axis, oz, offset[0]);
    const Wide y = inputs->coordinate(y_axis, oy, offset[1]);
    const Wide x = inputs->coordinate(x_axis, ox, offset[2]);
    if (!inputs->on_grid(z_axis, z) || !inputs->on_grid(y_axis, y) || !inputs->on_grid(x_axis, x)) continue;
    const int32_t in_key = inputs->geometry.in_fields.pack(int64_t(z), int64_t(y), int64_t(x));
    if (!inputs->filter.may_hold(in_key)) {
      KIVRA_DEBUG(kSource, kLines.blocked, "SparseConv:GenConvOffsets%s: Bloom filter blocking missing inquiry\n",
                  k3D ? "" : "2D");
      continue;
    }
    // Converting through uint32_t first prints the key's 32 bits as they are: a key of -2 shows as
    // 4294967294, not sign-extended where unsigned long has 64 bits.
    const unsigned long key_bits = static_cast<uint32_t>(in_key);
    if constexpr (k3D) {
      KIVRA_DEBUG(kSource, kLines.finding,
                  "SparseConv:GenConvOffset: trying to do a hash_find for inoff...in_hash_size=%u, inkey=%lu, "
                  "xyz=(%d,%d,%d), max_xyz=(%d,%d,%d)\n",
                  unsigned(inputs->table.size()), key_bits, int(x), int(y), int(z), int(x_axis.in), int(y_axis.in),
                  int(z_axis.in));
    } else {
      KIVRA_DEBUG(kSource, kLines.finding,
                  "SparseConv:GenConvOffset2D: trying to do a hash_find for inoff...in_hash_size=%u, inkey=%lu, "
                  "xyz=(%d,%d,%d), max_xyz=(%d,%d)\n",
                  unsigned(inputs->table.size()), key_bits, int(x), int(y), -1, int(x_axis.in), int(y_axis.in));
    }
    KIVRA_DEBUG(kSource, kLines.axis,
                "SparseConv:GenConvOffset%s: y_stride=%d, y_dilation=%d, y_pad=%d, is_subm=%d, y_centershift=%d, "
                "y=%d, yy=%d, y_in=%d\n",
                k3D ? "" : "2D", int(y_axis.stride), int(y_axis.dilation), int(y_axis.pad), int(inputs->submanifold),
                int(y_axis.kernel / 2), int(oy), int(offset[1]), int(y));
    // The result is a slot of the input table, not the position of a site in a key list, so it
    // holds only as long as that table is not rebuilt.
    entry = static_cast<int32_t>(inputs->table.find(in_key, inputs->max_probe));
  }
  return GraphStatus::Ok;
}

// Offsets arrive as real scalars and are cut toward zero, so 2.9 selects kernel index 2.
int64_t offset_value(const Tensor& scalar_operand) { return truncate_to<int64_t>(scalar<float>(scalar_operand)); }

GraphStatus gen_conv_offsets_split(Tensor& column, Tensor& /*unused*/, const Tensor& in_shape, const Tensor& out_table,
                                   const Tensor& bloom, const Tensor& in_table, const Tensor& in_max_probe,
                                   const Tensor& kernel, const Tensor& strides, const Tensor& pads,
                                   const Tensor& dilations, const Tensor& out_shape, const Tensor& is_subm,
                                   const Tensor& kz, const Tensor& ky, const Tensor& kx) {
  // The offset array is in z, y, x order, matching `ConvGeometry::axes`; a swap would compile and
  // read the wrong neighbours.
  return split_column<3>(column, in_shape, out_table, bloom, in_table, in_max_probe, kernel, strides, pads, dilations,
                         out_shape, is_subm, {offset_value(kz), offset_value(ky), offset_value(kx)});
}

GraphStatus gen_conv_offsets_split_2d(Tensor& column, Tensor& /*unused*/, const Tensor& in_shape,
                                      const Tensor& out_table, const Tensor& bloom, const Tensor& in_table,
                                      const Tensor& in_max_probe, const Tensor& kernel, const Tensor& strides,
                                      const Tensor& pads, const Tensor& dilations, const Tensor& out_shape,
                                      const Tensor& is_subm, const Tensor& ky, const Tensor& kx) {
  // The leading 0 stands for the single plane that a 2-D geometry has, as this form has no z
  // operand.
  return split_column<2>(column, in_shape, out_table, bloom, in_table, in_max_probe, kernel, strides, pads, dilations,
                         out_shape, is_subm, {0, offset_value(ky), offset_value(kx)});
}

constexpr OpVariant kVariants[] = {
    {op<gen_conv_offsets>, {"GenConvOffsets@Fi*2.t.fi*2.Fi.fi.t*5.fi"}},
    {op<gen_conv_offsets_split>, {"GenConvOffsetsSplit@fi.Fi.t.fi*2.Fi.fi.t*5.fi.ni*3"}},
    {op<gen_conv_offsets_split_2d>, {"GenConvOffsetsSplit2D@fi.Fi.t.fi*2.Fi.fi.t*5.fi.ni*2"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::sparse
