// Float16 powers, broadcast by shape: the library's powf rounded to float16, or e^(y ln x) by the fixed-point steps.
#include "kernels/float16_math.h"
#include "ops/float16/same_shape.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

bool broadcast_inputs(const Tensor& out, const Tensor& base, const Tensor& exponent) {
  return broadcasts_to(base, out) && broadcasts_to(exponent, out);
}

GraphStatus power_reference(TensorOf<Float16>& out, const TensorOf<Float16>& base, const TensorOf<Float16>& exponent) {
  KIVRA_WARNING("fp16_power", 29, "Power using reference code in(b x h x w x d)=%ux%ux%ux%u\n", out.dim(kBatch),
                out.dim(kHeight), out.dim(kWidth), out.dim(kDepth));
  if (!broadcast_inputs(out, base, exponent)) return GraphStatus::ShapeMismatch;
  return map_elements(out, std::tie(base, exponent), float16_power_reference);
}

GraphStatus power_by_tiles(TensorOf<Float16>& out, const TensorOf<Float16>& base, const TensorOf<Float16>& exponent) {
  if (!broadcast_inputs(out, base, exponent)) return GraphStatus::ShapeMismatch;
  return map_elements(out, std::tie(base, exponent), float16_power);
}

// The DSP takes the steps block by block where the three tensors have the same sizes and as many blocks, and
// otherwise warns and falls back to the reference.
GraphStatus power_of_blocks(TensorOf<Float16>& out, const TensorOf<Float16>& base, const TensorOf<Float16>& exponent) {
  const bool matching = same_dims(out, base, exponent) && out.block_counts() == base.block_counts() &&
                        out.block_counts() == exponent.block_counts();
  if (!matching) {
    KIVRA_WARNING("fp16_power", 146, "Oops: bad blocks, trying to bail...\n");
    return power_reference(out, base, exponent);
  }
  return power_by_tiles(out, base, exponent);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<power_reference>, {"Pow.fp16@fe*3"}, kVector},
    {op<power_of_blocks>, {"Pow.fp16@ce*3", "Pow.fp16.tcm@Ce*3"}, kVector},
    {op<power_by_tiles>, {"Pow.fp16.tcm.tile@Ce*3"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
