// Moves of blocked activations between main memory and VTCM, and of flat ones into blocks. Blocks move whole between
// equal encodings; elements in another encoding than the output's are requantized into it.

#include <cstring>

#include "ops/data_prep/constant_load.h"
#include "ops/data_prep/move_flags.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Whether copying block for block puts every element in its place.
bool blocks_correspond(const Tensor& out, const Tensor& in) {
  if (same_dims(out, in)) return padding_of(out) == padding_of(in) && out.block_counts() == in.block_counts();
  return BlockGrid(out).offset() == BlockGrid(in).offset();
}

// The output's elements from the input's at the same coordinates, requantized.
GraphStatus requantize_into(Tensor& out, const Tensor& in) {
  const Region source(in);
  if (!source.contains({}, sizes_of(out))) return GraphStatus::ShapeMismatch;
  copy_values(out, Reals(in, source.window({}, sizes_of(out))));
  return GraphStatus::Ok;
}

GraphStatus copy_blocks(Tensor& out, const Tensor& in) {
  if (out.blocktab_len() != in.blocktab_len()) {
    KIVRA_WARNING("dataprepare", 302, "using activations_from_vtcm for unaligned tensor\n");
  }
  if (!same_encoding(out, in)) return requantize_into(out, in);
  if (!blocks_correspond(out, in)) {
    const Region source(in);
    if (!source.contains({}, sizes_of(out))) return GraphStatus::ShapeMismatch;
    copy(out, source.window({}, sizes_of(out)));
    return GraphStatus::Ok;
  }
  const auto to = out.blocks();
  const auto from = in.blocks();
  if (from.size() < to.size()) return GraphStatus::ShapeMismatch;
  for (size_t i = 0; i < to.size(); ++i) std::memmove(to[i], from[i], kCroutonBytes);
  return GraphStatus::Ok;
}

// With `kMaySkip`, blocks that the last execution has left in VTCM stay as they are. The blocks of one tensor may lie
// anywhere in VTCM, so each is looked at.
template <bool kMaySkip>
GraphStatus load_blocks(Tensor& out, const Tensor& in, GraphHandle& graph) {
  if (!same_encoding(out, in)) return requantize_into(out, in);
  const auto to = out.blocks();
  const auto from = in.blocks();
  if (to.size() < from.size()) return GraphStatus::ShapeMismatch;
  constexpr auto load = kMaySkip ? load_unless_kept : queue_load;
  for (size_t i = 0; i < from.size(); ++i) {
    const GraphStatus status = load(graph, to[i], from[i], kCroutonBytes, load_flags(in));
    if (failed(status)) return status;
  }
  return GraphStatus::Ok;
}

// Where the elements of `in` go. They may run on into the padding behind the output's own.
std::optional<Region> room_for(Tensor& out, const Tensor& in) {
  if (same_dims(out, in)) return out;
  const Region stored = Region::with_padding(out);
  if (!stored.contains(padding_of(out), sizes_of(in))) return std::nullopt;
  return stored.window(padding_of(out), sizes_of(in));
}

GraphStatus flat_to_blocks(Tensor& out, const Tensor& in) {
  const auto room = room_for(out, in);
  if (!room) return GraphStatus::ShapeMismatch;
  if (!same_encoding(out, in)) {
    copy_values({out, *room}, in);
  } else if (same_dims(out, in)) {
    copy_to_blocks(out, in);
  } else {
    copy(*room, in);
  }
  return GraphStatus::Ok;
}

// Quantized elements keep their real values, in the output's quantization.
template <typename Element>
GraphStatus flat_to_blocks_reference(CroutonTensor<Element>& out, const FlatTensor<Element>& in) {
  KIVRA_WARNING("dataprepare", 125,
                "Data Prepare reference code: int data_prepare(OutType &, const InType &, kivra::GHandleX) "
                "[OutType = ConcreteTensor<Tdefs::%s>, InType = ConcreteTensor<Tdefs::%s>]\n",
                out.type().name, in.type().name);
  const auto room = room_for(out, in);
  if (!room) return GraphStatus::ShapeMismatch;
  if (!is_quantized(in.dtype())) {
    copy(*room, in);
    return GraphStatus::Ok;
  }
  return map_elements(View<Element>(*room), in, [&](Element code) { return out.quantize(in.dequantize(code)); });
}

constexpr OpVariant kVariants[] = {
    {op<flat_to_blocks>, {"ConvLayer.opt.activations_to_vtcm@C{B,H,e,g}.f$1."}, op_flags::kVector},
    {op<flat_to_blocks_reference<int8_t>>, {"ConvLayer.opt.activations_to_vtcm@Cb.fb."}},
    {op<flat_to_blocks_reference<uint16_t>>, {"ConvLayer.opt.activations_to_vtcm@CH.FH."}, op_flags::kVector},
    {op<flat_to_blocks_reference<int32_t>>, {"ConvLayer.opt.activations_to_vtcm@Ci.fi."}, op_flags::kVector},
    {op<copy_blocks>,
     {"ConvLayer.opt.activations_to_vtcm@C{B,b,H,h,e,g,i}.c$1.", "ConvLayer.opt.activations_to_vtcm@W1H.w1H.",
      "ConvLayer.opt.activations_from_vtcm@c{B,b,H,e,g,i}.C$1.", "ConvLayer.opt.activations_from_vtcm@w1H.W1H."},
     kVectorMove},
    {op<load_blocks<true>>, {"ConvLayer.opt.activations_to_vtcm_dma@C{B,H,e,g}.c$1."}, kDmaMove},
    {op<load_blocks<false>>, {"ConvLayer.opt.activations_to_vtcm_dma@W1H.w1H."}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
