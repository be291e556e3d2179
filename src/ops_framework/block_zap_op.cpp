// "@BlockZap" sets the edges of blocks in VTCM to a fill value, in place or while copying them from other blocks.
//
// It sees a block as 8 rows of 256 bytes, and each half of a row as four groups of 32 bytes. Its record is a program: a
// fill word, then commands, each followed by the VTCM offsets of the blocks that it applies to.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kernels/block_fill.h"
#include "ops_framework/op_info.h"
#include "platform/log.h"
#include "tensors/layout.h"

namespace kivra {
namespace {

constexpr size_t kRowBytes = 256;
constexpr size_t kHalfRowBytes = sizeof(HalfRow);
constexpr uint32_t kEndOfProgram = 0;
constexpr uint32_t kSetFill = 1;

struct Command {
  uint32_t word;

  uint32_t entry_count() const { return word & 0x7FFF; }
  // Entries are pairs of a source and a destination.
  bool copies() const { return word & (1u << 15); }
  bool from_end() const { return word & (1u << 22); }
  bool zaps_rows() const { return word >= (1u << 23); }
  uint32_t row_count() const { return (word >> 16) & 7; }
  uint32_t lane_mode() const { return (word >> 16) & 0x3F; }
};

// Bit s of a byte is set in the first s groups of a half row; bit 4 in the first two bytes of every four.
constexpr HalfRow lane_selector(bool inverted) {
  constexpr uint8_t kGroupBits[] = {0x0E, 0x0C, 0x08, 0x00};
  HalfRow selector{};
  for (size_t i = 0; i < selector.size(); ++i) {
    const uint8_t bits = kGroupBits[i / 32] | (i % 4 < 2 ? 0x10 : 0);
    selector[i] = inverted ? ~bits : bits;
  }
  return selector;
}

HalfRow replicated(uint32_t word) {
  HalfRow half;
  for (size_t i = 0; i < half.size(); i += sizeof word) std::memcpy(&half[i], &word, sizeof word);
  return half;
}

void check_lane_mode(Command command) {
  constexpr uint32_t kFirstMode = 8;
  constexpr uint32_t kLastMode = 47;
  const bool too_low = command.lane_mode() < kFirstMode;
  if (!too_low && command.lane_mode() <= kLastMode) return;
  const int line = command.copies() ? (too_low ? 258 : 334) : (too_low ? 152 : 186);
  KIVRA_INFO("block_zapper", line, "About to throw crouton unsupported\n\n");
  throw std::runtime_error("wide crouton not supported");
}

void zap_rows(std::byte* block, Command command, const HalfRow& fill) {
  const size_t size = command.row_count() * kRowBytes;
  std::byte* first = command.from_end() ? block + kCroutonBytes - size : block;
  for (size_t done = 0; done < size; done += kHalfRowBytes) std::memcpy(first + done, fill.data(), kHalfRowBytes);
}

// The mode's low three bits count the groups to fill: a whole half row if bit 2 is set, and the rest under a mask.
void zap_lanes(std::byte* block, Command command, const HalfRow& fill) {
  static constexpr HalfRow kSelectors[] = {lane_selector(false), lane_selector(true)};
  constexpr uint32_t kWholeHalf = 4;
  constexpr uint32_t kBytePairs = 16;

  const uint32_t mode = command.lane_mode();
  const uint32_t boundary = command.from_end() ? -mode : mode;
  const size_t masked_half = boundary & kWholeHalf ? kHalfRowBytes : 0;
  const uint32_t group_mask = boundary % 4 == 0 ? 0 : 0x01010101u << (boundary % 4);
  const uint32_t mask = mode & kBytePairs ? 0x10101010 : group_mask;

  void* const blocks[] = {block};
  blockzap_normal_inplace_LR(blocks, 1, mask, masked_half, 0, kSelectors[command.from_end()], fill);
  if (!(mode & kWholeHalf)) return;
  for (size_t row = 0; row < kCroutonBytes; row += kRowBytes) {
    std::memcpy(block + row + (masked_half ^ kHalfRowBytes), fill.data(), kHalfRowBytes);
  }
}

// One run of a program. A command that lacks entries throws.
class Zapper {
 public:
  Zapper(std::span<const uint32_t> program, std::span<std::byte> vtcm) : program_(program), vtcm_(vtcm) {}

  void run() {
    if (program_.empty()) return;
    fill_ = replicated(next_word());
    while (!program_.empty()) {
      const uint32_t word = next_word();
      if (word == kEndOfProgram) return;
      if (word == kSetFill) {
        fill_ = replicated(next_word());
      } else {
        apply(Command{word});
      }
    }
  }

 private:
  void apply(Command command) {
    if (!command.zaps_rows()) check_lane_mode(command);
    for (uint32_t i = 0; i < command.entry_count(); ++i) {
      std::byte* block = next_block();
      if (command.copies()) {
        const std::byte* source = std::exchange(block, next_block());
        std::memmove(block, source, kCroutonBytes);
      }
      (command.zaps_rows() ? zap_rows : zap_lanes)(block, command, fill_);
    }
  }

  uint32_t next_word() {
    if (program_.empty()) throw std::out_of_range("block zap command runs past its list");
    const uint32_t word = program_.front();
    program_ = program_.subspan(1);
    return word;
  }

  std::byte* next_block() {
    const size_t offset = next_word();
    if (offset + kCroutonBytes > vtcm_.size()) throw std::out_of_range("block zap outside the graph's VTCM");
    return vtcm_.data() + offset;
  }

  std::span<const uint32_t> program_;
  std::span<std::byte> vtcm_;
  HalfRow fill_{};
};

class BlockZapOp final : public MetaOpBase {
 public:
  explicit BlockZapOp(Deserz& reader) {
    const std::span<const std::byte> bytes = reader.read_bytes(reader.read_u32());
    program_ = reader.allocate_array<uint32_t>(bytes.size() / sizeof(uint32_t));
    std::copy_n(bytes.data(), program_.size_bytes(), std::as_writable_bytes(program_).data());
  }

  GraphStatus execute(GraphHandle& graph, OsS) const override {
    Zapper(program_, graph.vtcm()).run();
    return GraphStatus::Ok;
  }

  GraphStatus allocate(GraphHandle&) override {
    return KIVRA_FAIL(GraphStatus::Failed, "block_zapper", 102, "Memory layout optimization is unavailable\n");
  }

  uint32_t flags() const override { return op_flags::kVector | op_flags::kExtra; }

  const char* description() const override {
    return "Executes 'edge zapping' of blocks in TCM; these are generated in place of PadZap operations.";
  }

 private:
  std::span<uint32_t> program_;
};

const bool kRegistered = register_runtime_op<BlockZapOp>("@BlockZap");

}  // namespace
}  // namespace kivra
