// Thin images folded into whole blocks and back: a column into rows of k pixels, or a row into tiles of 8 rows by k
// columns, batch and channels in place. Every form is a set of stepped copies, one for each position in a row of k
// (and each of the 8 rows of a tile); the reference forms clear the output first.

#include "ops/rearrange/phase.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "rearrange";

// Where one stepped copy starts in a tensor, and its steps.
struct Window {
  Index4 corner, steps;
};

// Calls visit(to, from, sizes) for each copy of the first case that applies, with the group width k, and answers
// whether one applies. The copies follow from the shapes alone, so a caller may walk them twice: once to check that
// every window lies in its tensor and once to copy.
template <typename Visit>
bool for_each_move(const Index4& os, const Index4& is, ptrdiff_t k, Visit visit) {
  const Index4 unit(1, 1, 1, 1);
  if (is.width == 1 && is.height > 1) {  // a column into rows of k
    for (ptrdiff_t c = 0; c < k; ++c) {
      const Index4 sizes(is.batch, phase_count(is.height, c, k), 1, is.depth);
      visit(Window{Index4(0, 0, c, 0), unit}, Window{Index4(0, c, 0, 0), Index4(1, k, 1, 1)}, sizes);
    }
  } else if (os.width == 1 && os.height > 1) {  // rows of k into a column
    for (ptrdiff_t c = 0; c < k; ++c) {
      const Index4 sizes(os.batch, phase_count(os.height, c, k), 1, os.depth);
      visit(Window{Index4(0, c, 0, 0), Index4(1, k, 1, 1)}, Window{Index4(0, 0, c, 0), unit}, sizes);
    }
  } else if (is.width > 8 && is.height == 1) {  // runs of 8k pixels into tiles of 8 rows by k columns
    for (ptrdiff_t r = 0; r < 8; ++r) {
      for (ptrdiff_t c = 0; c < k; ++c) {
        const Index4 sizes(is.batch, 1, phase_count(is.width, k * r + c, 8 * k), is.depth);
        visit(Window{Index4(0, r, c, 0), Index4(1, 1, k, 1)},
              Window{Index4(0, 0, k * r + c, 0), Index4(1, 1, 8 * k, 1)}, sizes);
      }
    }
  } else if (os.width > 8 && os.height == 1) {  // tiles back into a row
    for (ptrdiff_t r = 0; r < 8; ++r) {
      for (ptrdiff_t c = 0; c < k; ++c) {
        const Index4 sizes(os.batch, 1, phase_count(os.width, k * r + c, 8 * k), os.depth);
        visit(Window{Index4(0, 0, k * r + c, 0), Index4(1, 1, 8 * k, 1)},
              Window{Index4(0, r, c, 0), Index4(1, 1, k, 1)}, sizes);
      }
    }
  } else {
    return false;
  }
  return true;
}

template <bool reference>
GraphStatus space_rearrange(Tensor& out, const Tensor& in) {
  const Region from = four_axes(in), to = four_axes(out);
  const Index4 is(from.sizes()), os(to.sizes());
  if constexpr (reference) {
    KIVRA_WARNING(kSource, 25, "space rearrange using reference codes: dims=%zdx%zdx%zdx%zd to dims=%zdx%zdx%zdx%zd\n",
                  is.batch, is.height, is.width, is.depth, os.batch, os.height, os.width, os.depth);
  }
  const ptrdiff_t k = !reference && in.element_bytes() == 2 ? 4 : 8;
  bool fits = true;  // whether every window lies in its tensor
  const bool applies = for_each_move(os, is, k, [&](const Window& o, const Window& i, const Index4& sizes) {
    if (sizes.empty()) return;
    fits = fits && to.contains(o.corner, sizes, o.steps) && from.contains(i.corner, sizes, i.steps);
  });
  if (applies && !fits) return GraphStatus::ShapeMismatch;
  if constexpr (reference) (void)map_reals(out, std::tuple<>{}, [] { return 0.0f; });
  if (!applies) return KIVRA_FAIL(GraphStatus::Failed, kSource, 71, "space rearrange: Weird in/out dimension!\n");
  for_each_move(os, is, k, [&](const Window& o, const Window& i, const Index4& sizes) {
    if (!sizes.empty()) copy_phase(out, to.window(o.corner, sizes, o.steps), in, from.window(i.corner, sizes, i.steps));
  });
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<space_rearrange<false>>, {"space_rearrange@{c,C}{B,H,e}*2"}, op_flags::kVector},
    {op<space_rearrange<true>>,
     {"space_rearrange@t*2", "space_rearrange.ref@t*2", "space_rearrange_ref@{c,C}{B,e}*2"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
