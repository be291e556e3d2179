// Kernels that put one input of a concatenation, or a few shallow ones, in their place in the output.
//
// The blocked ones take one batch. They also write padding that follows the input in width and depth, so inputs must
// be placed in order. The suffixes b and h stand for elements of one and two bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/crouton_convert.h"

namespace kivra {

// out(h, w, depth_offset + d) = in(h, w, d)
void concat_depth_crouton_b(const crouton_desc& out, const crouton_desc& in, uint32_t depth_offset);
void concat_depth_crouton_h(const crouton_desc& out, const crouton_desc& in, uint32_t depth_offset);

// Two inputs that fit into one block of channels, the rest of which becomes zero.
void concat_depth_crouton_n2_b(const crouton_desc& out, const crouton_desc& first, const crouton_desc& second);
void concat_depth_crouton_n2_h(const crouton_desc& out, const crouton_desc& first, const crouton_desc& second);

// Within one tile: the channels from `depth_offset` mod 32 on receive the first ones of `src`.
void concat_depth_tile_b(void* dst, const void* src, uint32_t depth_offset);
void concat_depth_tile_h(void* dst, const void* src, uint32_t depth_offset);

// out(row_offset + h, w, d) = in(h + start.rows, w + start.columns, d)
void concat_height_crouton_b(const crouton_desc& out, const crouton_desc& in, uint32_t row_offset, BlockOffset start);

inline constexpr size_t kMaxInterleavedInputs = 4;

// Flat inputs of one channel: out[p * count + k] = inputs[k][p]. Elements have 1, 2 or 4 bytes.
void concat_depth_interleave(size_t count, size_t element_bytes, size_t pixels, void* out, const void* const* inputs);

}  // namespace kivra
