// Cores that exchange data through shared main memory order it with "@MSyncPost" and "@MSyncWait". Their tables are
//
//   post   a value, or 0 for none; a doorbell; a cache list
//   wait   pairs of a minimum value and a doorbell, up to a minimum of 0; a cache list
//
// A cache list names the memory that is handed over: the word 1 for the whole cache, or else groups up to a word of 0.
// A group is a word ((ranges - 1) << 24) | pool, and then an offset and a size for each range.

#include <vector>

#include "graph/graph.h"
#include "graph/runtime_ops/op_payload.h"
#include "ops_framework/op_info.h"
#include "platform/align.h"
#include "platform/cache.h"

namespace kivra {
namespace {

class CacheList {
 public:
  void read(WordStream& table) {
    uint32_t header = table.read_u32();
    whole_cache_ = header == 1;
    for (; !whole_cache_ && header != 0; header = table.read_u32()) {
      for (uint32_t left = (header >> 24) + 1; left != 0; --left) {
        const auto [offset, size] = table.read_words<2>();
        ranges_.push_back({header & 0xFFFF, offset, size});
      }
    }
  }

  // Ranges outside the graph's main memory are none of its business.
  void clean_and_invalidate(std::span<const fa::PoolDesc> pools) const {
    if (whole_cache_) os_cleang();
    for (const auto& [pool_id, offset, size] : ranges_) {
      if (pool_id == 0 || pool_id > pools.size()) continue;
      const fa::PoolDesc& pool = pools[pool_id - 1];
      if (pool.base && pool.mem_class != fa::PoolClass::Vtcm && range_fits(offset, size, pool.size)) {
        os_dcache_cleaninv(pool.base + offset, size);
      }
    }
  }

 private:
  struct Range {
    uint32_t pool_id;
    uint32_t offset;
    uint32_t size;
  };

  bool whole_cache_ = false;
  std::vector<Range> ranges_;
};

class MSyncPostOp final : public MetaOpBase {
 public:
  explicit MSyncPostOp(Deserz& reader) {
    WordStream table = read_payload(reader);
    value_ = table.read_u32();
    doorbell_ = table.read_u32();
    cache_list_.read(table);
  }

  GraphStatus execute(GraphHandle& graph, OsS) const override {
    Executor& executor = Executor::of(graph);
    cache_list_.clean_and_invalidate(executor.graph().allocator().pools());
    return value_ == 0 ? GraphStatus::Ok : executor.multicore().mailbox_store(0, doorbell_, value_);
  }

 private:
  uint32_t value_;
  uint32_t doorbell_;
  CacheList cache_list_;
};

class MSyncWaitOp final : public MetaOpBase {
 public:
  explicit MSyncWaitOp(Deserz& reader) {
    WordStream table = read_payload(reader);
    while (const uint32_t minimum = table.read_u32()) {
      waits_.push_back({.doorbell = table.read_u32(), .minimum = minimum});
    }
    cache_list_.read(table);
  }

  GraphStatus execute(GraphHandle& graph, OsS) const override {
    Executor& executor = Executor::of(graph);
    for (const auto& [doorbell, minimum] : waits_) {
      const GraphStatus status = executor.multicore().doorbell_wait(doorbell, minimum, executor.stop_word());
      if (failed(status)) return ignoring_abort(status);
    }
    cache_list_.clean_and_invalidate(executor.graph().allocator().pools());
    return GraphStatus::Ok;
  }

 private:
  std::vector<DoorbellWait> waits_;
  CacheList cache_list_;
};

const bool kRegistered =
    register_runtime_op<MSyncPostOp>("@MSyncPost") && register_runtime_op<MSyncWaitOp>("@MSyncWait");

}  // namespace
}  // namespace kivra
