// Widens rows that were gathered from a table of signed 4-bit values, two to a byte with the first in the low half.
#include "ops/io/embedding.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr int kNibbleBits = 4;
constexpr uint8_t kNibbleMask = 0xF;
constexpr uint8_t kNibbleSign = 0x8;

// Flipping the sign bit adds 8 to a nibble's value. The sums wrap around.
void unpack(uint8_t* out, std::span<const uint8_t> packed, uint8_t zero) {
  const uint8_t lowest = zero - kNibbleSign;
  for (size_t i = 0; i < packed.size(); ++i) {
    const uint8_t pair = packed[i];
    out[2 * i] = lowest + ((pair & kNibbleMask) ^ kNibbleSign);
    out[2 * i + 1] = lowest + ((pair >> kNibbleBits) ^ kNibbleSign);
  }
}

GraphStatus unpack_4bit_depth(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in) {
  if (!has_dims(out, sizes_of(in).with(kDepth, 2 * ptrdiff_t{in.dim(kDepth)}))) {
    return KIVRA_FAIL(GraphStatus::BadInput, kGatherSource, 355,
                      "unpack_4bit_depth: shape mismatch (in [%u,%u,%u,%u] vs out [%u,%u,%u,%u]); "
                      "require d_out == 2 * d_in\n",
                      in.dim(0), in.dim(1), in.dim(2), in.dim(3), out.dim(0), out.dim(1), out.dim(2), out.dim(3));
  }
  unpack(out.data(), in.elements(), static_cast<uint8_t>(out.interface_offset()));
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<unpack_4bit_depth>, {"unpack_4bit_depth@FB*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
