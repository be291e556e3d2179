// Casts between float32, int32, 8-bit booleans and float16, in any layout. Narrowing to float16 rounds to nearest,
// ties to even, as Float16(float) does; widening is exact.
//
// The serialized names of most of these casts are this library's own: Cast_fp32_to_fp16.ref, Cast_fp32_to_fp16,
// Cast (float16 to float32), Cast_int32_to_fp16, Cast_fp16_to_fp32, Cast_fp16_to_fp32_tile, Cast_bool8_to_fp16 and
// Cast_fp16_to_fp32_crt. ForceFormat_Crouton_Cast is the DSP's.
#include <cstdint>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

GraphStatus narrow_to_float16(TensorOf<Float16>& out, const TensorOf<float>& in) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_lanes(out, in, [](auto x) { return x; });
}

GraphStatus widen_to_float(TensorOf<float>& out, const TensorOf<Float16>& in) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_lanes(out, in, [](auto x) { return x; });
}

// The DSP first builds the float by truncating the integer's low bits; every integer whose float differs that way
// lies far beyond the float16 range, so the nearest float gives the same float16.
GraphStatus int32_to_float16(TensorOf<Float16>& out, const TensorOf<int32_t>& in) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_elements(out, in, [](int32_t x) { return Float16(static_cast<float>(x)); });
}

// One block of channels at most. The channels of the written pixels beyond the depth become +0.
GraphStatus flat_to_blocks(TensorOf<Float16>& out, const TensorOf<float>& in) {
  if (in.dim(kDepth) > 32) return GraphStatus::ShapeMismatch;
  const GraphStatus status = narrow_to_float16(out, in);
  if (status != GraphStatus::Ok) return status;
  const Region all = Region::with_padding(out);
  const uint32_t beyond = out.pad(kDepth) + out.dim(kDepth);
  const auto spare = static_cast<uint32_t>(all.sizes()[kDepth]) - beyond;
  if (spare != 0 && out.element_count() != 0) {
    const Index4 corner{out.pad(kBatch), out.pad(kHeight), out.pad(kWidth), beyond};
    fill(all.window(corner, {out.dim(kBatch), out.dim(kHeight), out.dim(kWidth), spare}), ElementBits(uint16_t{0}));
  }
  return GraphStatus::Ok;
}

// Any byte but 0 is true, 1.0.
GraphStatus bool8_to_float16(TensorOf<Float16>& out, const TensorOf<uint8_t>& in) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  return map_elements(out, in, [](uint8_t x) { return Float16(x != 0 ? 1.0f : 0.0f); });
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<narrow_to_float16>,
     {"Cast_fp32_to_fp16.ref@{fe.ff,Fe.Ff}", "Cast_fp32_to_fp16@{f,F}e.{f,F}f", "Cast_fp32_to_fp16@{c,C}e.{f,F}f"},
     kVector},
    {op<widen_to_float>,
     {"Cast@{ff.fe,Ff.Fe}", "Cast_fp16_to_fp32@{ff.ce,ff.Ce,Ff.Ce,Ff.Fe,ff.fe,Ff.ce}", "Cast_fp16_to_fp32_tile@Ff.Ce",
      "Cast_fp16_to_fp32_crt@Ff.Ce"},
     kVector},
    {op<int32_to_float16>, {"Cast_int32_to_fp16@{fe.fi,Fe.Fi}"}, kVector},
    {op<flat_to_blocks>, {"ForceFormat_Crouton_Cast@{ce.ff,Ce.Ff}"}, kVector},
    {op<bool8_to_float16>, {"Cast_bool8_to_fp16@{ce.cB,Ce.CB}"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
