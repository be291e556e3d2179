// "@Spill" queues copies from VTCM to main memory, and "@Fill" queues them back. Neither waits: each leaves the id of
// its last copy in a DMA checkpoint. Their table is
//
//   the checkpoint's slot; the number of groups (bits 0-23)
//   for each group    (pool << 16) | number of entries; the offset in that pool, of which the low byte is ignored
//   for each entry    the offset in VTCM | 4 bits that name compressed regions; the size | 4 bits of cache hint
//
// Pool 0 is the spill/fill pool. The entries of a group lie one after the other, each at a multiple of 64 bytes.

#include <cinttypes>
#include <vector>

#include "graph/exec/execution_writes.h"
#include "graph/graph.h"
#include "graph/memory/shared_memory_ledger.h"
#include "graph/runtime_ops/op_payload.h"
#include "ops_framework/op_info.h"
#include "platform/align.h"
#include "platform/log.h"

namespace kivra {
namespace {

enum class Direction { Spill, Fill };

constexpr uint32_t kGroupCountMask = 0xFFFFFF;
constexpr uint32_t kGroupOffsetUnit = 256;
constexpr uint32_t kEntryFlagMask = 0xF;
constexpr uint32_t kEntryAlignment = 64;

constexpr uint32_t kDmaDestinationCompressed = 0x04000000;
constexpr uint32_t kDmaSourceCompressed = 0x08000000;

struct Transfer {
  uint32_t pool_id;
  uint64_t pool_offset;
  uint32_t vtcm_offset;
  uint32_t size;
  uint32_t compressed_regions;
  uint32_t cache_hint;
  // The pool and not its address, which for a shared pool is not known until after the load.
  const fa::PoolDesc* pool = nullptr;
};

void read_group(WordStream& table, std::vector<Transfer>& transfers) {
  const auto [header, group_offset] = table.read_words<2>();
  uint64_t offset = round_down(group_offset, kGroupOffsetUnit);
  for (uint32_t left = header & 0xFFFF; left != 0; --left) {
    const auto [address, size] = table.read_words<2>();
    transfers.push_back({.pool_id = header >> 16,
                         .pool_offset = offset,
                         .vtcm_offset = address & ~kEntryFlagMask,
                         .size = size & ~kEntryFlagMask,
                         .compressed_regions = address & kEntryFlagMask,
                         .cache_hint = size & kEntryFlagMask});
    offset += round_up(uint64_t{transfers.back().size}, kEntryAlignment);
  }
}

const fa::PoolDesc& find_pool(const fa::RuntimeAllocator& allocator, uint32_t id, Direction direction) {
  const std::span<const fa::PoolDesc> pools = allocator.pools();
  const fa::PoolDesc* pool = id == 0 ? allocator.spill_fill_pool() : id <= pools.size() ? &pools[id - 1] : nullptr;
  if (!pool || pool->mem_class == fa::PoolClass::Vtcm || (pool->is_constant() && direction == Direction::Spill)) {
    throw deser_error("bad spill/fill pool");
  }
  return *pool;
}

template <Direction kDirection>
class SpillFillOp final : public MetaOpBase {
 public:
  explicit SpillFillOp(Deserz& reader) {
    WordStream table = read_payload(reader);
    slot_number_ = table.read_u32();
    for (uint32_t left = table.read_u32() & kGroupCountMask; left != 0; --left) read_group(table, transfers_);
  }

  uint32_t flags() const override { return op_flags::kDma; }

  CompiledOp compile(GraphHandle& graph) const override {
    Executor& executor = Executor::of(graph);
    for (Transfer& transfer : transfers_) {
      transfer.pool = &find_pool(executor.graph().allocator(), transfer.pool_id, kDirection);
      if (!range_fits(transfer.pool_offset, transfer.size, transfer.pool->size) ||
          !range_fits(transfer.vtcm_offset, transfer.size, executor.vtcm().size())) {
        throw deser_error("spill/fill out of range");
      }
    }
    slot_ = &executor.dma_checkpoint(slot_number_);
    return MetaOpBase::compile(graph);
  }

