/*
 * Rebuilds a graph's memory from its serialized plan in a fixed order: read the pool records,
 * settle sizes and attach the caller's memory, allocate the rest, then fill the constants and
 * check the result. The steps share the pool list in the allocator's layout, which must keep its
 * length once the records are read, because ids are worked out from addresses in it and pointers
 * to its elements are held. The reader is consumed strictly in sequence, and markers show whether
 * it is still in step. A failing step logs and answers false, which replay_memory_plan turns into
 * an error on the reader.
 */
#include "graph/memory/memory_plan.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include "graph/memory/buffer_plan.h"
#include "graph/memory/const_pools.h"
#include "options/graph_options.h"
#include "platform/align.h"
#include "platform/files.h"
#include "platform/log.h"
#include "tensors/serial/deserz.h"

namespace fa {
namespace {

constexpr char kSource[] = "runtime_alloc";

constexpr uint32_t kMaxPools = 0x4000000;
constexpr uint32_t kMaxAlignment = 65536;
constexpr uint32_t kMaxSwitchablePoolId = 16383;
constexpr uint32_t kMaxLargeAllocation = 0xFFFFFF00;
constexpr uint32_t kApertureUnit = 256;  // also how many bytes of data one byte of metadata describes
constexpr uint32_t kApertureGranule = 65536;
// The DSP addresses all of a graph's memory with 32 bits.
constexpr uint64_t kDspAddressSpace = uint64_t{1} << 32;

constexpr uint64_t kMegabyte = uint64_t{1} << 20;

// What the pools of one graph may take: the megabytes that the option "memory_alloc_limit" allows (its default where it
// holds no positive number), and never more than this machine has or the DSP could address. The bound is checked
// before anything is allocated; the memory that passes is mapped as it is first written, not when it is reserved.
uint64_t memory_limit(int64_t megabytes) {
  static const int64_t default_megabytes = kivra::GraphOptions().memory_alloc_limit;
  const uint64_t allowed = megabytes > 0 ? megabytes : default_megabytes;
  // Compared in megabytes, before the multiplication, so that a huge option cannot overflow: up to
  // 4096 is multiplied, and more than that becomes 2^32 bytes.
  uint64_t limit = allowed > kDspAddressSpace / kMegabyte ? kDspAddressSpace : allowed * kMegabyte;
  // A physical size of 0 counts as unknown and leaves the limit as it is.
  if (const uint64_t physical = vrek::osPhysicalMemory()) limit = std::min(limit, physical);
  return limit;
}

// The stored form of a pool: three words, the last of which packs class and flags. With 16 bits
// for the flags, those from 0x10000 up cannot come from a plan.
struct PoolRecord {
  uint32_t size;
  uint32_t align;
  uint32_t mem_class : 8;
  uint32_t flags : 16;
  uint32_t : 8;
};

// Works on integers, so an address that was computed, and may lie outside the buffer, can be
// tested without forming a pointer. One below the buffer wraps to a huge offset and does not fit.
bool contains(std::span<const std::byte> buffer, uintptr_t address, size_t size) {
  return kivra::range_fits(address - reinterpret_cast<uintptr_t>(buffer.data()), size, buffer.size());
}

// Lives for one replay. The layout and the pools are references into the allocator, so the results
// outlast it.
class PlanReplay {
 public:
  PlanReplay(kivra::Deserz& reader, const PlanInputs& inputs, kivra::GraphOptions& options, RuntimeAllocator& allocator)
      : reader_(reader),
        inputs_(inputs),
        options_(options),
        allocator_(allocator),
        layout_(allocator.layout()),
        pools_(layout_.pools),
        copyless_(is_copyless(inputs.weights) && !options.deser_force_non_copyless) {}

