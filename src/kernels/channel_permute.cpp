#include "kernels/channel_permute.h"

#include <algorithm>
#include <cstring>

#include "kernels/simd.h"
#include "platform/align.h"

namespace kivra {
namespace {

constexpr uint8_t kNone = 0x80;
constexpr size_t kChannels = kCrouton8.channels;

}  // namespace

size_t plan_channel_permute(std::span<ChannelPermuteStep> steps, std::span<const uint32_t> source) {
  const size_t count = source.size();
  size_t used = 0;
  for (size_t first = 0; first < count; first += kPermuteChunk) {
    const size_t chunk_steps = used;
    for (size_t i = first; i < std::min(count, first + kPermuteChunk); ++i) {
      const uint32_t chunk = source[i] / kPermuteChunk;
      size_t step = chunk_steps;
      while (step < used && steps[step].in_chunk != chunk) ++step;
      if (step == used) {
        steps[used] = {chunk, used == chunk_steps, {}};
        std::fill_n(steps[used].mask, kPermuteChunk, kNone);
        ++used;
      }
      steps[step].mask[i - first] = static_cast<uint8_t>(source[i] % kPermuteChunk);
    }
  }
  return used;
}

void permute_row(uint8_t* out, const uint8_t* in, std::span<const ChannelPermuteStep> steps) {
  using namespace simd;
  const FixedTag<uint8_t, kPermuteChunk> d;
  auto sum = Zero(d);
  uint8_t* target = out;
  for (size_t s = 0; s < steps.size(); ++s) {
    const ChannelPermuteStep& step = steps[s];
    if (step.starts_chunk != 0 && s != 0) {
      StoreU(sum, d, target);
      target += kPermuteChunk;
      sum = Zero(d);
    }
    sum = Or(sum, TableLookupBytesOr0(LoadU(d, in + step.in_chunk * kPermuteChunk), LoadU(d, step.mask)));
  }
  if (!steps.empty()) StoreU(sum, d, target);
}

namespace {

constexpr size_t kRows = kCrouton8.rows, kColumns = kCrouton8.columns;
constexpr size_t kMaxDepthBlocks = kPermuteMaxDepth / kChannels;
constexpr size_t kMaxChunks = kPermuteMaxDepth / kPermuteChunk;
constexpr size_t kMaxDirectSteps = 4;

// One step of an output chunk, read straight from the blocks: the depth block and the offset in a pixel's slot.
struct BlockStep {
  uint32_t block, offset;
  uint8_t mask[kPermuteChunk];
};

// The blocks that hold one block row and column of a batch, along the depth.
struct BlockSet {
  const uint8_t* sources[kMaxDepthBlocks];
  uint8_t* targets[kMaxDepthBlocks];
};

// The pixels whose slots lie in [first, end) of one block position, each output chunk made of exactly `kSteps`
// steps (padded with steps that take nothing). Chunks from `full` on are cut to `tail` bytes.
template <size_t kSteps>
void permute_slots(const BlockStep* plan, size_t chunks, size_t full, size_t tail, const BlockSet& blocks, size_t first,
                   size_t end) {
  using namespace simd;
  const FixedTag<uint8_t, kPermuteChunk> d;
  using V = Vec<decltype(d)>;
  // Chunk by chunk, so that its masks and places stay in registers over every pixel of the block.
  for (size_t o = 0; o < chunks; ++o) {
    const BlockStep* step = plan + o * kSteps;
    const uint8_t* sources[kSteps];
    V masks[kSteps];
    for (size_t k = 0; k < kSteps; ++k) {
      sources[k] = blocks.sources[step[k].block] + step[k].offset;
      masks[k] = LoadU(d, step[k].mask);
    }
    uint8_t* const target = blocks.targets[o / 2] + (o % 2) * kPermuteChunk;
    for (size_t slot = first * kChannels; slot < end * kChannels; slot += kChannels) {
      V sum = TableLookupBytesOr0(LoadU(d, sources[0] + slot), masks[0]);
      for (size_t k = 1; k < kSteps; ++k) sum = Or(sum, TableLookupBytesOr0(LoadU(d, sources[k] + slot), masks[k]));
      if (o < full) {
        StoreU(sum, d, target + slot);
      } else {
        alignas(kPermuteChunk) uint8_t last[kPermuteChunk];
        Store(sum, d, last);
        std::memcpy(target + slot, last, tail);
      }
    }
  }
}

using DirectWalk = void (*)(const BlockStep*, size_t, size_t, size_t, const BlockSet&, size_t, size_t);
constexpr DirectWalk kDirectWalks[kMaxDirectSteps] = {permute_slots<1>, permute_slots<2>, permute_slots<3>,
                                                      permute_slots<4>};

// The steps of each output chunk, as many for each as the one that needs most; 0 if that is more than the direct
// walk takes.
size_t direct_plan(BlockStep* plan, std::span<const ChannelPermuteStep> steps, size_t chunks) {
  size_t widest = 0;
  for (size_t s = 0, run = 0; s < steps.size(); ++s) {
    run = steps[s].starts_chunk != 0 ? 1 : run + 1;
    widest = std::max(widest, run);
  }
  if (widest == 0 || widest > kMaxDirectSteps) return 0;
  // Steps that take nothing fill each chunk up to the widest.
  const auto pad = [&](size_t chunk, size_t from) {
    for (size_t k = from; k < widest; ++k) {
      plan[chunk * widest + k] = {0, 0, {}};
      std::fill_n(plan[chunk * widest + k].mask, kPermuteChunk, kNone);
    }
  };
  size_t o = 0, k = 0;
  for (size_t s = 0; s < steps.size(); ++s) {
    if (steps[s].starts_chunk != 0 && s != 0) {
      pad(o, k);
      ++o, k = 0;
    }
    BlockStep& step = plan[o * widest + k++];
    step.block = steps[s].in_chunk / 2;
    step.offset = steps[s].in_chunk % 2 * kPermuteChunk;
    std::copy_n(steps[s].mask, kPermuteChunk, step.mask);
  }
  pad(o, k);
  return o + 1 == chunks ? widest : 0;
}

// Calls visit(blocks, first, end) for the runs of pixel slots of each block position in the block rows.
template <typename Visit>
void for_each_block_run(const crouton_desc& out, const crouton_desc& in, size_t first_row_block, size_t end_row_block,
                        Visit visit) {
  const size_t depth_blocks = ceil_div<size_t>(in.depth, kChannels);
  BlockSet blocks;
  for (size_t row_block = first_row_block; row_block < end_row_block; ++row_block) {
    const size_t rows = std::min<size_t>(kRows, in.height - row_block * kRows);
    for (size_t column_block = 0; column_block * kColumns < in.width; ++column_block) {
      const size_t columns = std::min<size_t>(kColumns, in.width - column_block * kColumns);
      for (size_t k = 0; k < depth_blocks; ++k) {
        blocks.sources[k] = in.block<const uint8_t>(row_block, column_block, k);
        blocks.targets[k] = out.block<uint8_t>(row_block, column_block, k);
      }
      if (columns == kColumns) {
        visit(blocks, 0, rows * kColumns);
      } else {
        for (size_t r = 0; r < rows; ++r) visit(blocks, r * kColumns, r * kColumns + columns);
      }
    }
  }
}

}  // namespace

void permute_channels_b(const crouton_desc& out, const crouton_desc& in, std::span<const ChannelPermuteStep> steps,
                        std::span<uint8_t> pixel, size_t first_row_block, size_t end_row_block) {
  const size_t chunks = ceil_div<size_t>(out.depth, kPermuteChunk);
  const size_t full = out.depth / kPermuteChunk, tail = out.depth % kPermuteChunk;
  BlockStep plan[kMaxChunks * kMaxDirectSteps];
  const size_t widest = direct_plan(plan, steps, chunks);
  if (widest != 0) {
    const DirectWalk walk = kDirectWalks[widest - 1];
    return for_each_block_run(
        out, in, first_row_block, end_row_block,
        [&](const BlockSet& blocks, size_t first, size_t end) { walk(plan, chunks, full, tail, blocks, first, end); });
  }
  // Chunks that draw on many others: each pixel is gathered into a row, permuted there and put back.
  const size_t depth_blocks = ceil_div<size_t>(in.depth, kChannels);
  uint8_t* const gathered = pixel.data();
  uint8_t* const permuted = gathered + depth_blocks * kChannels;
  const size_t full_blocks = out.depth / kChannels, tail_bytes = out.depth % kChannels;
  for_each_block_run(out, in, first_row_block, end_row_block, [&](const BlockSet& blocks, size_t first, size_t end) {
    for (size_t slot = first * kChannels; slot < end * kChannels; slot += kChannels) {
      for (size_t k = 0; k < depth_blocks; ++k)
        std::memcpy(gathered + k * kChannels, blocks.sources[k] + slot, kChannels);
      permute_row(permuted, gathered, steps);
      for (size_t k = 0; k < full_blocks; ++k)
        std::memcpy(blocks.targets[k] + slot, permuted + k * kChannels, kChannels);
      if (tail_bytes != 0)
        std::memcpy(blocks.targets[full_blocks] + slot, permuted + full_blocks * kChannels, tail_bytes);
    }
  });
}

}  // namespace kivra
