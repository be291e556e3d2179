// Depth, batch and space rearrangements of one batch of blocked tensors, and the two block-friendly transposes.
//
// Every entry is a phase copy: for each position (i, j) of a block of bh x bw pixels, one strided copy between the
// pixels (bh y + i, bw x + j) of one side and a plane of the other, a slab of depth or a sub-image that lies
// `subimage_stride` table entries after the one before. Values move unchanged.
//
// A kernel writes only positions inside its output's extent (the descriptor's sizes, or the flat sizes it is given)
// and reads only positions inside its input's; positions of the output that no input position feeds keep what they
// held. Unless a kernel takes an offset, a blocked tensor's data starts at the beginning of its first block. The block
// height of the entries that take one is that of the format, 8 rows.
#pragma once

#include <cstdint>

#include "kernels/crouton.h"

namespace kivra {

// Depth to space with blocks of 2 x 2 between blocked tensors, over the output's extent. In the CRD order output
// (2h + i, 2w + j, c) takes input channel 4c + 2i + j; in the DCR order it takes channel (2i + j) K + c, K the
// output's depth.
void depth2space2x2_crd_b(const crouton_desc& out, const crouton_desc& in);
void depth2space2x2_crd_h(const crouton_desc& out, const crouton_desc& in);
void depth2space2x2_dcr_h(const crouton_desc& out, const crouton_desc& in);

// DCR depth to space with any block between 8-bit blocks whose output depth fills whole depth blocks: every output
// pixel's 32-channel slot is one input slot. Over the output's extent.
void depth2space_dcr_slots_b(const crouton_desc& out, const crouton_desc& in, uint32_t bh, uint32_t bw);

// Short depths into a flat batch of out_h x out_w x out_d elements. The CRD entries serve only blocks of 2 and
// write nothing for another size.
void d2s_crd_shortd_flatout_u8(uint8_t* out, const crouton_desc& in, uint32_t block_rows, uint32_t out_h,
                               uint32_t out_w, uint32_t out_d, uint32_t bs);
void d2s_crd_shortd_flatout_u16(uint16_t* out, const crouton_desc& in, uint32_t block_rows, uint32_t out_h,
                                uint32_t out_w, uint32_t out_d, uint32_t bs);

// DCR order for input rows [row_start, row_end), which write output rows bs row_start to bs row_end - 1. Blocks of
// 2 and 3, of 4 with out_d up to 4, and of 8 with out_d = 1 and out_w of at least 64 are served; anything else
// writes nothing. The 16-bit entry takes every row, and no block of 3.
void d2s_shortd_flatout_u8(uint8_t* out, const crouton_desc& in, uint32_t block_rows, uint32_t out_h, uint32_t out_w,
                           uint32_t out_d, uint32_t bs, uint32_t row_start, uint32_t row_end);
void d2s_shortd_flatout_u16(uint16_t* out, const crouton_desc& in, uint32_t block_rows, uint32_t out_h, uint32_t out_w,
                            uint32_t out_d, uint32_t bs);

// DCR order into 8-bit blocks over the output's extent: blocks of 2 and 3, and of 4 where the input's depth fits one
// depth block; anything else writes nothing.
void d2s_shortd_crouton_u8(const crouton_desc& out, const crouton_desc& in, uint32_t block_rows, uint32_t bs);

// DCR with blocks of 2 into a flat batch whose rows are out_w x out_d bytes, for input rows [row_start, row_end). The
// two ignored words and the permutation vector belong to a vector form whose arrangement the mapping fixes here.
void d2s2x2flat_shortd_u8_asm(uint8_t* out, const crouton_desc& in, uint32_t, uint32_t, uint32_t out_w, uint32_t out_d,
                              uint32_t row_start, uint32_t row_end, const void* control);

// Batch to space: output (bh h + i, bw w + j, c) takes sub-image s = i bw + j at (h, w, c). The 2 x 2 entries work
// over the output's extent, the others over bh times the input's height and bw times its width.
void batch2space2x2_b(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride);
void batch2space2x2_h(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride);
void batch2spaceNx3_b(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride, uint32_t bs_h);
// `in_off` is (row << 3) | column of the input's first element in its first block.
void batch2space_b(const crouton_desc& out, const crouton_desc& in, uint32_t block_rows, uint32_t subimage_stride,
                   uint32_t bs_h, uint32_t bs_w, uint32_t in_off);

// Space to batch over each sub-image's extent, the output's: sub-image s = i bw + j at (y, x, c) takes input
// (bh y + i, bw x + j, c). `in_off` is (row << 3) | column for 8-bit blocks and (row << 2) | column for 16-bit ones.
void space2x2tobatch_b(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride, uint32_t in_off);
void space2x2tobatch_h(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride, uint32_t in_off);
void space2x2tobatch_b_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride);
void space2x2tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride);
void space4x4tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride);
void space8x8tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride);
void space16x16tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride);
void space24x24tobatch_h_00(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride);
void spaceTobatch_b(const crouton_desc& out, const crouton_desc& in, uint32_t block_rows, uint32_t subimage_stride,
                    uint32_t in_off, uint32_t bs_h, uint32_t bs_w);
void spacetobatch_h(const crouton_desc& out, const crouton_desc& in, uint32_t subimage_stride, uint32_t in_off,
                    uint32_t bs_h, uint32_t bs_w);

// Transposes over the input's extent. wxd: out(h, w, d) = in(h, d, w); hxw: out(h, w, d) = in(w, h, d). The flag
// is not read.
void transpose_b_wxd(const crouton_desc& out, const crouton_desc& in, uint32_t flag);
void transpose_h_wxd(const crouton_desc& out, const crouton_desc& in, uint32_t flag);
void transpose_b_hxw(const crouton_desc& out, const crouton_desc& in, uint32_t flag);
void transpose_h_hxw(const crouton_desc& out, const crouton_desc& in, uint32_t flag);

}  // namespace kivra
