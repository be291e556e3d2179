// Repeating a tensor: along every axis where the input's size differs from the output's, the input is read at index 0
// over and over. Between equal encodings the bits are copied; otherwise the values are brought into the output's
// quantization.

#include <cstring>

#include "kernels/elementwise/conversion_kernels.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// The input, stepping along each axis whose size it shares with the output and standing still along the others. An
// input with an empty axis has nothing to repeat.
std::optional<Region> repeated(const Region& in, const Index4& sizes) {
  Index4 steps;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) steps[axis] = in.sizes()[axis] == sizes[axis] ? 1 : 0;
  if (!in.contains({}, sizes, steps)) return std::nullopt;
  return in.window({}, sizes, steps);
}

GraphStatus broadcast_values(Tensor& out, const Tensor& in) {
  const Region to = four_axes(out);
  const Index4 sizes(to.sizes());
  if (sizes.empty()) return GraphStatus::Ok;
  const std::optional<Region> from = repeated(four_axes(in), sizes);
  if (!from) return GraphStatus::ShapeMismatch;
  copy_values(Reals(out, to), Reals(in, *from));
  return GraphStatus::Ok;
}

GraphStatus broadcast_impl(Tensor& out, const Tensor& in) { return broadcast_values(out, in); }

GraphStatus broadcast_tile_impl(Tensor& out, const Tensor& in) {
  KIVRA_DEBUG("broadcast", 54, "Broadcast.... in: (%s) out: (%s) %.*s \n", dims_text(in).c_str(),
              dims_text(out).c_str(), static_cast<int>(out.type().code.size()), out.type().code.data());
  return broadcast_values(out, in);
}

// Spreads one pixel over the whole output, then requantizes the output's blocks in place when the control asks for
// it: word 0 non-zero, words 1 and 2 the factor and the zero codes. A control that asks for none between encodings
// that differ has the values requantized as they spread.
GraphStatus broadcast_1x1x1xd_to_1xnxnxd(Tensor& out, const Tensor& in, const Tensor& control) {
  const auto words = try_parameter_span<uint32_t>(control, 3);
  if (!words) return GraphStatus::BadParameter;
  const Index4 sizes = sizes_of(out);
  if (sizes_of(in) != Index4(1, 1, 1, sizes.depth)) return GraphStatus::ShapeMismatch;
  if (sizes.empty()) return GraphStatus::Ok;
  if ((*words)[0] == 0 && !same_encoding(out, in)) {
    copy_values(out, Reals(in).broadcast_to(sizes));
    return GraphStatus::Ok;
  }
  copy(out, Region(in).broadcast_to(sizes));
  if ((*words)[0] != 0) {
    PackedScale scale;
    ZeroPair zeros;
    std::memcpy(&scale, &(*words)[1], sizeof scale);
    std::memcpy(&zeros, &(*words)[2], sizeof zeros);
    const auto blocks = out.blocks();
    requantize_crouton_u8(blocks.data(), blocks.data(), blocks.size(), scale, zeros);
  }
  return GraphStatus::Ok;
}

// Every element three times in a row: output element 3k + j is input element k, requantized where the encodings
// differ. The output's sizes do not matter, as long as it holds them all.
GraphStatus tile_16_by_depth_thrice(Tensor& out, const Tensor& in) {
  const size_t count = in.element_count();
  if (out.total_storage_bytes() / sizeof(uint16_t) < 3 * count) return GraphStatus::ShapeMismatch;
  if (count == 0) return GraphStatus::Ok;
  const Region from = Region::dense(in.raw_data(), sizeof(uint16_t), {count, 1});
  copy_values({out, Region::dense(out.raw_data(), sizeof(uint16_t), {count, 3})}, {in, from.broadcast_to({count, 3})});
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<broadcast_1x1x1xd_to_1xnxnxd>,
     {"ResizeBilinear.crouton_broadcast@cB*2.fi", "ResizeBilinear.crouton_broadcast.tcm@CB*2.fi"},
     op_flags::kVector},
    {op<broadcast_impl>, {"Broadcast@t*2"}, op_flags::kVector},
    {op<broadcast_tile_impl>, {"Broadcast@{f,F,c,C}{B,H,e,g}*2", "Broadcast@{f,F}{f,s,i}*2"}, op_flags::kVector},
    {op<tile_16_by_depth_thrice>, {"Tile_depth_thrice@{f,F}H*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
