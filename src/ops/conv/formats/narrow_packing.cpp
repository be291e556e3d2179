// Packs signed weights of 4 or 2 bits, which arrive one to a byte, into the forms that the matrix unit reads.
//
// For 16-bit activations the rows of a chunk share their bytes, so a chunk shrinks to 4 or 2 rows. For 8-bit ones, two
// neighbouring groups of 4-bit weights share theirs.

#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

using namespace matrix;

// The bits of a packing op's mode.
constexpr int32_t kWholePairsOfGroups = 1;
constexpr int32_t kShareRows = 2;
constexpr int32_t kAsForUnpacking = 2;

void put_field(int8_t* __restrict to, const int8_t* from, int bits, int shift) {
  for (size_t i = 0; i < kRowBytes; ++i) to[i] = static_cast<int8_t>(to[i] | (from[i] & ((1 << bits) - 1)) << shift);
}

template <typename Visit>
void for_each_row(const WeightLayout& layout, Visit visit) {
  for (size_t group = 0; group < layout.groups(); ++group) {
    for (size_t slot = 0; slot < layout.taps(); ++slot) {
      for (size_t row = 0; row < layout.rows(); ++row) visit(group, slot, row);
    }
  }
}

// `shifts` places each of the rows that share a byte. The order of the chunks stays that of the input.
template <size_t kRowsPerByte>
void pack_rows(Tensor& out, const Tensor& in, const std::array<int, kRowsPerByte>& shifts) {
  constexpr size_t kPackedChunkRows = kChunkRows / kRowsPerByte;
  const WeightLayout source = weight_layout(in);
  const WeightLayout packed(weight_order(in), source.taps(), ceil_div(source.rows(), kChunkRows) * kPackedChunkRows,
                            source.groups(), kPackedChunkRows);
  const int8_t* const from = stored_weights(in, source.bytes()).data();
  int8_t* const to = writable_weights(out, packed.bytes()).data();

  std::fill_n(to, packed.bytes(), 0);
  for_each_row(source, [&](size_t group, size_t slot, size_t row) {
    put_field(to + packed.row_offset(group, slot, row / kRowsPerByte), from + source.row_offset(group, slot, row),
              8 / kRowsPerByte, shifts[row % kRowsPerByte]);
  });
}

// With `has_phases`, the taps go from the order of stride 2 to its split form.
void pack_groups(Tensor& out, const Tensor& in, bool has_phases, bool whole_pairs) {
  const WeightLayout source = weight_layout(in);
  size_t groups = round_up(ceil_div(source.groups(), 2), whole_pairs ? 2 : 1);
  if (weight_order(out) == WeightOrder::Shuffled) groups = std::max(groups, weight_layout(out).groups());
  const WeightLayout packed(weight_order(out), source.taps(), source.rows(), groups);
  const int8_t* const from = stored_weights(in, source.bytes()).data();
  int8_t* const to = writable_weights(out, packed.bytes()).data();

  const FilterTaps before{in.dim(kFilterRows), in.dim(kFilterColumns), has_phases ? TapOrder::Phases : TapOrder::Rows};
  const FilterTaps after{before.height, before.width, has_phases ? TapOrder::SplitPhases : TapOrder::Rows};
  std::fill_n(to, packed.bytes(), 0);
  for_each_row(source, [&](size_t group, size_t tap, size_t row) {
    const size_t tap_row = tap / before.width, tap_column = tap % before.width;
    put_field(to + packed.row_offset(group / 2, after.slot(tap_row, tap_column), row),
              from + source.row_offset(group, before.slot(tap_row, tap_column), row), 4, group % 2 * 4);
  });
}

void pack_nibbles(Tensor& out, const Tensor& in, int32_t mode, bool has_phases) {
  if (mode & kShareRows) return pack_rows<2>(out, in, {0, 4});
  pack_groups(out, in, has_phases, !has_phases && mode & kWholePairsOfGroups);
}

void pack_4bit_weights(Tensor& out, const Tensor& in, const TensorShape<4>& stride, const Tensor& mode) {
  pack_nibbles(out, in, scalar<int32_t>(mode), stride.dim(kHeight) != 1 || stride.dim(kWidth) != 1);
}

void pack_4bit_weights_gen5(Tensor& out, const Tensor& in, const Tensor& mode) {
  pack_nibbles(out, in, scalar<int32_t>(mode), false);
}

void pack_weights(Tensor& out, const Tensor& in, const Tensor& mode) {
  pack_rows<4>(out, in, scalar<int32_t>(mode) & kAsForUnpacking ? std::array{0, 4, 2, 6} : std::array{0, 2, 4, 6});
}

// The inverse of ConvLayer.unpack_weights: two runs of nibbles merge into one of 2-bit fields.
void pack_4bit_to_2bit_weights(Tensor& out, const Tensor& in, const Tensor& mode) {
  constexpr int32_t kStayUnpacked = 0x30;
  constexpr size_t kLongRun = 2048;
  constexpr uint8_t kLowerHalves = 0x33;
  KIVRA_DEBUG("conv_weights", 552, "input size %zu, output size %zu\n", in.total_storage_elements(),
              out.total_storage_elements());
  if (scalar<int32_t>(mode) & kStayUnpacked) return;

  const std::span<const int8_t> from = stored_weights(in);
  const std::span<int8_t> to = writable_weights(out, round_up(ceil_div(from.size(), 2), kRowBytes));
  const auto halves_at = [&](size_t i) { return i < from.size() ? from[i] & kLowerHalves : 0; };
  for (size_t done = 0, run; done < from.size(); done += 2 * run) {
    run = from.size() - done >= 2 * kLongRun ? kLongRun : kRowBytes;
    for (size_t i = 0; i < run; ++i)
      to[done / 2 + i] = static_cast<int8_t>(halves_at(done + i) | halves_at(done + run + i) << 2);
  }
}

constexpr OpVariant kVariants[] = {
    {op<pack_4bit_weights>, {"ConvLayer.gen3.opt.pack_4bit_weights@{x,X}{wb,pb,sb}*2.s4.ni"}, op_flags::kVector},
    {op<pack_4bit_weights_gen5>, {"ConvLayer.opt.pack_4bit_weights@{x,X}{wb,pb,sb}*2.ni"}, op_flags::kVector},
    {op<pack_weights>, {"ConvLayer.gen3.opt.pack_weights@{f,F}b.{x,X}{wb,pb,sb}.ni"}, op_flags::kVector},
    {op<pack_4bit_to_2bit_weights>,
     {"ConvLayer.pack_weights_4bit_to_2bit@{f,F}b.{x,X}{wb,pb,sb}.fi"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