  bool deserialize_pools() {
    const uint32_t count = reader_.read_u32();
    if (count == 0 || count > kMaxPools) return KIVRA_FAIL(false, kSource, 905, "pool count not sane\n");
    if (!read_pool_records(count)) {
      return KIVRA_FAIL(false, kSource, 921, "error deserializing pool metadata from pickle.\n");
    }
    if (!setup_mempools()) return KIVRA_FAIL(false, kSource, 926, "error setting up the mempools vector.\n");
    if (!set_pool_data()) return KIVRA_FAIL(false, kSource, 951, "error loading the weight data into the mempools\n");
    // The marker of the id after the last shows that the reader stands exactly at the end of the
    // plan. After 3 pools it is that of id 4: 0xFFFB in the high half and 4 in the low,
    // 0xFFFB0004.
    if (reader_.read_u32() != pool_marker(count + 1)) return KIVRA_FAIL(false, kSource, 958, "bad deserialize\n");
    return true;
  }

 private:
  // Constants stored inline in the plan are always copied. With extents, reading in place also
  // takes a default buffer or at least one named descriptor.
  static bool is_copyless(const WeightSources& weights) {
    return weights.uses_const_extents &&
           (weights.buffers.contains(WeightSources::kDefault) || !weights.descriptors.empty());
  }

  // The id follows from the position in the list, so this takes only references to elements of
  // pools_, never copies.
  uint32_t id_of(const PoolDesc& pool) const { return static_cast<uint32_t>(&pool - pools_.data()) + 1; }
  // Leaves out pool 1, the VTCM. The list has at least that one, since a count of 0 is refused.
  std::span<PoolDesc> main_memory_pools() const { return std::span(pools_).subspan(1); }
  // A reference to the option itself, so that clearing it reaches the caller.
  bool& combine_apertures() const { return options_.combine_weight_spill_fill_grenso_apertures; }

  bool read_pool_records(uint32_t count) {
    reader_.require_words(uint64_t{count} * sizeof(PoolRecord) / sizeof(uint32_t));
    pools_.assign(count, PoolDesc());
    for (PoolDesc& pool : pools_) {
      const auto record = reader_.read<PoolRecord>();
      if (!std::has_single_bit(record.align) || record.align > kMaxAlignment) {
        return KIVRA_FAIL(false, kSource, 172, "bad align code %u in pool %d\n", record.align, id_of(pool));
      }
      pool.size = record.size;
      // An alignment of 64 becomes 256, while 1024 stays.
      pool.align = std::max(record.align, kMinPoolAlignment);
      pool.mem_class = static_cast<PoolClass>(record.mem_class);
      // The bits that this load sets are cleared, or a plan could pass a pool off as filled:
      // place_from would skip it and every_pool_is_set would accept it.
      pool.flags = record.flags & ~uint32_t{kPoolPlaced | kPoolDemandPaged | kPoolInPlace};
      const auto switchable = inputs_.switchable_pools.find(id_of(pool));
      // A pool whose flags are 0 after the masking keeps kNotSwitchable, even if the list names
      // it.
      if (pool.flags != 0 && switchable != inputs_.switchable_pools.end()) pool.switch_words = switchable->second;
    }
    return place_vtcm_pool(pools_.front());
  }

  // Pool 1 is not allocated: it takes the start of the caller's VTCM, which must hold the planned
  // size.
  bool place_vtcm_pool(PoolDesc& pool) const {
    if (pool.mem_class != PoolClass::Vtcm) return KIVRA_FAIL(false, kSource, 187, "first is not TCM\n");
    if (pool.size > inputs_.vtcm.size()) {
      return KIVRA_FAIL(false, kSource, 190, "pickled tcm size %u is larger than available %zu\n", pool.size,
                        inputs_.vtcm.size());
    }
    pool.base = inputs_.vtcm.data();
    return true;
  }

