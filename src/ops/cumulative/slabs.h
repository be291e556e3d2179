// The scan's element rules applied a slab at a time: every element of a slab of the output follows from the same
// element of a slab of the input and of the slab of the output before it, so the walk over a slab goes along
// whatever runs its layout has.
#pragma once

#include <tuple>

#include "ops/cumulative/scan.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"

namespace kivra::cumulative {

// Any rules of scan.h, on elements of the types that they take.
template <typename OutElement, typename InElement, typename Steps>
struct ElementSlabs {
  Steps steps;

  GraphStatus zero(const Region& out) const {
    fill(out, ElementBits(static_cast<OutElement>(steps.zero())));
    return GraphStatus::Ok;
  }
  GraphStatus start(const Region& out, const Region& in) const {
    const View<const InElement> inputs(in);
    return map_elements(View<OutElement>(out), inputs,
                        [this](InElement x) { return static_cast<OutElement>(steps.start(x)); });
  }
  GraphStatus add(const Region& out, const Region& in, const Region& previous) const {
    const View<const InElement> inputs(in);
    const View<const OutElement> before(previous);
    return map_elements(View<OutElement>(out), std::tie(inputs, before),
                        [this](InElement x, OutElement y) { return static_cast<OutElement>(steps.add(x, y)); });
  }
};

template <typename OutElement, typename InElement, typename Steps>
ElementSlabs<OutElement, InElement, Steps> element_slabs(Steps steps) {
  return {steps};
}

}  // namespace kivra::cumulative
