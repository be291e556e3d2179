// Ops that compute nothing. They hand on a tensor's values or its bits, or only give it a consumer.
#include <cstring>

#include "ops/io/conversion.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Afterwards the same bits stand under the output's type and quantization.
GraphStatus copy_bits(Tensor& out, const Tensor& in) {
  // The input alone sets the amount. A larger output is accepted, and its bytes past that amount
  // keep what they held.
  const size_t bytes = in.element_count() * in.element_bytes();
  if (out.total_storage_bytes() < bytes) return GraphStatus::ShapeMismatch;
  // memmove needs valid pointers even for zero bytes, so an empty tensor skips it. Unlike memcpy,
  // it also allows the two tensors to overlap.
  if (bytes != 0) std::memmove(out.raw_data(), in.raw_data(), bytes);
  return GraphStatus::Ok;
}

GraphStatus change_layout(Tensor& out, const Tensor& in) {
  KIVRA_DEBUG("nop", 28, "nop execute... dims=%s\n", dims_text(in).c_str());
  KIVRA_DEBUG("nop", 29, "in=%p out=%p\n", address_of(in), address_of(out));
  return convert_at_coordinates(out, in);
}

// Outputs are filled in turn and the first failure ends the op, so those before it are already
// written and those after it untouched. With no outputs it succeeds.
GraphStatus duplicate(Outputs outputs, const Tensor& in) {
  KIVRA_DEBUG("vararg", 23, "Vararg test... out_rest @%p\n", static_cast<const void*>(outputs.pointers().data()));
  KIVRA_DEBUG("vararg", 24, "Vararg test... n variable outputs=%zu\n", outputs.size());
  for (Tensor& out : outputs) {
    const GraphStatus status = convert_at_coordinates(out, in);
    if (failed(status)) return status;
  }
  return GraphStatus::Ok;
}

void sink(const Tensor&) {}

// The layout changes are the one entry that names no flags; they get whatever OpVariant gives by
// default.
constexpr OpVariant kVariants[] = {
    {op<convert_in_order>, {"{Nop,*Nop,*Nop_512b,*Nop_Crouton}@t*2"}, op_flags::kVector},
    {op<copy_bits>,
     {"*Nop.opt@f{i,l}*2", "NullRequant@{f,F}{B,H,5B,5H}*2", "NullRequant@f{i,f}.fs",
      "NullRequant{,_updateable}@fs.fi"},
     op_flags::kVector},
    {op<change_layout>,
     {"to_AR{4,8}@a;$1H.cH", "from_AR{4,8}@cH.a;$1H", "crt_to_qu8@fB.cB", "qu8_to_crt@cB.fB", "crt_to_qu16@fH.cH",
      "qu16_to_crt@cH.fH", "crt_to_bf16@fg.cg", "bf16_to_crt@cg.fg"}},
    {variadic_op<duplicate>, {"Duplicate@t*.t"}, op_flags::kVector},
    {op<sink>, {"Sink@t", "SinkRegistryTest_sinkTest@t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
