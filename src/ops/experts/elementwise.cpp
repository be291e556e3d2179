// The elementwise steps between an expert's convolutions, a product of two tensors and swish, on the blocks that hold
// the expert's tokens only. An expert without tokens costs nothing.
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kernels/elementwise/gated_activations.h"
#include "kernels/elementwise/multiply_kernels.h"
#include "ops/experts/token_map.h"
#include "ops/experts/token_tiles.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra::experts {
namespace {

// The record of a 16-bit product, as the host prepares it for every quantized product.
struct ProductRecord {
  static constexpr uint16_t kBroadcasts = 0x3;

  uint16_t unused;
  uint16_t flags;
  uint32_t unused_word;
  int32_t multiplier;
  uint16_t zeros[2];
  int32_t zero_product;
  int32_t offset;
};
static_assert(sizeof(ProductRecord) == 24);

struct SwishRecord {
  uint32_t argument_multiplier;  // of which the low 16 bits count
  int32_t argument_shift;
  uint32_t in_zero;
  int32_t out_multiplier;
  int32_t bias;
  int32_t out_offset;
};
static_assert(sizeof(SwishRecord) == 24);

// The blocks that hold tokens, whole tiles in table order with the depth fastest, and this slice's share of them.
struct ActiveBlocks {
  ActiveBlocks(const Tensor& tensor, int32_t count, OsS slice) : grid(tensor) {
    const Index4& sizes = grid.sizes();
    const Index4& counts = grid.counts();
    const Index4& start = grid.offset();
    depth_blocks = counts.depth;
    // The tokens fill tiles from the first pixel on, which padding can put inside a block: their last pixels then lie
    // that much further along in the blocks.
    const size_t token_columns = kTileColumns * ceil_div<size_t>(count, kTileTokens);
    tiles_across = sizes.width <= 1
                       ? counts.width
                       : std::min<size_t>(counts.width, ceil_div<size_t>(start.width + token_columns, kTileColumns));
    tiles_down = sizes.width <= 1 ? std::min<size_t>(counts.height, ceil_div<size_t>(start.height + count, kTileRows))
                                  : counts.height;
    total = tiles_across * tiles_down * depth_blocks;
    mine = slice_range(total, slice);
  }

  // Calls run(row, column, depth block, blocks) for the runs of this slice's blocks that lie side by side.
  template <typename Run>
  void for_each_run(Run run) const {
    for (size_t index = mine.first; index < mine.last;) {
      const size_t tile = index / depth_blocks, block = index % depth_blocks;
      const size_t blocks = std::min(depth_blocks - block, mine.last - index);
      run(tile / tiles_across, tile % tiles_across, block, blocks);
      index += blocks;
    }
  }

