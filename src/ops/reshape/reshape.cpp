// Gives the elements of a tensor the sizes of the output.

#include <algorithm>
#include <cstring>

#include "ops/reshape/row_major.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "reshape";

// Goes through values, not stored bits, so an output with another scale or offset still stands for
// the same numbers. Unequal element counts come back as ShapeMismatch.
GraphStatus reshape_impl(Tensor& out, const Tensor& in) {
  KIVRA_WARNING(kSource, 48, "reshape using refrence codes: dims=%s to dims=%s\n", dims_text(in).c_str(),
                dims_text(out).c_str());
  KIVRA_DEBUG(kSource, 49, "in=%p out=%p\n", address_of(in), address_of(out));
  return reorder_values(out, in);
}

// Stored bits are copied with no comparison of encodings. The warning depends on the input's rank
// alone, so a 4-D input going to a 5-D output passes without it.
GraphStatus reshape_impl_5D(Tensor& out, const Tensor& in) {
  if (in.rank() == 5) {
    KIVRA_WARNING(kSource, 85, "reshape using refrence codes: dims=%s%u to dims=%s\n", dims_text(in).c_str(), in.dim(4),
                  dims_text(out).c_str());
  }
  KIVRA_DEBUG(kSource, 86, "in=%p out=%p\n", address_of(in), address_of(out));
  return reorder_bits(out, in);
}

// A scale mismatch is logged under 97 and an offset mismatch under 98.
GraphStatus crouton_to_flat_reshape_impl(Tensor& out, const Tensor& in) {
  return reorder_bits_reporting(out, in, kSource, 97, "reshape");
}

// The host means to put the output on the input, which leaves nothing to do.
GraphStatus reshape_inplace_alt(Tensor& out, const Tensor& in) {
  // The address alone is not enough: with the same data but unequal counts, reorder_bits runs and
  // answers ShapeMismatch.
  const bool is_in_place = out.raw_data() == in.raw_data() && out.element_count() == in.element_count();
  return is_in_place ? GraphStatus::Ok : reorder_bits(out, in);
}

// The bytes of the blocks as they lie, from the first element on, until either tensor ends.
void reshape_crt2flat_bypass(Tensor& out, const Tensor& in) {
  const std::span<void* const> blocks = in.blocks();
  std::span<std::byte> room = writable_span<std::byte>(out);
  // Padding can put the first element inside a block, so only the first pass has an offset. If
  // that is 256, it copies kCroutonBytes - 256 bytes and each later pass starts at 0.
  for (ElementPlace next = in.layout().locate(in.shape(), 0, 0, 0, 0); next.block < blocks.size() && !room.empty();
       next = {next.block + 1, 0}) {
    // The smaller of what the block has left and what the output still takes, so the last copy may
    // stop mid-block.
    const size_t bytes = std::min(kCroutonBytes - next.offset, room.size());
    std::memmove(room.data(), static_cast<const std::byte*>(blocks[next.block]) + next.offset, bytes);
    room = room.subspan(bytes);
  }
}

constexpr OpVariant kVariants[] = {
    {op<reshape_impl>, {"Reshape@cB*2", "Reshape@C{B,H,e,g,i}*2", "Reshape@Ff*2"}},
    {op<reshape_impl_5D>, {"Reshape@f{B,f}.f5$1", "Reshape@{f5,F5}B.{f,F}B"}, op_flags::kVector},
    {op<crouton_to_flat_reshape_impl>, {"Reshape@{f,F}{B,H,e,g,i}.{c,C}$2"}, op_flags::kVector},
    {op<reorder_bits>,
     {"Reshape@fH.w1H", "Reshape@FH.W1H", "Reshape.hw@{c,C}B*2", "Reshape_B2W@c{B,H,e,g}*2",
      "Reshape_B2W.tcm@C{B,H,e,g}*2"},
     op_flags::kVector},
    {op<reshape_inplace_alt>, {"Reshape_B2W@f{B,H,e,g,f}*2", "Reshape_B2W.tcm@F{B,H,e,g,f}*2"}},
    {op<reshape_crt2flat_bypass>, {"Reshape_crt2flat_bypass@{f,F}B.{c,C}B"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