  GraphStatus execute(GraphHandle& graph, OsS) const override {
    Executor& executor = Executor::of(graph);
    for (const Transfer& transfer : transfers_) {
      if (!transfer.pool->base) {
        return KIVRA_FAIL(GraphStatus::Failed, "graph", 2638, "spill/fill mem-pool is not initialized!\n");
      }
      if (const GraphStatus status = queue(executor, transfer); failed(status)) return status;
    }
    *slot_ = executor.dma().last_id();
    return GraphStatus::Ok;
  }

 private:
  static GraphStatus queue(Executor& executor, const Transfer& transfer) {
    constexpr bool kSpills = kDirection == Direction::Spill;
    std::byte* const vtcm = executor.vtcm().data() + transfer.vtcm_offset;
    std::byte* const memory = transfer.pool->base + transfer.pool_offset;
    if (const ExecutionWrites* writes = executor.writes(); writes && writes->checked()) {
      if (const GraphStatus status = check_fill(executor, transfer, memory); failed(status)) return status;
      writes->copied(kSpills ? memory : vtcm, kSpills ? vtcm : memory, transfer.size);
    }

    // The side in main memory bypasses the cache. Data that is not compressed may be hinted into the system cache.
    uint32_t flags = kSpills ? kDmaDestinationBypass : kDmaSourceBypass;
    const GraphOptions& options = executor.options();
    if (transfer.compressed_regions & executor.wurl().aperture_mask()) {
      flags |= kSpills ? kDmaDestinationCompressed : kDmaSourceCompressed;
    } else if (!options.slc_disable_spillfill_caching) {
      flags |= options.slc_alloc_all_spills ? 1 : transfer.cache_hint;
    }
    executor.dma().do_memcpy(kSpills ? memory : vtcm, kSpills ? vtcm : memory, transfer.size, flags);
    return GraphStatus::Ok;
  }

  // A fill from a spill/fill pool reads back what this execution spilled there, and nothing else: not the spill of
  // another graph that it yielded to, nor one of an execution before. Other pools hold what ops and the host wrote,
  // and the cores of a split network pass data to each other through the spill/fill pool that they share.
  static GraphStatus check_fill(Executor& executor, const Transfer& transfer, const std::byte* memory) {
    if (kDirection == Direction::Spill || !transfer.pool->is_spill_fill() || executor.multicore().num_cores() > 1) {
      return GraphStatus::Ok;
    }
    const std::optional<SharedMemoryLedger::Mismatch> mismatch =
        SharedMemoryLedger::instance().not_written_in({memory, transfer.size}, executor.run_number());
    if (!mismatch) return GraphStatus::Ok;
    const uint64_t first = transfer.pool_offset + mismatch->first;
    return KIVRA_FAIL(GraphStatus::Failed, "graph", __LINE__,
                      "%u: the fill of VTCM bytes %u to %u reads bytes %" PRIu64 " to %" PRIu64
                      " of spill/fill pool %u, which hold what %s wrote, not this execution's spill\n",
                      executor.graph().id(), transfer.vtcm_offset, transfer.vtcm_offset + transfer.size, first,
                      first + (mismatch->end - mismatch->first), transfer.pool_id, who_wrote(mismatch->writer).c_str());
  }

  uint32_t slot_number_;
  mutable dma_id_t* slot_ = nullptr;
  mutable std::vector<Transfer> transfers_;
};

using SpillOp = SpillFillOp<Direction::Spill>;
using FillOp = SpillFillOp<Direction::Fill>;

const bool kRegistered = register_runtime_op<SpillOp>("@Spill") && register_runtime_op<FillOp>("@Fill");

}  // namespace
}  // namespace kivra
