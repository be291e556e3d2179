// The named entries that take softmax over many pixels of blocked tensors: loops around crouton_softmax.h.
#pragma once

#include "kernels/softmax/softmax_params.h"

namespace kivra {

// The first `vectors` halves of rows of one block of 8-bit codes, and of the depth blocks that one pixel spans.
void softmax_b_approx_crouton_dLE32(void* out_block, void* in_block, size_t depth, size_t vectors,
                                    const softmax_params& params);
void softmax_b_crouton_dLE256(void* const* out, void* const* in, size_t depth, size_t vectors,
                              const softmax_params& params);

// A row of 16-bit blocks, with no more depth blocks than its depth needs, and the part of each block to compute. A
// block that is a single wide row is taken as 4 columns here, so the same bytes serve both formats.
struct SoftmaxBand {
  size_t depth;
  size_t width;
  size_t first_byte;  // multiples of 128, which is a pair of pixels
  size_t end_byte;
};

void softmax_h_approx_crouton_wrapper(void* const* out, void* const* in, const SoftmaxBand& band,
                                      const softmax_params& params);
void softmax_h_approx_crouton_sorvik(void* const* out, void* const* in, const SoftmaxBand& band,
                                     const softmax_params& params);

// The tables of a SoftmaxMask for a whole band. Every row of a block has lists of its own.
struct SoftmaxBandMask {
  void* const* runs;
  void* const* kept;
  size_t compact_chunks = 0;
};

void masked_softmax_h_approx_crouton_wrapper(void* const* out, void* const* in, const SoftmaxBand& band,
                                             const SoftmaxBandMask& mask, const softmax_params& params);

// For a later architecture: writes nothing and answers -1.
int softmax_b_approx_crouton_gen5();

}  // namespace kivra
