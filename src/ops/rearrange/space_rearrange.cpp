// Thin images folded into whole blocks and back: a column into rows of k pixels, or a row into tiles of 8 rows by k
// columns, batch and channels in place. Every form is a set of stepped copies, one for each position in a row of k
// (and each of the 8 rows of a tile); the reference forms clear the output first.

#include <optional>
#include <vector>

#include "ops/rearrange/phase.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "rearrange";

struct Move {
  Region to, from;
};

struct Moves {
  std::vector<Move> moves;
  bool fits = true;  // whether every window lies in its tensor
};

// The copies of the first case that applies, with the group width k; nothing when none applies.
std::optional<Moves> moves_of(const Region& to, const Region& from, ptrdiff_t k) {
  const Index4 is(from.sizes()), os(to.sizes());
  Moves moves;
  const auto add = [&](const Index4& to_corner, const Index4& to_steps, const Index4& from_corner,
                       const Index4& from_steps, const Index4& sizes) {
    if (sizes.empty()) return;
    if (!to.contains(to_corner, sizes, to_steps) || !from.contains(from_corner, sizes, from_steps)) {
      moves.fits = false;
      return;
    }
    moves.moves.push_back({to.window(to_corner, sizes, to_steps), from.window(from_corner, sizes, from_steps)});
  };
  const Index4 unit(1, 1, 1, 1);
  if (is.width == 1 && is.height > 1) {  // a column into rows of k
    for (ptrdiff_t c = 0; c < k; ++c) {
      const Index4 sizes(is.batch, phase_count(is.height, c, k), 1, is.depth);
      add(Index4(0, 0, c, 0), unit, Index4(0, c, 0, 0), Index4(1, k, 1, 1), sizes);
    }
  } else if (os.width == 1 && os.height > 1) {  // rows of k into a column
    for (ptrdiff_t c = 0; c < k; ++c) {
      const Index4 sizes(os.batch, phase_count(os.height, c, k), 1, os.depth);
      add(Index4(0, c, 0, 0), Index4(1, k, 1, 1), Index4(0, 0, c, 0), unit, sizes);
    }
  } else if (is.width > 8 && is.height == 1) {  // runs of 8k pixels into tiles of 8 rows by k columns
    for (ptrdiff_t r = 0; r < 8; ++r) {
      for (ptrdiff_t c = 0; c < k; ++c) {
        const Index4 sizes(is.batch, 1, phase_count(is.width, k * r + c, 8 * k), is.depth);
        add(Index4(0, r, c, 0), Index4(1, 1, k, 1), Index4(0, 0, k * r + c, 0), Index4(1, 1, 8 * k, 1), sizes);
      }
    }
  } else if (os.width > 8 && os.height == 1) {  // tiles back into a row
    for (ptrdiff_t r = 0; r < 8; ++r) {
      for (ptrdiff_t c = 0; c < k; ++c) {
        const Index4 sizes(os.batch, 1, phase_count(os.width, k * r + c, 8 * k), os.depth);
        add(Index4(0, 0, k * r + c, 0), Index4(1, 1, 8 * k, 1), Index4(0, r, c, 0), Index4(1, 1, k, 1), sizes);
      }
    }
  } else {
    return std::nullopt;
  }
  return moves;
}

template <bool reference>
GraphStatus space_rearrange(Tensor& out, const Tensor& in) {
  const Region from = four_axes(in), to = four_axes(out);
  if constexpr (reference) {
    const Index4 is(from.sizes()), os(to.sizes());
    KIVRA_WARNING(kSource, 25, "space rearrange using reference codes: dims=%zdx%zdx%zdx%zd to dims=%zdx%zdx%zdx%zd\n",
                  is.batch, is.height, is.width, is.depth, os.batch, os.height, os.width, os.depth);
  }
  const ptrdiff_t k = !reference && in.element_bytes() == 2 ? 4 : 8;
  const std::optional<Moves> moves = moves_of(to, from, k);
  if (moves && !moves->fits) return GraphStatus::ShapeMismatch;
  if constexpr (reference) (void)map_reals(out, std::tuple<>{}, [] { return 0.0f; });
  if (!moves) return KIVRA_FAIL(GraphStatus::Failed, kSource, 71, "space rearrange: Weird in/out dimension!\n");
  for (const Move& move : moves->moves) copy_phase(out, move.to, in, move.from);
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
