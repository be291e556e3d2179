// Copies and fills of a box of any rank up to kMaxAxes between any two layouts. They touch exactly the elements of the
// box.
//
// The box starts at the origin of each map; AddressMap::from puts it elsewhere. Nothing is checked here.
#pragma once

#include <cstdint>

#include "kernels/address_map.h"

namespace kivra {

// Both maps have one element size. They may overlap, as when an output lies on its own input; what the elements they
// share then end up holding depends on the order of the copy.
void copy_box(const AddressMap& dst, const AddressMap& src, const IndexN& sizes);

// Every element receives the low bytes of `bits`.
void fill_box(const AddressMap& dst, const IndexN& sizes, uint64_t bits);

}  // namespace kivra