  bool setup_mempools() {
    layout_.spill_fill_is_shared = options_.deser_share_spill_fill;
    // Settled before the loop below, because check_pool and settle_size both read the option.
    if (std::ranges::none_of(pools_, is_combinable_companion)) combine_apertures() = false;
    // Taken in a pass of its own, since a weight pool that grows by this size may come before the
    // spill/fill pool. It is the planned size, before rounding.
    for (const PoolDesc& pool : pools_) {
      if (pool.mem_class == PoolClass::SpillFill) spill_size_ = pool.size;
    }

    std::vector<PoolDesc*> own_pools;
    for (PoolDesc& pool : main_memory_pools()) {
      // The caller's buffers are measured against the size before growth and rounding.
      const uint32_t planned_size = pool.size;
      if (!check_pool(pool) || !settle_size(pool) || !attach_callers_memory(pool, planned_size)) return false;
      if (needs_own_memory(pool)) own_pools.push_back(&pool);
    }
    if (!fits_in_memory(own_pools)) return false;
    allocate(own_pools);
    default_aperture_size();
    return true;
  }

  // Pool 1 is not passed to this, so a further pool of class Vtcm is refused. A multi-core shared
  // spill/fill pool does not count as is_spill_fill and skips the later checks.
  bool check_pool(const PoolDesc& pool) const {
    if (pool.mem_class != PoolClass::Main && pool.mem_class != PoolClass::SpillFill && !pool.is_constant()) {
      return KIVRA_FAIL(false, kSource, 715, "bad mem class %u in pool %d\n", static_cast<unsigned>(pool.mem_class),
                        id_of(pool));
    }
    if (!pool.is_spill_fill()) return true;
    if (layout_.spill_fill_is_shared && combine_apertures()) {
      return KIVRA_FAIL(false, kSource, 762,
                        "A shared spill/fill buffer is not supported in combination with "
                        "combine_weight_spill_fill_wurl_apertures.\n");
    }
    if (!layout_.spill_fill_is_shared && pool.has(kPoolFar)) {
      return KIVRA_FAIL(false, kSource, 772, "far mapped spill/fill for poolspec index %u is expected!\n",
                        id_of(pool) - 1);
    }
    return true;
  }

  // With combined apertures the spill/fill area lies behind the compressed weights, and shares their metadata.
  bool settle_size(PoolDesc& pool) const {
    // Summed in 64 bits, so that an overflow is seen and refused. Weights of 10000 bytes with a
    // spill/fill area of 65536 make 75536, which an alignment of 256 rounds to 75776; their
    // metadata pool grows by 65536 / 256 = 256 bytes.
    uint64_t size = pool.size;
    if (combine_apertures() && pool.mem_class != PoolClass::SpillFill) {
      if (is_combinable_data(pools_, id_of(pool))) size += spill_size_;
      if (is_combinable_companion(pool)) size += spill_size_ / kApertureUnit;
    }
    size = kivra::round_up(size, pool.align);
    if (size > std::numeric_limits<uint32_t>::max()) {
      return KIVRA_FAIL(false, kSource, __LINE__, "pool %d is too large\n", id_of(pool));
    }
    pool.size = static_cast<uint32_t>(size);
    return true;
  }

  // A buffer need only hold the size that was planned, so the pool gives up its rounding where there is no room for it.
  static void attach(PoolDesc& pool, std::span<std::byte> buffer) {
    pool.base = buffer.data();
    // A pool of 1000 bytes rounded to 1024 shrinks to 1010 in a buffer of that size.
    pool.size = static_cast<uint32_t>(std::min<size_t>(pool.size, buffer.size()));
  }

  bool attach_callers_memory(PoolDesc& pool, uint32_t planned_size) {
    if (pool.has(kPoolPersistent) && !attach_persistent_buffer(pool, planned_size)) return false;
    return attach_demand_paged_weights(pool, planned_size);
  }

