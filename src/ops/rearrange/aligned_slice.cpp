// A window of a tensor from a start that a shape operand gives, over the output's extent. Positions beyond the input
// read as zero on every form.

#include "ops/rearrange/phase.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "aligned_slice";

// How the window's elements move: their stored bits, or their values.
enum class Path { kBits, kBlocked, kReference };

// Blocked windows that start at channel 0, or narrow the depth of one group of an input that starts at a block,
// move whole vectors; others announce the slower code.
bool moves_vectors(const Tensor& in, const Index4& start, const Index4& out_sizes) {
  if (start.depth == 0) return true;
  const uint32_t columns = in.element_bytes() == 1 ? 8 : 4;
  const bool at_corner = in.pad(1) % 8 == 0 && in.pad(2) % columns == 0 && in.pad(3) % 32 == 0;
  return start.batch == 0 && start.height == 0 && start.width == 0 && in.dim(3) <= 32 &&
         start.depth + out_sizes.depth <= ptrdiff_t(in.dim(3)) && at_corner;
}

template <Path path>
GraphStatus aligned_slice(Tensor& out, const Tensor& in, const Tensor& start_shape) {
  const Region from(in), to(out);
  const Index4 start(start_shape.dim(0), start_shape.dim(1), start_shape.dim(2), start_shape.dim(3));
  const Index4 os(to.sizes()), is(from.sizes());
  if (path == Path::kReference || (path == Path::kBlocked && !moves_vectors(in, start, os))) {
    KIVRA_WARNING(kSource, 100, "AlignedSlice using reference code\n");
  }
  Index4 inside;
  for (size_t k = 0; k < Index4::kAxes; ++k) inside[k] = std::clamp<ptrdiff_t>(is[k] - start[k], 0, os[k]);
  if (inside != os) fill(to, ElementBits(uint64_t{0}));
  if (inside.empty()) return GraphStatus::Ok;
  const Region window = to.window(Index4(0, 0, 0, 0), inside), part = from.window(start, inside);
  if constexpr (path == Path::kBits) {
    copy(window, part);
  } else {
    copy_phase(out, window, in, part);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<aligned_slice<Path::kBlocked>>, {"AlignedSlice@{c,C}{B,H,e,g}*2.s4"}, op_flags::kVector},
    {op<aligned_slice<Path::kBits>>, {"AlignedSlice@{f,F}{B,H,e,g}*2.s4"}, op_flags::kVector},
    {op<aligned_slice<Path::kReference>>,
     {"AlignedSlice@Ff*2.s4", "AlignedSlice@{f,F,c,C}i*2.s4", "AlignedSlice@t*2.s4"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
