// A block table is written as a sequence of items, each of which yields one or more entries. An item is told by its low
// bits, and most are relative to the current pool:
//
//   ...0   an offset in the current pool
//   ..01   a pool (bits 22-31) and an offset in units of 256 bytes; with pool 0, a number of entries without memory
//   .011   a pool (bits 3-31) and, in the next word, an offset; with pool 0, a run of equally spaced blocks
//   0111   12-bit indices of 2048-byte blocks of VTCM
//   1111   scaled 16-bit offsets in the current pool

#include <algorithm>
#include <optional>

#include "kernels/block_fill.h"
#include "platform/log.h"
#include "tensors/layout.h"
#include "tensors/pool_table.h"
#include "tensors/serial/deserz.h"

namespace kivra {
namespace {

struct DecodeFault {
  int line;
  const char* message;
  const char* error_text;
};

constexpr DecodeFault kBadOffsetItem = {1170, "bad encoding", "bad encoding"};
constexpr DecodeFault kBadCount = {1194, "bad encoding", "bad_encoding"};
constexpr DecodeFault kBadPackedItem = {1235, "bad encoding", "bad_encoding"};
constexpr DecodeFault kBadRun = {1252, "bad encoding", "bad_encoding"};
constexpr DecodeFault kRunLeavesPool = {1266, "bad format-4", "bad format-4"};
constexpr DecodeFault kBadOffset = {1302, "bad offset", "bad offset"};

class BlockTableDecoder {
 public:
  BlockTableDecoder(const PoolTable& pools, Deserz& reader, std::span<void*> table)
      : pools_(pools), reader_(reader), unfilled_(table) {}

  bool decode() {
    while (!unfilled_.empty()) {
      if (!decode_item(reader_.read_u32())) return false;
    }
    return true;
  }

 private:
  bool decode_item(uint32_t item) {
    if ((item & 0b1) == 0) return pool_ && item < pool_->size ? emit(item) : fail(kBadOffsetItem);
    if ((item & 0b11) == 0b01) {
      const uint32_t field = item >> 2 & 0xFFFFF;
      return item >> 22 ? select(item >> 22, field * 256) : decode_absent(field);
    }
    if ((item & 0b111) == 0b011) {
      const uint32_t operand = reader_.read_u32();
      return item >> 3 ? select(item >> 3, operand) : decode_strided_run(operand);
    }
    return (item & 0b1111) == 0b0111 ? decode_vtcm_list(item) : decode_scaled_offsets(item);
  }

  bool select(uint32_t pool_id, uint32_t offset) {
    pool_ = pools_.checked_pool(pool_id);
    return emit(offset);
  }

  bool decode_absent(uint32_t count) {
    if (!run_fits(count)) return fail(kBadCount);
    void* const entry = count == 0 ? nullptr : reinterpret_cast<void*>(kAbsentBlockMarker);
    std::ranges::fill(take(std::max(count, 1u)), entry);
    pool_.reset();
    return true;
  }

  // The operand holds a signed stride in its low half, the count above it, and a top bit that scales the stride.
  bool decode_strided_run(uint32_t operand) {
    constexpr uint32_t kShortestRun = 3;
    constexpr int32_t kStrideUnit = 64;
    const uint32_t count = operand >> 16 & 0x7FFF;
    const int32_t stride = static_cast<int16_t>(operand) * (operand >> 31 ? kStrideUnit : 1);
    if (count < kShortestRun || !run_fits(count) || stride % kStrideUnit != 0 || !pool_) return fail(kBadRun);

    const int64_t final_offset = last_offset_ + int64_t{count} * stride;
    if (final_offset < 0 || final_offset >= pool_->size) return fail(kRunLeavesPool);
    blocktable_run_fill_asm(take(count).data(), count, pool_->address(last_offset_), pool_->base ? stride : 0);
    last_offset_ = final_offset;
    return true;
  }

  // The indices start at bit 8 of the item and run on through the number of words that bits 4-7 give.
  bool decode_vtcm_list(uint32_t item) {
    constexpr uint32_t kIndexBits = 12;
    const uint32_t words = item >> 4 & 0xF;
    uint64_t pending = item >> 8;
    uint32_t pending_bits = 24;
    const uint32_t count = (pending_bits + 32 * words) / kIndexBits;
    if (count > unfilled_.size()) return fail(kBadPackedItem);

    pool_ = pools_.checked_pool(kVtcmPoolId);
    for (uint32_t i = 0; i < count; ++i) {
      if (pending_bits < kIndexBits) {
        pending |= uint64_t{reader_.read_u32()} << pending_bits;
        pending_bits += 32;
      }
      if (!emit(pending % (1 << kIndexBits) * kCroutonBytes)) return false;
      pending >>= kIndexBits;
      pending_bits -= kIndexBits;
    }
    return true;
  }

  // Words of two values each follow, and the item's upper half is the last value. With a shift code of 0, the first of
  // the words gives a base and the shift instead.
  bool decode_scaled_offsets(uint32_t item) {
    constexpr uint32_t kReservedBits = 0x30;
    constexpr uint32_t kSmallestShift = 5;
    const uint32_t shift_code = item >> 6 & 7;
    const uint32_t value_words = (item >> 9 & 0x7F) + (shift_code != 0);
    if ((item & kReservedBits) || value_words == 0 || 2 * value_words + 1 > unfilled_.size()) {
      return fail(kBadPackedItem);
    }

    if (!pool_) pool_ = pools_.checked_pool(kVtcmPoolId);
    const uint32_t base_and_shift = shift_code != 0 ? shift_code : reader_.read_u32();
    const uint64_t base = base_and_shift & ~0xFFu;
    const uint32_t shift = (base_and_shift & 7) + kSmallestShift;
    const auto emit_value = [&](uint32_t value) { return emit(base + (value << shift)); };
    for (uint32_t i = 0; i < value_words; ++i) {
      const uint32_t pair = reader_.read_u32();
      if (!emit_value(pair & 0xFFFF) || !emit_value(pair >> 16)) return false;
    }
    return emit_value(item >> 16);
  }

  bool emit(uint64_t offset) {
    if (offset >= pool_->size) return fail(kBadOffset);
    take(1).front() = pool_->address(offset);
    last_offset_ = offset;
    return true;
  }

  bool run_fits(uint32_t count) const { return count <= std::min(unfilled_.size(), PoolTable::kLongestRun); }

  std::span<void*> take(size_t count) {
    const std::span<void*> entries = unfilled_.first(count);
    unfilled_ = unfilled_.subspan(count);
    return entries;
  }

  bool fail(const DecodeFault& fault) {
    KIVRA_ERROR("runtime_alloc", fault.line, "%s\n", fault.message);
    reader_.fail(fault.error_text);
    return false;
  }

  const PoolTable& pools_;
  Deserz& reader_;
  std::span<void*> unfilled_;
  std::optional<PoolExtent> pool_;
  uint32_t last_offset_ = 0;
};

}  // namespace

bool PoolTable::deserialize_blocks(Deserz& reader, std::span<void*> table) const {
  return BlockTableDecoder(*this, reader, table).decode();
}

}  // namespace kivra