  bool attach_persistent_buffer(PoolDesc& pool, uint32_t planned_size) {
    const std::span<std::byte> buffer = inputs_.persistent_buffer;
    if (buffer.data() == nullptr) {
      // Without a buffer an ordinary persistent pool is left to needs_own_memory; only one
      // deferred to the caller cannot go on.
      if (!pool.is_deferred_to_caller()) return true;
      return KIVRA_FAIL(false, kSource, 804,
                        "persistent state pool was prepared with persistent_state_defer_alloc but no buffer was "
                        "supplied (set VELKOR_NN_ARG_TAG_IOVEC_PLACEHOLDER_BUFFER before deserializing)\n");
    }
    if (buffer.size() < planned_size) {
      return KIVRA_FAIL(false, kSource, pool.is_deferred_to_caller() ? 808 : 826,
                        "persistent buffer length %zu is not enough, need at least %u bytes\n", buffer.size(),
                        planned_size);
    }
    // The buffer backs a single pool. The flag keeps a second persistent pool from being laid over
    // the same bytes.
    if (!pool.is_persistent() || layout_.persistent_from_caller) return true;
    attach(pool, buffer);
    // Has to follow attach, which sets the base and the size that memory() reports.
    allocator_.keep_state_in(pool.memory(), inputs_.graph_id);
    layout_.persistent_from_caller = true;
    KIVRA_VERBOSE(kSource, 331, "persistent pool[%u]: using caller-supplied buffer {0x%" PRIxPTR ", %u}\n", id_of(pool),
                  reinterpret_cast<uintptr_t>(pool.base), pool.size);
    return true;
  }

  // Without a buffer that holds all that the table describes, the pool gets its data like any other.
  bool attach_demand_paged_weights(PoolDesc& pool, uint32_t planned_size) {
    if (!layout_.moe_va_table) return true;
    kivra::MoeVaTable::Entry* entry = layout_.moe_va_table->find_pool_entry(id_of(pool));
    const std::span<std::byte> buffer = inputs_.weights.buffer(WeightSources::kDemandPaged);
    if (entry == nullptr || buffer.data() == nullptr || buffer.size() < layout_.moe_va_table->required()) return true;
    // The table's required size rests on the sizes in its own entries, so the size planned for
    // this pool is checked separately.
    if (!kivra::range_fits(entry->offset, planned_size, buffer.size())) {
      return KIVRA_FAIL(false, kSource, __LINE__, "pool %d lies outside the demand-paged buffer\n", id_of(pool));
    }
    attach(pool, buffer.subspan(entry->offset));
    // Read where it lies, as weights read in place are, from a buffer that other graphs may be given too.
    pool.flags |= kPoolDemandPaged | kPoolInPlace;
    entry->address = pool.base;
    return true;
  }

  // Picks what is left to allocate once the caller's memory is attached. Constants that are read
  // in place are left out because place_const_extents gives them an address or, where it must
  // copy, memory.
  bool needs_own_memory(const PoolDesc& pool) const {
    if (pool.base != nullptr || pool.size == 0) return false;
    if (pool.has(kPoolPersistent) && inputs_.persistent_buffer.data() != nullptr) return false;
    if (pool.is_spill_fill() && layout_.spill_fill_is_shared) return false;
    return !(pool.is_constant() && copyless_);
  }

  // A few bytes of plan can ask for gigabytes, so the whole demand is weighed before any of it is allocated.
  bool fits_in_memory(std::span<PoolDesc* const> pools) {
    // Counts each pool with its alignment, the same amount that allocate plans for. Pools of 4096
    // and 8192 bytes, both aligned to 256, demand 12800. The sum cannot wrap: 2^26 pools of less
    // than 2^33 bytes stay below 2^59.
    const uint64_t demand = layout_.own_pool_bytes =
        std::transform_reduce(pools.begin(), pools.end(), uint64_t{0}, std::plus(),
                              [](const PoolDesc* pool) { return uint64_t{pool->size} + pool->align; });
    const uint64_t limit = memory_limit(options_.memory_alloc_limit);
    if (demand <= limit) return true;
    return KIVRA_FAIL(false, kSource, __LINE__,
                      "pools need %" PRIu64 " bytes, more than the %" PRIu64
                      " that a graph can have (memory_alloc_limit)\n",
                      demand, limit);
  }

