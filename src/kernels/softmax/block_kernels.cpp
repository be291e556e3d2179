/*
 * Walks the pixels of blocked tensors and hands each to the one-pixel softmax, as a table of block
 * pointers and a byte offset that holds in every depth block. The 8-bit entries step through one
 * block position, the 16-bit ones through a band, where masked pixels also get their part of the
 * mask tables.
 */
#include "kernels/softmax/block_kernels.h"

#include "kernels/softmax/crouton_softmax.h"
#include "platform/align.h"

namespace kivra {
namespace {

constexpr size_t kVectorBytes = 128;

// Calls visit(column of blocks, offset of the pixel in its blocks).
template <typename Visitor>
void for_each_pixel(const SoftmaxBand& band, Visitor visit) {
  // Rounds up to whole blocks, so pixels past the width in the last column are computed too.
  for (size_t column = 0; column < ceil_div(band.width, kCrouton16.columns); ++column) {
    // Storing one pixel rewrites its partner, so threads must split a band between pairs.
    for (size_t pair = band.first_byte; pair < band.end_byte; pair += kVectorBytes) {
      visit(column, pair);
      visit(column, pair + sizeof(uint16_t));
    }
  }
}

}  // namespace

void softmax_b_approx_crouton_dLE32(void* out_block, void* in_block, size_t depth, size_t vectors,
                                    const softmax_params& params) {
  // The table has one entry, so depth must not exceed kChunkChannels.
  softmax_b_crouton_dLE256(&out_block, &in_block, depth, vectors, params);
}

void softmax_b_crouton_dLE256(void* const* out, void* const* in, size_t depth, size_t vectors,
                              const softmax_params& params) {
  for (size_t pixel = 0; pixel < vectors * kVectorBytes; pixel += kChunkChannels) {
    softmax_b_approx_crouton({out, pixel}, {in, pixel}, depth, params);
  }
}

void softmax_h_approx_crouton_wrapper(void* const* out, void* const* in, const SoftmaxBand& band,
                                      const softmax_params& params) {
  // A column's depth blocks are adjacent in the table: with 2 chunks, column 3 starts at entry 6.
  const size_t chunks = ceil_div(band.depth, kChunkChannels);
  for_each_pixel(band, [&](size_t column, size_t pixel) {
    softmax_h_approx_crouton({out + column * chunks, pixel}, {in + column * chunks, pixel}, band.depth, params);
  });
}

void softmax_h_approx_crouton_sorvik(void* const* out, void* const* in, const SoftmaxBand& band,
                                     const softmax_params& params) {
  softmax_h_approx_crouton_wrapper(out, in, band, params);
}

void masked_softmax_h_approx_crouton_wrapper(void* const* out, void* const* in, const SoftmaxBand& band,
                                             const SoftmaxBandMask& mask, const softmax_params& params) {
  const size_t chunks = ceil_div(band.depth, kChunkChannels);
  const size_t run_chunks = ceil_div(most_mask_runs(band.depth), kChunkChannels);
  // A compact mask stores fewer blocks per column, so its table has its own stride.
  const size_t kept_chunks = mask.compact_chunks != 0 ? mask.compact_chunks : chunks;
  for_each_pixel(band, [&](size_t column, size_t pixel) {
    // Pixels of a row share its lists, hence the offset rounded down to the row's start; kept
    // words are per pixel.
    const SoftmaxMask<uint16_t> own{
        .runs = {mask.runs + column * run_chunks, round_down(pixel, kCrouton16.row_bytes())},
        .kept = {mask.kept + column * kept_chunks, pixel},
        .compact_chunks = mask.compact_chunks};
    masked_softmax_h_approx_crouton({out + column * chunks, pixel}, {in + column * chunks, pixel}, band.depth, own,
                                    params);
  });
}

int softmax_b_approx_crouton_gen5() { return -1; }

}  // namespace kivra
