// Two moves that reshape the operands of a convolution, on tensors of any types: every element takes the value of its
// source in its destination's encoding, by its bits where the two encodings are one.

#include <algorithm>

#include "ops_framework/foundation/reals.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

// Widens a slice along dimension 2 (a filter's input channels): input column w lands at w + off, where off is the
// depth of the third operand, and the columns around it hold zero.
GraphStatus slicing_weights_impl(Tensor& out, const Tensor& slice, const Tensor& offset_carrier) {
  const Index4 sizes = sizes_of(out);
  if (sizes.batch == 0) return GraphStatus::Ok;
  if (slice.dim(0) < sizes.batch || slice.dim(1) < sizes.height || slice.dim(3) < sizes.depth) {
    return GraphStatus::ShapeMismatch;
  }
  const Coord offset = offset_carrier.dim(3);
  const Coord columns = std::min<Coord>(slice.dim(2), std::max<Coord>(sizes.width - offset, 0));

  const GraphStatus status = map_reals(out, std::tie(), [] { return 0.0f; });
  if (columns > 0 && status == GraphStatus::Ok) {
    copy_values(Reals(out, Region(out).slab(kWidth, offset, columns)),
                Reals(slice, Region(slice).window(Index4(), sizes.with(kWidth, columns))));
  }
  return status;
}

// Gives every channel of the output the value of channel 0 of the input.
GraphStatus bcast_replicate(Tensor& out, const Tensor& in) {
  const Index4 sizes = sizes_of(out);
  if (sizes.batch == 0) return GraphStatus::Ok;
  if (in.dim(0) < sizes.batch || in.dim(1) < sizes.height || in.dim(2) < sizes.width) return GraphStatus::ShapeMismatch;
  const Reals channel(in, Region(in).window(Index4(), sizes.with(kDepth, 1)));
  copy_values(out, channel.broadcast_to(Region(out).sizes()));
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<slicing_weights_impl>, {"SlicingWeights@t*3"}, 0x52},
    {op<bcast_replicate>, {"ConvLayer.bcast_replicate@t*2"}, 0x42},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