  void allocate(std::span<PoolDesc* const> pools) {
    BufferPlan plan(std::min(options_.largest_memory_alloc_size, kMaxLargeAllocation));
    if (!options_.prepare_only) {
      // A pass of its own, so that the plan knows the whole list before the first buffer is asked
      // for. With prepare_only it stays empty.
      for (const PoolDesc* pool : pools) plan.add_pool(id_of(*pool), size_t{pool->size} + pool->align);
    }
    for (PoolDesc* pool : pools) {
      pool->base =
          allocator_.tracked_aligned_alloc(pool->align, pool->size, &plan.buffer_for(id_of(*pool), allocator_));
    }
  }

  // Unless the graph gave the regions' sizes, the whole spill/fill pool is the first region.
  void default_aperture_size() {
    const auto pool = std::ranges::find_if(pools_, &PoolDesc::is_spill_fill);
    if (pool == pools_.end() || layout_.aperture_sizes != ApertureSizes{}) return;
    // A pool of 65537 bytes rounds up to 131072 and is stored as 512 units. The rounding is done
    // in 64 bits because a pool just under 4 GiB rounds up to 2^32.
    layout_.aperture_sizes[0] =
        static_cast<uint32_t>(kivra::round_up<uint64_t>(pool->size, kApertureGranule) / kApertureUnit);
  }

  // The order matters: pairs record the addresses that placing the constants has set, the move
  // needs the pairs, and the final check must come after the move, which can leave a pool without
  // memory.
  bool set_pool_data() {
    const ConstPoolRules rules = {.in_place = copyless_,
                                  .write_to_const = options_.deser_write_to_const,
                                  .combined_apertures = combine_apertures(),
                                  .compressed_weights = inputs_.has_compressed_weights};
    const bool filled = inputs_.weights.uses_const_extents ? place_const_extents(inputs_.weights, rules, allocator_)
                                                           : read_inline_constants();
    if (!filled) return false;
    pair_wurl_pools();
    if (combine_apertures()) move_spill_fill_behind_weights();
    return every_pool_is_set();
  }

  bool read_inline_constants() {
    for (PoolDesc& pool : main_memory_pools()) {
      // An empty pool has no marker in the plan, so reading one here would put the reader out of
      // step for the pools that follow.
      if (!pool.is_constant() || pool.size == 0) continue;
      if (reader_.read_u32() != pool_marker(id_of(pool))) {
        return KIVRA_FAIL(false, kSource, 345, "bad data deserialize\n");
      }
      const size_t stored = reader_.deserialize_buf_withlen(pool.memory().size(), pool.base);
      // No more than the rounding is cleared, so that a pool which a patch will fill costs no time now.
      const std::span<std::byte> rest = pool.memory().subspan(stored);
      // A pool of 10240 bytes aligned to 1024 that gets 9000 has 1240 left, of which the first
      // 1024 are cleared; had it got 10000, all 240 would be.
      std::ranges::fill(rest.first(std::min<size_t>(rest.size(), pool.align)), std::byte{0});
      pool.flags |= kPoolPlaced;
    }
    return true;
  }

  void pair_wurl_pools() {
    for (const PoolDesc& pool : main_memory_pools()) {
      const PoolDesc* companion = wurl_companion(pools_, id_of(pool));
      if (pool.is_constant() && pool.has(kPoolWurlData) && companion != nullptr) {
        // The last field lets move_spill_fill_behind_weights pass over pairs whose pools
        // settle_size did not grow.
        layout_.wurl_pairs.push_back({pool.memory(), companion->memory(), pool.has(kPoolAnyBuffer)});
      }
    }
  }

