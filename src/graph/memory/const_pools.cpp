/*
 * Walks the caller's weight buffers and, for the pools that a buffer's extent descriptor lists,
 * sets tag and flags and finds the bytes. One placer serves the whole walk, since it keeps the
 * descriptor shared by buffers that have none of their own. The bytes are either used where they
 * lie or copied into memory from the allocator. The pool list belongs to the allocator's layout,
 * and the placed mark set there makes later buffers pass over a pool.
 */
#include "graph/memory/const_pools.h"

#include <algorithm>
#include <optional>

#include "platform/align.h"
#include "platform/log.h"

namespace fa {
namespace {

using kivra::ConstExtentDesc;

constexpr char kSource[] = "runtime_alloc";

// Data that is less aligned than this is copied: elements need their alignment, and tags the low bits of addresses.
constexpr size_t kInPlaceAlignment = 8;
constexpr uint8_t kTagFar = 1;
constexpr uint8_t kTagCompressed = 3;

class ExtentPlacer {
 public:
  ExtentPlacer(const WeightSources& weights, const ConstPoolRules& rules, RuntimeAllocator& allocator)
      : weights_(weights), rules_(rules), allocator_(allocator), pools_(allocator.layout().pools) {}

  bool place_from(const std::string& name, std::span<std::byte> buffer) {
    const ConstExtentDesc* descriptor = descriptor_for(name, buffer);
    if (descriptor == nullptr) {
      KIVRA_WARNING(kSource, 402, "failed to deserialize const extent descriptor for const extent %s; skipping\n",
                    name.c_str());
      return true;
    }
    for (const ConstExtentDesc::PoolEntry& entry : descriptor->pools()) {
      // Ids count from 1, so 0 has to be refused before the subtraction, which would wrap round to
      // a huge index.
      if (entry.pool_id == 0 || entry.pool_id > pools_.size() || !pools_[entry.pool_id - 1].is_constant()) {
        return KIVRA_FAIL(false, kSource, 431, "bad const pool id #%d\n", entry.pool_id);
      }
      const PoolDesc& pool = pools_[entry.pool_id - 1];
      // Passing over a pool is no failure here. If no buffer serves it in the end,
      // every_pool_is_set in the plan replay refuses the graph.
      if (pool.has(kPoolPlaced) || !(pool.has(kPoolAnyBuffer) || serves_extent(name, entry.extent))) continue;
      // Entry offsets count from the start of their extent. With an extent at 4096 and an entry at
      // 256, the bytes start at 4352 in a whole buffer, but at 256 in a buffer that holds that
      // extent alone.
      const uint64_t offset = entry.offset + (holds_one_extent(name, buffer) ? 0 : entry.extent.offset);
      if (!place_pool(entry, buffer, offset)) return false;
    }
    return true;
  }

 private:
  // A buffer without an address stands for the constants behind the serialized graph.
  std::span<const std::byte> contents_of(std::span<std::byte> buffer) const {
    return buffer.data() != nullptr ? buffer : weights_.appended;
  }

  // Buffers that the graph has no descriptor for all go by the first one found at the start of such a buffer.
  const ConstExtentDesc* descriptor_for(const std::string& name, std::span<std::byte> buffer) {
    if (const auto named = weights_.descriptors.find(name); named != weights_.descriptors.end()) return &named->second;
    // A failed load leaves this empty, so the next buffer without a named descriptor tries again
    // with its own contents.
    if (!common_descriptor_) common_descriptor_ = load_descriptor(contents_of(buffer));
    return common_descriptor_ ? &*common_descriptor_ : nullptr;
  }

  static std::optional<ConstExtentDesc> load_descriptor(std::span<const std::byte> bytes) {
    const std::vector<uint32_t> table = ConstExtentDesc::extract_table(bytes);
    if (table.empty()) {
      KIVRA_WARNING(kSource, 281, "could not load const extent descriptor\n");
      return std::nullopt;
    }
    std::optional<ConstExtentDesc> descriptor = ConstExtentDesc::load_words(table);
    if (!descriptor) KIVRA_ERROR(kSource, 286, "bad const extent descriptor\n");
    return descriptor;
  }

  // Demand-paged extents fall back to the default weights when the caller passed no demand-paged
  // buffer. An extent with neither kind bit may come from any buffer.
  bool serves_extent(std::string_view name, const ConstExtentDesc::Extent& extent) const {
    const bool demand_paged = (extent.kind & ConstExtentDesc::kDemandPaged) != 0;
    if (demand_paged && weights_.buffers.contains(WeightSources::kDemandPaged)) {
      return name == WeightSources::kDemandPaged;
    }
    if (demand_paged || (extent.kind & ConstExtentDesc::kDefaultWeights)) return name == WeightSources::kDefaultWeights;
    return true;
  }