  BlockGrid grid;
  size_t depth_blocks, tiles_across, tiles_down, total;
  IndexRange mine;
};

void* const* entries(const Tensor& tensor, size_t row, size_t column, size_t block) {
  const crouton_desc desc = BlockGrid(tensor).batch(0);
  return desc.block_table + row * desc.row_blocks + column * desc.depth_blocks + block;
}

void log_blocks(const char* source, int line, const char* op, OsS slice, const Tensor& t, int32_t count,
                const ActiveBlocks& active) {
  KIVRA_DEBUG(source, line, "%s[slice %u/%u]: dims=%ux%ux%ux%u gather_count=%d active_blocks=%zu first=%zu count=%zu\n",
              op, slice.slice_index(), slice.slice_count(), t.dim(0), t.dim(1), t.dim(2), t.dim(3), count, active.total,
              active.mine.first, active.mine.size());
}

bool same_blocks(const Tensor& a, const Tensor& b) {
  if (!same_dims(a, b)) return false;
  const BlockGrid first(a), second(b);
  return first.offset() == second.offset() && first.counts() == second.counts();
}

// The bodies stay apart from the ops, so that an expert without tokens does not set up their frames.
[[gnu::noinline]] GraphStatus multiply_tokens(Tensor& out, const Tensor& a, const Tensor& b, const Tensor& parameters,
                                              int32_t tokens, OsS slice) {
  const auto record = try_read_record<ProductRecord>(parameters);
  if (!record) return KIVRA_FAIL(GraphStatus::BadParameter, "moe_mul", 47, "MoeMul_16: parameter block is short\n");
  if (record->flags & ProductRecord::kBroadcasts) {
    return KIVRA_FAIL(GraphStatus::Failed, "moe_mul", 51, "MoeMul_16: unexpected broadcast flags=0x%x\n",
                      record->flags);
  }
  if (!same_blocks(out, a) || !same_blocks(out, b)) return GraphStatus::ShapeMismatch;
  const ActiveBlocks active(out, tokens, slice);
  if (active.mine.empty()) return GraphStatus::Ok;
  log_blocks("moe_mul", 64, "MoeMul_16", slice, out, tokens, active);
  // The rows of a short image lie below those that its padding takes.
  const size_t vectors = vectors_for_height(active.grid.offset().height + out.dim(kHeight));
  active.for_each_run([&](size_t row, size_t column, size_t block, size_t blocks) {
    elementwise_mul_crouton_u16(entries(out, row, column, block), entries(a, row, column, block),
                                entries(b, row, column, block), blocks, record->multiplier, record->zeros[0],
                                record->zeros[1], record->zero_product, record->offset, vectors, 0);
  });
  return GraphStatus::Ok;
}

CountWord plan_multiply(Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor& count) {
  return CountWord(count);
}

GraphStatus moe_multiply(const CountWord& count_word, Tensor& out, const Tensor& a, const Tensor& b,
                         const Tensor& parameters, const Tensor& count, OsS slice) {
  const int32_t tokens = count_word.read(count);
  if (tokens <= 0) {
    KIVRA_DEBUG("moe_mul", 41, "MoeMul_16: gather_count=%d, skip\n", tokens);
    return GraphStatus::Ok;
  }
  return multiply_tokens(out, a, b, parameters, tokens, slice);
}

// The swish of every code for the last record seen, made again only when the record changes: a record is the
// graph's constant in practice, and a read from the table is far cheaper than the steps. The table's room is the
// plan's. The slices of one execution read the same record, so that a table, once made, stays as it is while they
// read it; executions take turns.
class SwishCodes {
 public:
  const uint16_t* of(const SwishRecord& record) const {
    const std::lock_guard lock(state_->mutex);
    if (!state_->is_made || std::memcmp(&state_->record, &record, sizeof record) != 0) {
      swish_u16_codes(state_->results.data(), kSwishTable, static_cast<uint16_t>(record.in_zero),
                      static_cast<uint16_t>(record.argument_multiplier), record.argument_shift, record.bias,
                      record.out_multiplier, record.out_offset);
      state_->record = record;
      state_->is_made = true;
    }
    return state_->results.data();
  }

 private:
  struct State {
    std::mutex mutex;
    SwishRecord record{};
    bool is_made = false;
    std::vector<uint16_t> results = std::vector<uint16_t>(size_t{UINT16_MAX} + 1);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct SwishPlan {
  CountWord count;
  SwishCodes codes;
};

SwishPlan plan_swish(Tensor&, const Tensor&, const Tensor&, const Tensor& count) { return {CountWord(count), {}}; }

[[gnu::noinline]] GraphStatus swish_tokens(const SwishCodes& codes, Tensor& out, const Tensor& in,
                                           const Tensor& parameters, int32_t tokens, OsS slice) {
  const auto record = try_read_record<SwishRecord>(parameters);
  if (!record) return KIVRA_FAIL(GraphStatus::BadParameter, "moe_swish", 44, "MoeSwish_16: parameter block is short\n");
  if (!same_blocks(out, in)) return GraphStatus::ShapeMismatch;
  const ActiveBlocks active(in, tokens, slice);
  if (active.mine.empty()) return GraphStatus::Ok;
  log_blocks("moe_swish", 61, "MoeSwish_16", slice, in, tokens, active);
  const uint16_t* const results = codes.of(*record);
  active.for_each_run([&](size_t row, size_t column, size_t block, size_t blocks) {
    lookup_u16_crouton(entries(out, row, column, block), entries(in, row, column, block), results, blocks, kTileRows);
  });
  return GraphStatus::Ok;
}

GraphStatus moe_swish(const SwishPlan& plan, Tensor& out, const Tensor& in, const Tensor& parameters,
                      const Tensor& count, OsS slice) {
  const int32_t tokens = plan.count.read(count);
  if (tokens <= 0) {
    KIVRA_DEBUG("moe_swish", 38, "MoeSwish_16: gather_count=%d, skip\n", tokens);
    return GraphStatus::Ok;
  }
  return swish_tokens(plan.codes, out, in, parameters, tokens, slice);
}

constexpr OpVariant kVariants[] = {
    {compiled_op<moe_multiply, plan_multiply>,
     {"MoeMul_16.qu16.tcm@CH*3.fi.t", "MoeMul_16.qu16@cH*3.fi.t"},
     op_flags::kVector},
    {compiled_op<moe_swish, plan_swish>,
     {"MoeSwish_16.qu16.tcm@CH*2.fi.t", "MoeSwish_16.qu16@cH*2.fi.t"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra::experts