  // A pool for which there is no room there is left without memory.
  void move_spill_fill_behind_weights() {
    const auto found = std::ranges::find(layout_.wurl_pairs, false, &WurlAperturePair::from_any_buffer);
    const WurlAperturePair pair = found != layout_.wurl_pairs.end() ? *found : WurlAperturePair();
    const auto data_end = reinterpret_cast<uintptr_t>(pair.data.data()) + pair.data.size();
    const auto metadata = reinterpret_cast<uintptr_t>(pair.metadata.data());
    const bool metadata_follows = contains(pair.data, metadata, 0);

    for (PoolDesc& pool : main_memory_pools()) {
      if (pool.mem_class != PoolClass::SpillFill) continue;
      // If the metadata starts inside the data's span, the area begins right behind the metadata.
      // Otherwise it takes the end of the data pool, which settle_size has enlarged for it: data
      // at 0x10000 of size 0x8000 puts an area of 0x2000 at 0x16000.
      const uintptr_t address = metadata_follows ? metadata + pair.metadata.size() : data_end - pool.size;
      // Weights read in place lie in a buffer of the caller's, so the area may also reach past the
      // data pool as long as one buffer holds all of it.
      const auto has_room = [&](const auto& named) { return contains(named.second, address, pool.size); };
      const bool fits =
          contains(pair.data, address, pool.size) || std::ranges::any_of(inputs_.weights.buffers, has_room);
      pool.base = fits ? reinterpret_cast<std::byte*>(address) : nullptr;
    }
  }

  bool every_pool_is_set() const {
    for (const PoolDesc& pool : main_memory_pools()) {
      // These kinds may still be without memory when the replay ends.
      const bool comes_later =
          pool.is_deferred_to_caller() || pool.is_mc_shared() || (pool.is_spill_fill() && layout_.spill_fill_is_shared);
      // An address alone does not prove that a constant pool is filled, since a pool with memory
      // of its own has one before any data arrives.
      const bool has_data = !pool.is_constant() || (pool.flags & (kPoolPlaced | kPoolDemandPaged)) != 0;
      if (pool.size == 0 || comes_later || (pool.base != nullptr && has_data)) continue;
      return KIVRA_FAIL(false, kSource, 646,
                        "g[%u] mempool # %u data never set; check which shared weight buffers were passed\n",
                        inputs_.graph_id, id_of(pool) - 1);
    }
    return true;
  }

  kivra::Deserz& reader_;
  const PlanInputs& inputs_;
  kivra::GraphOptions& options_;
  RuntimeAllocator& allocator_;
  MemoryLayout& layout_;
  std::vector<PoolDesc>& pools_;
  const bool copyless_;  // constant pools point into the caller's buffers
  uint32_t spill_size_ = 0;
};

}  // namespace

void deserialize_switchable_pool_info(std::span<const uint32_t> triples, PlanInputs& inputs) {
  // Gathered apart from the inputs, so that an id over the limit leaves them untouched. The map is
  // sorted, so its last key is the highest id.
  std::map<uint32_t, SwitchWords> listed;
  // The words 7, 1, 2 give pool 7 b = 1 and a = 2. A repeated id keeps its last triple, and one or
  // two words left over are ignored.
  for (; triples.size() >= 3; triples = triples.subspan(3)) listed[triples[0]] = {.a = triples[2], .b = triples[1]};
  if (!listed.empty() && listed.rbegin()->first > kMaxSwitchablePoolId) {
    KIVRA_ERROR(kSource, 57, "too many switchable pools: max pool id %d  exceeds limit %d\n", listed.rbegin()->first,
                kMaxSwitchablePoolId);
    return;
  }
  for (const auto& [pool_id, words] : listed) inputs.switchable_pools[pool_id] = words;
}

bool replay_memory_plan(kivra::Deserz& reader, const PlanInputs& inputs, kivra::GraphOptions& options,
                        RuntimeAllocator& allocator) {
  reader.deserialize_skip_words(1);
  const size_t vtcm_used = reader.read_u32();
  if (vtcm_used > inputs.vtcm.size()) {
    KIVRA_ERROR(kSource, 103, "TCM size used during allocation (%zu) it greater than the current TCM size (%zu)\n",
                vtcm_used, inputs.vtcm.size());
    reader.fail("Allocation time TCM size greater than current TCM size");
  }
  if (!PlanReplay(reader, inputs, options, allocator).deserialize_pools()) {
    KIVRA_ERROR(kSource, 111, "failed to deserialize pools\n");
    reader.fail("failed to deserialize pools");
  }
  // Asks the reader instead of the steps, so an error it holds for another reason fails the replay
  // too.
  return reader.error() == nullptr;
}

}  // namespace fa