  // The caller may cut one extent out of the default buffer and pass it by itself.
  bool holds_one_extent(std::string_view name, std::span<std::byte> buffer) const {
    // The start address tells the two cases apart: the same start as the default buffer means the
    // whole of it under another name.
    const std::byte* whole = weights_.buffer(WeightSources::kDefault).data();
    const bool may_be_cut_out = name == WeightSources::kDefaultWeights || name == WeightSources::kDemandPaged;
    return may_be_cut_out && whole != nullptr && whole != buffer.data();
  }

  bool place_pool(const ConstExtentDesc::PoolEntry& entry, std::span<std::byte> buffer, uint64_t offset) {
    PoolDesc& pool = pools_[entry.pool_id - 1];
    // With combined apertures settle_size adds the spill/fill area to these pools, so they may be
    // larger than their entry although no data is absent.
    const bool has_grown =
        rules_.combined_apertures && (is_combinable_data(pools_, entry.pool_id) || is_combinable_companion(pool));
    if (pool.size > entry.size && !has_grown) return KIVRA_FAIL(false, kSource, 490, "length mismatch!\n");

    pool.tag = tag_of(entry.pool_id);
    // Marked before the bytes are found, which is harmless because a failure below ends the whole
    // walk.
    pool.flags |= kPoolPlaced;
    // A pool grown to 5120 bytes with an entry of 4096 gets 4096 bytes; the area added behind them
    // is not written.
    const uint64_t size = std::min<uint64_t>(pool.size, entry.size);
    if (pool.has(kPoolDemandPaged) || size == 0 || point_into(pool, buffer, offset)) return true;

    const std::span<const std::byte> source = contents_of(buffer);
    if (!kivra::range_fits(offset, size, source.size())) {
      return KIVRA_FAIL(false, kSource, 532, "copy of %" PRIu64 " bytes failed\n", size);
    }
    // When constants are to be read in place, the plan gives their pools no memory, so one that
    // has to be copied after all gets it here.
    if (pool.base == nullptr) pool.base = allocator_.tracked_aligned_alloc(pool.align, pool.size);
    std::ranges::copy(source.subspan(offset, size), pool.base);
    return true;
  }

  bool point_into(PoolDesc& pool, std::span<std::byte> buffer, uint64_t offset) const {
    // The full pool size must fit, not just the bytes of the entry, because a grown pool also
    // claims the room behind its weights.
    if (!rules_.in_place || buffer.data() == nullptr || !kivra::range_fits(offset, pool.size, buffer.size())) {
      return false;
    }
    if (!kivra::is_aligned(&buffer[offset], kInPlaceAlignment)) return false;
    pool.base = &buffer[offset];
    pool.flags |= kPoolInPlace;
    // This changes the caller's buffer. The byte exists, since place_pool returns before this for
    // an empty pool.
    if (rules_.write_to_const) *pool.base = std::byte{0xFF};
    return true;
  }

  uint8_t tag_of(uint32_t pool_id) const {
    const PoolDesc& pool = pools_[pool_id - 1];
    // The has method wants all the bits it is given, so a far pool needs one of the two other
    // flags as well, while compressed data gets a tag by itself.
    if (!pool.has(kPoolWurlData) && !pool.has(kPoolFar | kPoolAnyBuffer) && !pool.has(kPoolFar | kPoolTaggedWhenFar)) {
      return 0;
    }
    return rules_.compressed_weights && wurl_companion(pools_, pool_id) != nullptr ? kTagCompressed : kTagFar;
  }

  const WeightSources& weights_;
  const ConstPoolRules& rules_;
  RuntimeAllocator& allocator_;
  std::vector<PoolDesc>& pools_;
  std::optional<ConstExtentDesc> common_descriptor_;
};

}  // namespace

bool place_const_extents(const WeightSources& weights, const ConstPoolRules& rules, RuntimeAllocator& allocator) {
  ExtentPlacer placer(weights, rules, allocator);
  // Stops at the first failure, which leaves the pools of the remaining buffers unplaced.
  return std::ranges::all_of(weights.buffers,
                             [&](const auto& named) { return placer.place_from(named.first, named.second); });
}

}  // namespace fa
